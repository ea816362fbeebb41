// What a run tells a host that wants the reasons of its failures (the window
// keeps silent about them; the command line prints them): every failed entry
// or unreadable folder with the system's reason, and what a target file
// system could not keep of the copies' metadata.
#pragma once

#include <string_view>

#include "fs_result.h"

namespace tandra {

// Metadata that the file system under a destination root did not keep for
// at least one copy of a run (the copies themselves are done).
struct MetadataLosses {
  bool mode = false;   // chmod refused or without effect (FAT, some shares)
  bool owner = false;  // the owner or group could not be given (running as root)
  bool times = false;  // times refused, or stored coarser than the source's
  bool xattrs = false;  // extended attributes (user.*; as root trusted.*, security.*) refused
  bool acls = false;    // POSIX ACLs refused

  bool any() const { return mode || owner || times || xattrs || acls; }
  void Add(const MetadataLosses& other) {
    mode |= other.mode;
    owner |= other.owner;
    times |= other.times;
    xattrs |= other.xattrs;
    acls |= other.acls;
  }
};

class FailureSink {
 public:
  virtual ~FailureSink() = default;
  // `log_line` is the run-log line written for the entry or folder.
  virtual void EntryFailed(std::string_view log_line, const FsError& reason) = 0;
  // Called at most once per destination root at the end of a Sync.
  virtual void MetadataNotKept(std::string_view root, const MetadataLosses& losses) {
    (void)root;
    (void)losses;
  }
};

}  // namespace tandra
