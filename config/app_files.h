// Where the program's INI and log files live: beside the `tandra` executable
// (its path with the extension ".ini" or ".log"), or, where that folder cannot
// be written (an installed program), tandra.ini in $XDG_CONFIG_HOME/tandra
// and tandra.log in $XDG_STATE_HOME/tandra (defaults ~/.config and
// ~/.local/state). The window and tandra-cli follow the same rule.
#pragma once

#include <string>

namespace tandra::config {

// The INI file; the folder of the fallback is made when missing (unless
// `make_folder` is false: only the path is wanted).
std::string AppIniPath(bool make_folder = true);
// The log file; the folder of the fallback is made when missing (unless
// `make_folder` is false).
std::string AppLogPath(bool make_folder = true);

}  // namespace tandra::config
