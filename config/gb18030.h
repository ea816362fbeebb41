// Text conversion between the program's UTF-8 and the GB18030 bytes of the
// INI and log files (GB18030 is a superset of GBK: every GBK file reads the
// same, and every character a user can type has a form in it).
#pragma once

#include <string>
#include <string_view>

namespace tandra::config {

// UTF-8 -> GB18030. A byte sequence that is not valid UTF-8 is passed on
// byte for byte (it cannot be told apart otherwise).
std::string Utf8ToGb18030(std::string_view utf8);

// GB18030 -> UTF-8. Bytes that are not valid GB18030 become U+FFFD.
std::string Gb18030ToUtf8(std::string_view gb);

// The length of the GB18030 character at text[i]: 2 for a lead byte 81-FE
// with a trail 40-7E or 80-FE, 4 for 81-FE 30-39 81-FE 30-39, else 1 (ASCII
// or a byte that starts no valid character). Decided by the bytes alone.
size_t Gb18030CharLength(std::string_view text, size_t i);

// Folds the single-byte ASCII letters A-Z of GB18030 text to a-z and leaves
// every byte of a multi-byte character alone (a trail byte may be a letter:
// 癆 is B0 41, 癮 is B0 61).
std::string FoldAsciiGb18030(std::string_view gb);

}  // namespace tandra::config
