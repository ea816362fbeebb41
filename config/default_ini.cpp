#include "default_ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "ini_file.h"
#include "morvex_config.h"
#include "named_settings.h"

namespace tandra::config {

FsResult<bool> MakeDefaultIni(const std::string& path) {
  // O_EXCL never follows a link at the name, and fails on anything there.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return FsError{errno, path};
  }
  close(fd);
  TMorvexConfig config(path, nullptr);
  // The setting as a missing section reads: the defaults.
  SyncSetting setting;
  LoadSetting(config, std::string(kDefaultSettingName), setting);
  if (FsStatus saved = SaveSetting(config, std::string(kDefaultSettingName), setting); !saved) return saved.error();
  return true;
}

}  // namespace tandra::config
