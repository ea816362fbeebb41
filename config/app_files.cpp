/*
 * Works out the paths of the INI and log files. A request for either path looks at the running
 * executable's folder on disk, gathers the facts into a ProgramFolder and hands them to a rule
 * that makes no system calls of its own. If the rule agrees, the file goes beside the program;
 * otherwise the path is built from an XDG variable or the home folder, whose missing folders are
 * made on request. No answer is kept between calls, so the INI and log paths rest on separate
 * looks.
 */
#include "app_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

namespace tandra::config {

namespace {

// An empty path stands for the root folder: RunningProgramFolder cuts at the last slash, so the
// program /tandra leaves "".
bool IsSystemFolder(std::string_view path) {
  if (path.empty() || path == "/") return true;
  for (std::string_view top : {"/usr", "/opt", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    // The prefix must end at a slash or at the end of the path: /opt and /opt/x match, /optical
    // does not.
    if (path.substr(0, top.size()) == top && (path.size() == top.size() || path[top.size()] == '/')) return true;
  }
  return false;
}

std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  if (const struct passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
    return pw->pw_dir;
  }
  return "/tmp";
}

std::string UserFolder(const char* variable, const char* fallback_below_home, bool make_folder) {
  std::string base;
  // A relative value counts as unset, so the result never depends on the working directory.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    base = value;
  } else {
    base = HomeFolder() + "/" + fallback_below_home;
  }
  const std::string folder = base + "/tandra";
  if (!make_folder) return folder;
  // A folder that cannot be made is left to the first write into it, which
  // fails with its own errno and says where.
  for (size_t pos = 1; pos <= folder.size(); ++pos) {
    // Stops at each slash and at the end, so parents are made before children: for
    // /home/u/.config/tandra it tries /home, /home/u, /home/u/.config and then the whole. Starting
    // at 1 skips the leading slash.
    if (pos != folder.size() && folder[pos] != '/') continue;
    if (mkdir(folder.substr(0, pos).c_str(), 0700) != 0 && errno != EEXIST) break;
  }
  return folder;
}

// The program's own folder when the files belong there, else empty.
std::string BesideFolder() {
  const ProgramFolder folder = RunningProgramFolder();
  return FilesBesideProgram(folder, geteuid()) ? folder.path : std::string();
}

}  // namespace

bool FilesBesideProgram(const ProgramFolder& folder, uid_t user) {
  const bool folder_of_the_user = folder.found && folder.owner == user && folder.owner_may_write &&
                                  !folder.others_may_write && !folder.read_only_mount &&
                                  !IsSystemFolder(folder.path);
  if (!folder_of_the_user) return false;
  switch (folder.ini) {
    case ProgramFolder::Ini::Missing: return true;
    case ProgramFolder::Ini::Present:
      return (folder.ini_owner == user || folder.ini_owner == 0) && !folder.ini_others_may_write;
    case ProgramFolder::Ini::Unknown: break;
  }
  return false;
}

ProgramFolder RunningProgramFolder() {
  ProgramFolder folder;
  char exe[PATH_MAX];
  // readlink writes no terminator, so one byte of the buffer is held back for it.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0 || exe[0] != '/') return folder;
  exe[n] = '\0';
  folder.path.assign(exe, static_cast<size_t>(n));
  folder.path.resize(folder.path.rfind('/'));
  const std::string open_path = folder.path.empty() ? "/" : folder.path;
  // The folder itself is looked at through a descriptor, never through a
  // link swapped in for it.
  const int fd = open(open_path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return folder;
  struct stat st {};
  struct statvfs vfs {};
  // Unless both calls succeed, found stays false and FilesBesideProgram refuses the folder
  // whatever the other fields hold.
  if (fstat(fd, &st) == 0 && fstatvfs(fd, &vfs) == 0) {
    folder.found = true;
    folder.owner = st.st_uid;
    folder.owner_may_write = (st.st_mode & S_IWUSR) != 0;
    folder.others_may_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    folder.read_only_mount = (vfs.f_flag & ST_RDONLY) != 0;
    // The file that would be read: a link is followed. A link that leads
    // nowhere is no missing file.
    const std::string ini(kIniName);
    struct stat ini_st {};
    if (fstatat(fd, ini.c_str(), &ini_st, 0) == 0) {
      folder.ini = ProgramFolder::Ini::Present;
      folder.ini_owner = ini_st.st_uid;
      folder.ini_others_may_write = (ini_st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    } else if (errno == ENOENT && fstatat(fd, ini.c_str(), &ini_st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      // Both looks gave ENOENT, the one that follows a link and the one that does not, so the name
      // is free. A dangling link passes the second look and ends as Unknown.
      folder.ini = ProgramFolder::Ini::Missing;
    } else {
      folder.ini = ProgramFolder::Ini::Unknown;
    }
  }
  close(fd);
  return folder;
}

AppIni AppIniFile(bool make_folder) {
  const std::string beside = BesideFolder();
  if (!beside.empty()) return {beside + "/" + std::string(kIniName), true};
  return {UserFolder("XDG_CONFIG_HOME", ".config", make_folder) + "/tandra.ini", false};
}

std::string AppIniPath(bool make_folder) { return AppIniFile(make_folder).path; }

std::string AppLogPath(bool make_folder) {
  const std::string beside = BesideFolder();
  if (!beside.empty()) return beside + "/" + std::string(kLogName);
  return UserFolder("XDG_STATE_HOME", ".local/state", make_folder) + "/tandra.log";
}

}  // namespace tandra::config
