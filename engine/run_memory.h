// The values a host keeps between runs: the roots and start time that a Check
// remembers for the Sync, and the deploy root of the last deploy-mode Sync.
#pragma once

#include <cstdint>
#include <string>

#include "engine/local_time.h"

namespace tandra {

struct RunMemory {
  std::string SourceRoot;  // ends in the separator once a Check has passed validation
  std::string TargetRoot;
  std::string DeployRoot;
  LocalTime RunStarted;
  // The files the Check walked in the target (RunSummary::target_files);
  // -1 where not known (a plan of an earlier version).
  int64_t TargetFiles = -1;
};

}  // namespace tandra
