// One event of the --json output: a JSON object on one line, its first member
// "event" naming what happened.
//
// Texts are bytes (names need not be UTF-8). Valid UTF-8 is written as it is;
// each byte that is not part of valid UTF-8 is written as the escape \udc80 to
// \udcff, a lone low surrogate that no valid text can produce, standing for
// the byte 0x80 to 0xff. That is the rule of Python's "surrogateescape": in
// Python, json.loads(line)["path"].encode("utf-8", "surrogateescape") gives
// the bytes back. (The three bytes of U+FDD0, which the writer uses inside,
// are written as such escapes too, and read back the same way.)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tandra::cli {

class JsonEvent {
 public:
  explicit JsonEvent(std::string_view event);

  JsonEvent& Text(const char* key, std::string_view bytes);
  JsonEvent& Number(const char* key, int64_t value);
  JsonEvent& Flag(const char* key, bool value);

  // The object as one line of JSON, without the line end.
  std::string Line() const;

 private:
  nlohmann::ordered_json object_;
};

}  // namespace tandra::cli
