/*
 * Walks text one UTF-8 sequence at a time, either to rewrite it so that a terminal shows it
 * instead of obeying it, or to count and cut it by cells. The three public functions share one
 * rule: where Utf8SequenceAt gives 0, a single byte is handled on its own, so the walk moves on
 * even through invalid input. Measuring needs a UTF-8 locale on the calling thread, which a scoped
 * object sets and puts back.
 */
#include "terminal_text.h"

#include <clocale>
#include <cwchar>
#include <locale.h>

#include "utf8.h"

namespace tandra::cli {

namespace {

// The top 2 bits, then 3, then 3, zero-padded: 0x1B gives \033 and 0xFF gives \377. The byte has
// to be unsigned, or the shift of a negative char would spoil the first digit.
void AppendOctal(std::string& out, unsigned char byte) {
  out.push_back('\\');
  out.push_back(static_cast<char>('0' + (byte >> 6)));
  out.push_back(static_cast<char>('0' + ((byte >> 3) & 7)));
  out.push_back(static_cast<char>('0' + (byte & 7)));
}

// Widths as a UTF-8 locale gives them, without changing the process's locale.
class Utf8Widths {
 public:
  Utf8Widths() {
    // Made once and kept for the life of the process; uselocale switches the calling thread only.
    // If the locale cannot be made, previous_ stays null, the destructor restores nothing and the
    // widths come from the locale in force.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 != static_cast<locale_t>(nullptr)) previous_ = uselocale(utf8);
  }
  ~Utf8Widths() {
    if (previous_ != static_cast<locale_t>(nullptr)) uselocale(previous_);
  }
  Utf8Widths(const Utf8Widths&) = delete;
  Utf8Widths& operator=(const Utf8Widths&) = delete;

  static int Of(char32_t code) {
    const int width = wcwidth(static_cast<wchar_t>(code));
    // wcwidth gives -1 for a character without a width; added as it is, it would make the count
    // run backwards.
    return width < 0 ? 1 : width;
  }

 private:
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

}  // namespace

std::string EscapeForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t code = 0;
    const size_t length = Utf8SequenceAt(text, i, code);
    if (length == 0) {
      AppendOctal(out, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (length == 1) {
      switch (code) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\v': out += "\\v"; break;
        case '\f': out += "\\f"; break;
        case '\\': out += "\\\\"; break;
        default:
          if (code < 0x20 || code == 0x7F) {
            AppendOctal(out, static_cast<unsigned char>(code));
          } else {
            out.push_back(static_cast<char>(code));
          }
      }
    } else if (code >= 0x80 && code <= 0x9F) {
      // These take two bytes each: U+009B, the bytes C2 9B, becomes \302\233.
      for (size_t k = 0; k < length; ++k) AppendOctal(out, static_cast<unsigned char>(text[i + k]));
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

int DisplayWidth(std::string_view text) {
  const Utf8Widths widths;
  int cells = 0;
  size_t i = 0;
  while (i < text.size()) {
    char32_t code = 0;
    const size_t length = Utf8SequenceAt(text, i, code);
    cells += length == 0 ? 1 : Utf8Widths::Of(code);
    i += length == 0 ? 1 : length;
  }
  return cells;
}

std::string FitToColumns(std::string_view text, int columns) {
  const Utf8Widths widths;
  int used = 0;
  size_t i = 0;
  while (i < text.size()) {
    char32_t code = 0;
    size_t length = Utf8SequenceAt(text, i, code);
    const int width = length == 0 ? 1 : Utf8Widths::Of(code);
    if (length == 0) length = 1;
    // A zero-width character still fits when the columns are used up, so a combining mark stays
    // with its letter. A two-cell character before a single free cell is left out whole: 5 columns
    // hold two of them, 4 cells.
    if (used + width > columns) break;
    used += width;
    i += length;
  }
  return std::string(text.substr(0, i));
}

}  // namespace tandra::cli
