// TMorvexConfig: typed access to the program's one INI file. The interface
// takes and gives UTF-8; the file holds GB18030. It keeps no copy of the
// values: every read sees the file as it is, every write goes to it at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ini_file.h"

namespace tandra::config {

// What LoadWindowPlacement and SaveWindowPlacement need of a window.
class PlacedWindow {
 public:
  enum State { Normal = 0, Minimized = 1, Maximized = 2 };
  virtual ~PlacedWindow() = default;
  virtual std::string Name() const = 0;  // its component name, e.g. "FmTandra"
  // Bounds in screen pixels; a window may enforce a minimum size, so the
  // getters are read again after the setters.
  virtual int Left() const = 0;
  virtual int Top() const = 0;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  virtual void SetLeft(int v) = 0;
  virtual void SetTop(int v) = 0;
  virtual void SetWidth(int v) = 0;
  virtual void SetHeight(int v) = 0;
  virtual State GetState() const = 0;
  virtual void SetState(State s) = 0;
  virtual int ScreenWidth() const = 0;
  virtual int ScreenHeight() const = 0;
};

class TMorvexConfig {
 public:
  // Tells the host that the INI file does not exist yet: (text, caption).
  using MissingFileReport = std::function<void(const std::string& text, const std::string& caption)>;

  TMorvexConfig() = default;  // no file yet; DefaultSection is "system"
  // Create, then assign ConfigFileName (a missing file is reported).
  TMorvexConfig(const std::string& file_name, MissingFileReport report);

  // Opens the INI layer on `file_name`. When no file (a file, not a folder)
  // exists there, reports "配置文件不存在: " + the path with caption "错误"
  // first; the first write creates it (its folder must exist).
  void SetConfigFileName(const std::string& file_name);
  const std::string& ConfigFileName() const { return file_name_; }

  std::string DefaultSection = "system";

  std::string ReadString(std::string_view section, std::string_view ident, std::string_view fallback) const;
  std::string ReadString(std::string_view ident, std::string_view fallback) const;
  // Fail when the file system refuses the write, or the INI layer refuses
  // the name or value (config_status.h).
  FsStatus WriteString(std::string_view section, std::string_view ident, std::string_view value);
  FsStatus WriteString(std::string_view ident, std::string_view value);
  // The value read as a decimal number; the fallback when it is empty or not
  // a (finite) number.
  double ReadFloat(std::string_view section, std::string_view ident, double fallback) const;
  // A decimal integer (or 0x hexadecimal); the fallback otherwise.
  int ReadInteger(std::string_view section, std::string_view ident, int fallback) const;

  std::vector<std::string> ReadSections() const;
  std::vector<std::string> ReadSection(std::string_view section) const;
  // Fails when the file system refuses the write.
  FsStatus EraseSection(std::string_view section);

  void LoadWindowPlacement(PlacedWindow& window) const;
  // Writes the five keys in order and stops at the first that fails.
  FsStatus SaveWindowPlacement(const PlacedWindow& window);

 private:
  std::string file_name_;
  MissingFileReport report_;
  IniFile ini_{""};
};

}  // namespace tandra::config
