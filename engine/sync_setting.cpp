/*
 * Settles whether a run flushes its writes: On and Off decide alone, Auto asks the folder's disk
 * format.
 */
#include "engine/sync_setting.h"

#include "engine/fs/time_resolution.h"

namespace tandra {

bool DurableFor(DurableMode mode, const std::string& folder) {
  switch (mode) {
    case DurableMode::On: return true;
    case DurableMode::Off: return false;
    case DurableMode::Auto: break;
  }
  return DiskFormatOfFolder(folder) != DiskFormat::Other;
}

}  // namespace tandra
