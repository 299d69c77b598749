#pragma once

#include "AdminkitExport.h"

/// \file
/// Base64 (RFC 4648, standard alphabet, "=" padding) between byte buffers and text.

/// Encodes `length` bytes of `data` as one line of base64 text, without line feeds, in a new
/// NUL-terminated block from malloc that the caller releases with free().
/// Returns a null pointer, and writes nothing, when `length` is 2 GiB or more or its encoding would
/// be longer than INT_MAX characters, or when `data` is null and `length` is not 0.
/// Ends the process with "Failed to allocate memory\n" on standard error and exit status 1 when
/// the block cannot be allocated.
ADMINKIT_API const char* base64Encode(const unsigned char* data, unsigned long length);

/// Decodes the base64 `text`, one line or several, into a new block from malloc stored in
/// `*bytes`, followed by one zero byte; the caller releases it with free(). The text runs to its
/// first zero byte; `length`, its length, sizes the block: at most calcDecodeLength(text, length)
/// bytes are decoded.
/// The bytes are those that OpenSSL's base64 filter reads from the text over a memory source.
/// Text without a line feed is read as one base64 stream. Text with line feeds is read in the
/// filter's line mode, CR LF line ends included: lines before the first that looks like base64
/// (such as "-----BEGIN X-----") are passed over, and from that line on the rest is one stream.
/// One departure: where the filter would pass over a line of 1024 characters or more, because
/// such a line does not fit its buffer, while it is still looking for that first line, and the
/// first 1024 characters of that line (all that the filter holds of it) decode to bytes, the
/// decoder starts at that line instead and decodes on from it as the filter does. A long line
/// whose first 1024 characters give no bytes (blanks, say) is passed over as the filter passes
/// over it. Text that is not valid base64 gives the bytes decoded before the fault, possibly
/// none, and no message.
/// Returns the number of bytes decoded, or -1 with `*bytes` null when `length` is 2 GiB or more
/// or `text` or `bytes` is null. Ends the process like base64Encode() when the block cannot be
/// allocated.
ADMINKIT_API int base64Decode(const char* text, unsigned long length, unsigned char** bytes);

/// The decoding buffer size for the first `length` characters of `text`, less its terminating
/// byte: three quarters of `length` less the "=" padding among its last two characters, rounded
/// toward zero. -1 when `length` is 2 GiB or more, or `text` is null and `length` is not 0.
ADMINKIT_API int calcDecodeLength(const char* text, unsigned long length);

/// Whether the NUL-terminated `text` contains a line feed; false for a null pointer.
ADMINKIT_API bool isStringContainNewLine(const char* text);
