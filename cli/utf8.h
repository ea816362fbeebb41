// Reading UTF-8 one character at a time, as the terminal and JSON output need
// it: names are bytes, and not every name is valid UTF-8.
#pragma once

#include <cstddef>
#include <string_view>

namespace tandra::cli {

// The length of the valid UTF-8 sequence at `text[i]` (1 to 4) with its code
// point in `code`, or 0 when the bytes there are not valid UTF-8: a stray
// continuation byte, a cut sequence, an overlong form, a surrogate or a code
// point above U+10FFFF.
size_t Utf8SequenceAt(std::string_view text, size_t i, char32_t& code);

}  // namespace tandra::cli
