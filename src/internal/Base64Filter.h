#pragma once

// What the decoder knows of OpenSSL's base64 filter, whose results it keeps. The filter reads its
// source into a buffer of kBase64FilterStep characters at a time. In its no-newline mode it
// decodes each step as one block. In its line mode it must find the first line that looks like
// base64 whole inside that buffer; once it has, it decodes the rest as one stream and line lengths
// no longer matter. A line that cannot fit the buffer, one of kBase64FilterStep characters or
// more, met before then is passed over whole: where that line looks like base64 to the filter,
// the decoder takes it as the first base64 line instead, and the filter is no reference. (What the
// filter loses on shorter lines that end at the buffer's edge, the decoder loses too.)

#include <cstddef>

namespace adminkit_internal {

inline constexpr size_t kBase64FilterStep = 1024;

}  // namespace adminkit_internal
