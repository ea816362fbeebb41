// The INI file of a first start, made from the defaults.
#pragma once

#include <string>

#include "engine/fs/fs_result.h"

namespace tandra::config {

// When nothing stands at `path` (no file, folder or link, not even a dangling
// one), makes the INI file there with the setting "默认" holding every option
// at its default: the bytes that `tandra-cli settings save 默认` writes into
// a missing file. The name is taken first (made empty, never replacing
// anything), so a second program starting at the same moment finds a file
// and keeps it, and a crash leaves an empty INI, which reads as the defaults
// too. Gives false, having changed nothing, when something is there. Fails
// with the errno and the path when the file cannot be made or written (its
// folder must exist).
FsResult<bool> MakeDefaultIni(const std::string& path);

}  // namespace tandra::config
