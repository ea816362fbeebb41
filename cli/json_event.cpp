#include "json_event.h"

#include "utf8.h"

namespace tandra::cli {

namespace {

// A byte that must reach the output as \udcXX travels through the JSON
// library as this marker followed by two hex digits: U+FDD0 is valid UTF-8,
// which the library writes out unchanged, and every U+FDD0 of a text is
// itself sent as three marked bytes, so each marker in the output is ours.
constexpr std::string_view kMarker = "\xEF\xB7\x90";
constexpr char32_t kMarkerCode = 0xFDD0;

void AppendMarked(std::string& out, unsigned char byte) {
  static const char hex[] = "0123456789abcdef";
  out.append(kMarker);
  out.push_back(hex[byte >> 4]);
  out.push_back(hex[byte & 15]);
}

std::string Marked(std::string_view bytes) {
  // ASCII, the common case, needs no look at its characters.
  bool ascii = true;
  for (const char c : bytes) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    char32_t code = 0;
    const size_t length = Utf8SequenceAt(bytes, i, code);
    if (length == 0 || code == kMarkerCode) {
      const size_t count = length == 0 ? 1 : length;
      for (size_t k = 0; k < count; ++k) AppendMarked(out, static_cast<unsigned char>(bytes[i + k]));
      i += count;
      continue;
    }
    out.append(bytes.substr(i, length));
    i += length;
  }
  return out;
}

}  // namespace

JsonEvent::JsonEvent(std::string_view event) { object_["event"] = std::string(event); }

JsonEvent& JsonEvent::Text(const char* key, std::string_view bytes) {
  object_[key] = Marked(bytes);
  return *this;
}

JsonEvent& JsonEvent::Number(const char* key, int64_t value) {
  object_[key] = value;
  return *this;
}

JsonEvent& JsonEvent::Flag(const char* key, bool value) {
  object_[key] = value;
  return *this;
}

std::string JsonEvent::Line() const {
  std::string dumped = object_.dump();
  if (dumped.find(kMarker) == std::string::npos) return dumped;
  std::string out;
  out.reserve(dumped.size());
  size_t from = 0;
  for (size_t at = dumped.find(kMarker); at != std::string::npos; at = dumped.find(kMarker, from)) {
    out.append(dumped, from, at - from);
    out += "\\udc";
    out.append(dumped, at + kMarker.size(), 2);
    from = at + kMarker.size() + 2;
  }
  out.append(dumped, from, std::string::npos);
  return out;
}

}  // namespace tandra::cli
