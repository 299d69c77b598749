#pragma once

// What OpenSSL's base64 filter makes of texts over a memory source, found by running it: the
// references that the decoder's tests and fuzz target compare it with.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// What the filter reads from the NUL-terminated `text` into a block of `capacity` bytes: in its
// no-newline mode when the text has no line feed, in its line mode otherwise. A failed read gives
// nothing.
std::string base64FilterDecode(const char* text, int capacity);

// The filter in its line mode holds kBase64FilterStep characters at a time, and passes over a
// line that does not fit them while it looks for its first base64 line, with all of that line.
// Returns where such a line starts when the characters that the filter held of it decode to bytes,
// so that they pass the filter's own test for a base64 line and the filter, with room for the
// line, would have started there and given them; nothing when the filter finds its first base64
// line first, passes over no such line or stops reading before one. The filter is run over the text
// to see which lines it tests and how they fare; a run that does not fit this account of the filter
// throws std::logic_error.
std::optional<size_t> base64FilterLostLine(std::string_view text);

// Whether the filter reads `text` (up to its first zero byte) without losing a line that it
// should have started at: the texts where the decoder must give exactly what the filter gives.
bool base64FilterIsReference(std::string_view text);

// What the filter gives when it starts at `start` of the NUL-terminated `text`, with its buffer
// beginning there, into a block of `capacity` bytes: the filter run over a first line of its own
// that fills its buffer and decodes to three zero bytes, then the text from `start`.
std::string base64FilterDecodeFrom(const char* text, size_t start, int capacity);
