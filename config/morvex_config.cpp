/*
 * Callers speak UTF-8 while the INI layer is addressed in GB18030, and every name or value is
 * converted here on its way between them. The typed readers build on ReadString and answer a text
 * they cannot accept with the fallback instead of an error. The window functions build on
 * ReadInteger and WriteString, with one section per window. All of it goes through the one INI
 * object that SetConfigFileName replaces.
 */
#include "morvex_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "gb18030.h"

namespace tandra::config {

// The report must be stored before the body runs, since opening the file may call it at once.
TMorvexConfig::TMorvexConfig(const std::string& file_name, MissingFileReport report) : report_(std::move(report)) {
  SetConfigFileName(file_name);
}

void TMorvexConfig::SetConfigFileName(const std::string& file_name) {
  file_name_ = file_name;
  struct stat st {};
  // A stat that fails for whatever reason counts as missing, and so does a folder; a link to a
  // file counts as that file, because stat follows links.
  const bool exists = stat(file_name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  if (!exists && report_) report_("配置文件不存在: " + file_name, "错误");
  ini_ = IniFile(file_name);
}

std::string TMorvexConfig::ReadString(std::string_view section, std::string_view ident,
                                      std::string_view fallback) const {
  const std::optional<std::string> raw = ini_.Read(Utf8ToGb18030(section), Utf8ToGb18030(ident));
  // Only a result without a value gives the fallback. A value that is present but empty comes back
  // as "", so ReadFloat and ReadInteger test for that themselves.
  if (!raw) return std::string(fallback);
  return Gb18030ToUtf8(*raw);
}

std::string TMorvexConfig::ReadString(std::string_view ident, std::string_view fallback) const {
  return ReadString(DefaultSection, ident, fallback);
}

FsStatus TMorvexConfig::WriteString(std::string_view section, std::string_view ident, std::string_view value) {
  return ini_.Write(Utf8ToGb18030(section), Utf8ToGb18030(ident), Utf8ToGb18030(value));
}

FsStatus TMorvexConfig::WriteString(std::string_view ident, std::string_view value) {
  return WriteString(DefaultSection, ident, value);
}

double TMorvexConfig::ReadFloat(std::string_view section, std::string_view ident, double fallback) const {
  char fallback_text[64];
  // A missing key makes ReadString return this text, so a finite fallback passes through strtod
  // like a stored number and comes back rounded to 15 significant digits.
  std::snprintf(fallback_text, sizeof fallback_text, "%.15g", fallback);
  const std::string text = ReadString(section, ident, fallback_text);
  if (text.empty()) return fallback;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // "1.5s" leaves a rest, "1e999" sets ERANGE and "inf" parses whole but is not finite: each gives
  // the fallback. errno is cleared first because strtod does not reset it on success.
  if (end == text.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(value)) return fallback;
  // strtod also takes hexadecimal floats ("0x1p3"); a decimal reader does not.
  if (text.find_first_of("xX") != std::string::npos) return fallback;
  return value;
}

int TMorvexConfig::ReadInteger(std::string_view section, std::string_view ident, int fallback) const {
  const std::string text = ReadString(section, ident, "");
  if (text.empty()) return fallback;
  const char* start = text.c_str();
  // Base 10 is fixed so that "010" reads as 10, not as octal 8. "0x1F" skips its prefix and reads
  // as 31.
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    start += 2;
  }
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(start, &end, base);
  // long long is wider than int, so 3000000000 is caught here and gives the fallback instead of
  // being cut by the cast.
  if (end == start || *end != '\0' || errno == ERANGE || value < std::numeric_limits<int>::min() ||
      value > std::numeric_limits<int>::max()) {
    return fallback;
  }
  return static_cast<int>(value);
}

std::vector<std::string> TMorvexConfig::ReadSections() const {
  std::vector<std::string> out;
  for (const std::string& raw : ini_.Sections()) out.push_back(Gb18030ToUtf8(raw));
  return out;
}

std::vector<std::string> TMorvexConfig::ReadSection(std::string_view section) const {
  std::vector<std::string> out;
  for (const std::string& raw : ini_.Keys(Utf8ToGb18030(section))) out.push_back(Gb18030ToUtf8(raw));
  return out;
}

FsStatus TMorvexConfig::EraseSection(std::string_view section) { return ini_.Erase(Utf8ToGb18030(section)); }

void TMorvexConfig::LoadWindowPlacement(PlacedWindow& window) const {
  const std::string section = "_" + window.Name();
  const int state = ReadInteger(section, "windowstate", 0);
  if (state == PlacedWindow::Minimized || state == PlacedWindow::Maximized) {
    window.SetState(static_cast<PlacedWindow::State>(state));
    return;
  }
  window.SetState(PlacedWindow::Normal);
  // A stored state other than 0, 1 or 2, such as 7, makes the window normal but leaves its bounds
  // alone.
  if (state != 0) return;
  window.SetTop(ReadInteger(section, "top", 0));
  window.SetLeft(ReadInteger(section, "left", 0));
  window.SetWidth(ReadInteger(section, "width", 600));
  window.SetHeight(ReadInteger(section, "height", 400));
  if (window.Width() < 10) window.SetWidth(10);
  if (window.Height() < 10) window.SetHeight(10);
  // The size is settled first because these tests use it. With top 900 and height 400 on a screen
  // 1080 high, 1300 exceeds 1080 and top becomes 0; a window taller than the screen also goes to 0
  // and keeps its height.
  if (window.Top() < 0 || window.Top() + window.Height() > window.ScreenHeight()) window.SetTop(0);
  if (window.Left() < 0 || window.Left() + window.Width() > window.ScreenWidth()) window.SetLeft(0);
}

FsStatus TMorvexConfig::SaveWindowPlacement(const PlacedWindow& window) {
  const std::string section = "_" + window.Name();
  // The bounds are written in every state, though LoadWindowPlacement reads them only when
  // windowstate is 0.
  const std::pair<const char*, int> keys[] = {
      {"top", window.Top()},
      {"left", window.Left()},
      {"width", window.Width()},
      {"height", window.Height()},
      {"windowstate", static_cast<int>(window.GetState())},
  };
  for (const auto& [key, value] : keys) {
    if (FsStatus written = WriteString(section, key, std::to_string(value)); !written) return written;
  }
  return Ok();
}

}  // namespace tandra::config
