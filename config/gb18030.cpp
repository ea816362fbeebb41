/*
 * Converts text between UTF-8 and GB18030 with iconv, and walks GB18030 bytes character by
 * character without it. Both conversions share one loop and differ in what they do with a bad
 * byte: pass it on or put a replacement in its place. The INI parser relies on the walking part,
 * so that a trail byte is not taken for a letter or bracket.
 */
#include "gb18030.h"

#include <iconv.h>

#include <cerrno>
#include <stdexcept>

namespace tandra::config {

namespace {

// Converts with iconv; on an invalid sequence calls `on_invalid` with the
// output so far and skips `skip` input bytes.
std::string Convert(std::string_view in, const char* to, const char* from, std::string_view replacement,
                    bool pass_invalid_bytes) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error(std::string("iconv_open ") + from + "->" + to);
  std::string out;
  out.reserve(in.size() * 2 + 8);
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  char buf[4096];
  while (left > 0) {
    char* dst = buf;
    size_t room = sizeof buf;
    const size_t rc = iconv(cd, &src, &left, &dst, &room);
    out.append(buf, static_cast<size_t>(dst - buf));
    if (rc != static_cast<size_t>(-1)) continue;
    // The output buffer is full, not the input bad: src and left have already moved on, so the
    // next round continues from there.
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL (truncated sequence at the end): one byte at a time.
    if (pass_invalid_bytes) {
      out.push_back(*src);
    } else {
      out.append(replacement);
    }
    ++src;
    --left;
    // Puts the converter back in its initial state, so the bytes after the bad one are read
    // afresh.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* dst = buf;
  size_t room = sizeof buf;
  // A call without input flushes what the converter still holds back.
  iconv(cd, nullptr, nullptr, &dst, &room);
  out.append(buf, static_cast<size_t>(dst - buf));
  iconv_close(cd);
  return out;
}

}  // namespace

std::string Utf8ToGb18030(std::string_view utf8) {
  for (const char c : utf8) {
    if (static_cast<unsigned char>(c) >= 0x80) return Convert(utf8, "GB18030", "UTF-8", "", true);
  }
  return std::string(utf8);
}

std::string Gb18030ToUtf8(std::string_view gb) {
  for (const char c : gb) {
    if (static_cast<unsigned char>(c) >= 0x80) return Convert(gb, "UTF-8", "GB18030", "\xEF\xBF\xBD", false);
  }
  return std::string(gb);
}

size_t Gb18030CharLength(std::string_view text, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = at(i);
  // Testing i + 1 first keeps a lead byte at the very end of the text from reading past it; it
  // counts as one byte.
  if (c < 0x81 || c > 0xFE || i + 1 >= text.size()) return 1;
  const unsigned char second = at(i + 1);
  if ((second >= 0x40 && second <= 0x7E) || (second >= 0x80 && second <= 0xFE)) return 2;
  if (second >= 0x30 && second <= 0x39 && i + 3 < text.size() && at(i + 2) >= 0x81 && at(i + 2) <= 0xFE &&
      at(i + 3) >= 0x30 && at(i + 3) <= 0x39) {
    return 4;
  }
  return 1;
}

std::string FoldAsciiGb18030(std::string_view gb) {
  std::string out(gb);
  // Folding changes no lengths, so stepping through the string while editing it stays in step with
  // the characters.
  for (size_t i = 0; i < out.size(); i += Gb18030CharLength(out, i)) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

}  // namespace tandra::config
