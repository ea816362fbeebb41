// Text meant for a terminal. A name may hold bytes that a terminal takes as
// commands (an escape sequence that sets its title or colours, a carriage
// return that hides what came before), and a character may take zero, one or
// two cells.
#pragma once

#include <string>
#include <string_view>

namespace tandra::cli {

// `text` with every byte that a terminal could act on written as an escape,
// as ls -b does: \t \n \r \a \b \v \f, \\ for the backslash, and three octal
// digits (\033) for the other control characters, DEL, the C1 controls
// (U+0080 to U+009F, one escape per byte) and each byte that is not UTF-8.
// Everything else stays as it is.
std::string EscapeForTerminal(std::string_view text);

// The cells that UTF-8 `text` takes on a terminal (wcwidth of each character
// in a UTF-8 locale, whatever the process's locale; a character without a
// width counts as one). Escape the text first: controls have no width.
int DisplayWidth(std::string_view text);

// The longest start of UTF-8 `text` that fits `columns` cells, cut between
// characters.
std::string FitToColumns(std::string_view text, int columns);

}  // namespace tandra::cli
