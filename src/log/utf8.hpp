#pragma once
// Text from outside, read character by character: one strict UTF-8 decoder, and the characters that
// act on the text around them instead of showing. The log escapes them; what members read has them
// replaced.

#include <cstddef>
#include <string_view>

namespace fcb::log {

// The length of the valid UTF-8 sequence (RFC 3629: no overlong form, no surrogate, nothing above
// U+10FFFF) that starts text[i], and its code point in `cp`; 0 when the bytes there are none.
std::size_t Utf8At(std::string_view text, std::size_t i, char32_t& cp);

// C1 controls (they act on a terminal), bidirectional controls (they reorder the text around them)
// and the line and paragraph separators (they break it). C0 controls and DEL are not among them.
bool IsLayoutControl(char32_t cp);

}  // namespace fcb::log
