// Reads arbitrary bytes as an INI file and runs every read, list and write
// operation of the settings storage on it. Aborts on any broken invariant.
#include <unistd.h>

#include <cstdint>

#include "fuzz/fuzz_check.h"
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/morvex_config.h"
#include "config/named_settings.h"

namespace {

// The path is built once per process, and the process id keeps fuzzers running side by side off
// each other's file. An empty TMPDIR counts as unset.
const std::string& FuzzPath() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/tandra-ini-fuzz-" +
           std::to_string(getpid()) + ".ini";
  }();
  return path;
}

using tandra::fuzz::Require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = FuzzPath();
  {
    // "wb" cuts off what the previous input left, and the file is closed before the config opens
    // it, so the buffered bytes are on file by then. Where it cannot be opened the input is passed
    // over, not reported as a broken invariant.
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  using namespace tandra;
  using namespace tandra::config;
  TMorvexConfig ini(path, nullptr);
  // Every key is read as text, float and integer whatever its value looks like, so the number
  // readers also meet text that is no number. Only surviving the reads counts here.
  for (const std::string& section : ini.ReadSections()) {
    for (const std::string& key : ini.ReadSection(section)) {
      (void)ini.ReadString(section, key, "default");
      (void)ini.ReadFloat(section, key, 1.5);
      (void)ini.ReadInteger(section, key, 3);
    }
  }
  for (const std::string& name : ListSettings(ini)) {
    SyncSetting setting;
    LoadSetting(ini, name, setting);
    Require(RememberChosenSetting(ini, name).ok(), "every listed name can be stored as the last chosen one");
    Require(setting.EditTime >= -1 && setting.EditTime <= 3, "rule index in range");
  }
  // A window held in memory whose setters store what they are given. Its width and height start at
  // 0, so the later check for at least 10 holds only if loading the placement really set both.
  struct Window : PlacedWindow {
    int l = 0, t = 0, w = 0, h = 0;
    State s = Normal;
    std::string Name() const override { return "FmTandra"; }
    int Left() const override { return l; }
    int Top() const override { return t; }
    int Width() const override { return w; }
    int Height() const override { return h; }
    void SetLeft(int v) override { l = v; }
    void SetTop(int v) override { t = v; }
    void SetWidth(int v) override { w = v; }
    void SetHeight(int v) override { h = v; }
    State GetState() const override { return s; }
    void SetState(State v) override { s = v; }
    int ScreenWidth() const override { return 1024; }
    int ScreenHeight() const override { return 768; }
  } window;
  ini.LoadWindowPlacement(window);
  // Only a stored state of 0 applies (and clamps) the bounds.
  if (ini.ReadInteger("_FmTandra", "windowstate", 0) == 0) {
    Require(window.w >= 10 && window.h >= 10, "placement clamped");
  }

  // Writes: every written key reads back as written, whatever surrounds it.
  // A hand-edited header may hold a lone CR; such a name cannot be written.
  std::string target = "system";
  // Picks the first section without a CR that is not itself called "system". If there is none, the
  // target stays "system", which the write below may then have to create.
  for (const std::string& section : ini.ReadSections()) {
    if (section.find('\r') != std::string::npos) {
      const FsStatus written = ini.WriteString(section, "k", "v");
      Require(!written && IsRefusal(written.error()), "a name holding CR is refused");
    } else if (target == "system") {
      target = section;
    }
  }
  Require(ini.WriteString(target, "fuzzkey", "value one").ok(), "write into an existing section");
  Require(ini.ReadString(target, "fuzzkey", "") == "value one", "write then read in an existing section");
  // The key differs from the one before only in case, and reading the lower-case spelling must
  // give the new value: keys are matched without regard to case.
  Require(ini.WriteString(target, "FUZZKEY", "value two").ok(), "overwrite");
  Require(ini.ReadString(target, "fuzzkey", "") == "value two", "overwrite in place");
  Require(ini.WriteString("setting-新的", "source", "/数据").ok(), "write a new section");
  Require(ini.ReadString("setting-新的", "source", "") == "/数据", "write into a new section");
  Require(ini.WriteString(target, "quoted", " \"q\" ").ok(), "write a value in quotes");
  Require(ini.ReadString(target, "quoted", "") == " \"q\" ", "a value with blanks and quotes reads back");
  SyncSetting setting;
  setting.source = "/src";
  Require(SaveSetting(ini, "fuzz", setting).ok(), "save a named setting");
  SyncSetting back;
  LoadSetting(ini, "fuzz", back);
  // UpdateReadOnly is not set above, so this also requires its default to come back as true.
  Require(back.source == "/src" && back.UpdateReadOnly, "named setting round trip");
  Require(ini.SaveWindowPlacement(window).ok(), "save the placement");
  // The setting "fuzz" is stored in the section "setting-fuzz": erasing takes the section's name,
  // while ListSettings gives the bare one.
  Require(ini.EraseSection("setting-fuzz").ok(), "erase a section");
  for (const std::string& name : ListSettings(ini)) Require(name != "fuzz", "erased section is gone");
  // Reached only when every invariant held; after an abort the file stays behind as the last
  // writes left it.
  unlink(path.c_str());
  return 0;
}
