#include "app_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace tandra::config {

namespace {

// The folder of the running executable, when it can be written.
std::string WritableProgramFolder() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  exe[n] = '\0';
  std::string folder(exe);
  folder.resize(folder.rfind('/'));
  return access(folder.c_str(), W_OK) == 0 ? folder : std::string();
}

std::string UserFolder(const char* variable, const char* fallback_below_home, bool make_folder) {
  std::string base;
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    base = value;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != 0) {
    base = std::string(home) + "/" + fallback_below_home;
  } else {
    base = "/tmp";
  }
  const std::string folder = base + "/tandra";
  if (!make_folder) return folder;
  for (size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos == folder.size() || folder[pos] == '/') mkdir(folder.substr(0, pos).c_str(), 0700);
  }
  return folder;
}

}  // namespace

std::string AppIniPath(bool make_folder) {
  const std::string beside = WritableProgramFolder();
  if (!beside.empty()) return beside + "/tandra.ini";
  return UserFolder("XDG_CONFIG_HOME", ".config", make_folder) + "/tandra.ini";
}

std::string AppLogPath(bool make_folder) {
  const std::string beside = WritableProgramFolder();
  if (!beside.empty()) return beside + "/tandra.log";
  return UserFolder("XDG_STATE_HOME", ".local/state", make_folder) + "/tandra.log";
}

}  // namespace tandra::config
