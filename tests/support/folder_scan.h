// The scan of one folder tree into a list of full paths, in the walk's order
// and under the filters: the Check's walk (WalkSnapshot) with the paths
// written out, for tests of the scan's rules.
#pragma once

#include <string>
#include <vector>

#include "engine/check/folder_index.h"
#include "engine/run_feedback.h"

namespace tandra::test {

using FolderIndex = std::vector<std::string>;

// Scans one folder (with or without a trailing separator) and appends to
// `index`. Calls PumpAndCheckStop first and returns at once on a stop.
void ScanFolder(const std::string& folder, const PreparedFilters& filters, FolderIndex& index,
                const ScanSwitches& switches, RunFeedback& feedback);

// Clears `index`, prepares the filters and scans `root`. A root that does not
// exist, is not a folder or cannot be listed gives an empty index; a folder
// that cannot be listed adds nothing below itself. A stop request seen at a
// folder visit ends the scan early.
void BuildFolderIndex(const std::string& root, const std::string& FileTypeInclude,
                      const std::string& FileTypeExcept, const std::string& dirInclude,
                      const std::string& dirExcept, FolderIndex& index, bool AddFolders, bool FoldersLast,
                      bool Recurse, RunFeedback& feedback);

}  // namespace tandra::test
