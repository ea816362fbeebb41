// Where the program's INI and log files live (the window and tandra-cli
// follow the same rule).
//
// A program unpacked into a folder of the user's own keeps them beside
// itself, as tandra.ini and tandra.log. An installed program keeps them in
// $XDG_CONFIG_HOME/tandra/tandra.ini and $XDG_STATE_HOME/tandra/tandra.log
// (by default ~/.config and ~/.local/state), for root as for anyone, so that
// nothing is ever written into a system folder.
#pragma once

#include <sys/types.h>

#include <string>

namespace tandra::config {

// What the rule needs to know about the folder that holds the executable.
struct ProgramFolder {
  std::string path;              // absolute, without a trailing '/'
  bool found = false;            // false when it could not be looked at
  uid_t owner = 0;
  bool owner_may_write = false;  // the owner's write bit
  bool read_only_mount = false;  // on a file system mounted read-only
};

// True when the files belong beside a program in `folder` that `user` runs:
// the folder was found, is owned by `user`, has its owner's write bit, is on
// a file system mounted for writing, and is not a system folder (below /usr,
// /opt, /bin, /sbin, /lib*, or / itself). The bits are judged as they are,
// also for root.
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
