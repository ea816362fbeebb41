// What a run tells a host that wants the reasons of its failures (the window
// keeps silent about them; the command line prints them): every failed entry
// or unreadable folder with the system's reason, every name a Check could not
// list, and what a target file
// system could not keep of the copies' metadata.
#pragma once

#include <string_view>

#include "engine/fs/fs_result.h"
#include "engine/fs/metadata_losses.h"

namespace tandra {

class FailureSink {
 public:
  virtual ~FailureSink() = default;
  // `log_line` is the run-log line written for the entry or folder.
  virtual void EntryFailed(std::string_view log_line, const FsError& reason) = 0;
  // An entry of a tree that a Check could not list because of its name (a
  // CR or LF in it); `reason.path` is its full path as it is. Told as a
  // failure unless the host tells these apart.
  virtual void NameNotListed(std::string_view log_line, const FsError& reason) { EntryFailed(log_line, reason); }
  // Called at most once per destination root at the end of a Sync.
  virtual void MetadataNotKept(std::string_view root, const MetadataLosses& losses) {
    (void)root;
    (void)losses;
  }
};

}  // namespace tandra
