#pragma once

// Base64 (RFC 4648, standard alphabet, "=" padding) between byte buffers and text.

// Encodes `length` bytes of `data` as one line of base64 text, without line feeds, in a new
// NUL-terminated block from malloc that the caller releases with free().
// Ends the process with "Failed to allocate memory\n" on standard error and exit status 1 when
// the block cannot be allocated.
const char* base64Encode(const unsigned char* data, unsigned long length);

// Decodes the base64 `text` of `length` characters, one line or several, into a new block from
// malloc stored in `*bytes`, followed by one zero byte; the caller releases it with free().
// Returns the number of bytes decoded. Ends the process like base64Encode() when the block cannot
// be allocated.
int base64Decode(const char* text, unsigned long length, unsigned char** bytes);

// The decoding buffer size for the first `length` characters of `text`, less its terminating
// byte: three quarters of `length` less the trailing "=" padding.
int calcDecodeLength(const char* text, unsigned long length);

// Whether the NUL-terminated `text` contains a line feed.
bool isStringContainNewLine(const char* text);
