// Where the program's INI and log files live (the window and tandra-cli
// follow the same rule).
//
// A program unpacked into a folder of the user's own keeps them beside
// itself, as tandra.ini and tandra.log (a portable copy). An installed
// program keeps them in $XDG_CONFIG_HOME/tandra/tandra.ini and
// $XDG_STATE_HOME/tandra/tandra.log (by default ~/.config and
// ~/.local/state), for root as for anyone, so that nothing is ever written
// into a system folder.
//
// A folder is the user's own only when nobody else can have put files into
// it, and an INI file there is used only when nobody else can have written
// it. This is the usual test of a trusted path:
//
// - the folder is owned by the user who runs the program and carries the
//   owner's write bit, and it carries neither the group's nor the world's
//   write bit. The sticky bit makes no exception: in a folder such as /tmp
//   (1777) anyone may create tandra.ini or tandra.log before the program
//   does, even if nobody may replace them afterwards;
// - it is on a file system mounted for writing and not a system folder;
// - tandra.ini, where it exists (a link is judged by the file it leads to),
//   belongs to that user or to root and carries neither the group's nor the
//   world's write bit. Anything else, or an INI file that cannot be looked
//   at, sends both files to the XDG folders.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tandra::config {

// What the rule needs to know about the folder that holds the executable.
struct ProgramFolder {
  std::string path;               // absolute, without a trailing '/'
  bool found = false;             // false when it could not be looked at
  uid_t owner = 0;
  bool owner_may_write = false;   // the owner's write bit
  bool others_may_write = false;  // the group's or the world's write bit, sticky or not
  bool read_only_mount = false;   // on a file system mounted read-only

  // tandra.ini in that folder.
  enum class Ini { Missing, Present, Unknown };  // Unknown: it could not be looked at
  Ini ini = Ini::Missing;
  uid_t ini_owner = 0;
  bool ini_others_may_write = false;  // the group's or the world's write bit
};

inline constexpr std::string_view kIniName = "tandra.ini";
inline constexpr std::string_view kLogName = "tandra.log";

// True when the files belong beside a program in `folder` that `user` runs,
// by the rule above: the folder was found, is owned by `user`, has its
// owner's write bit and no other write bit, is on a file system mounted for
// writing, is not a system folder (below /usr, /opt, /bin, /sbin, /lib*, or
// / itself), and holds no INI file but one of `user` or root that only its
// owner may write. The bits are judged as they are, also for root.
bool FilesBesideProgram(const ProgramFolder& folder, uid_t user);

// The folder of the running executable (/proc/self/exe).
ProgramFolder RunningProgramFolder();

// Where the INI file is, and whether that is beside the program.
struct AppIni {
  std::string path;
  bool beside_program = false;  // a copy unpacked into a folder of the user's own
};
// The INI file; the folder of the fallback is made when missing (unless
// `make_folder` is false: only the path is wanted).
AppIni AppIniFile(bool make_folder = true);
std::string AppIniPath(bool make_folder = true);
// The log file; the folder of the fallback is made when missing (unless
// `make_folder` is false).
std::string AppLogPath(bool make_folder = true);

}  // namespace tandra::config
