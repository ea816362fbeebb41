/*
 * Lists a folder tree as full paths by running the Check's own walk over a snapshot and spelling
 * out each entry it yields. BuildFolderIndex starts from an empty list and prepares the filters;
 * ScanFolder appends.
 */
#include "folder_scan.h"

#include "engine/check/tree_snapshot.h"
#include "engine/fs/worker_counts.h"

namespace tandra::test {

void ScanFolder(const std::string& folder, const PreparedFilters& filters, FolderIndex& index,
                const ScanSwitches& switches, RunFeedback& feedback) {
  // Without Recurse only the folder itself is read, on this thread.
  TreeSnapshot snapshot(folder, switches.Recurse ? ReadAheadWorkersFor(folder) : 0, AdmittedByTypes, &filters);
  WalkIndex walked;
  WalkSnapshot(snapshot, filters, walked, switches, feedback);
  std::string path;
  for (const WalkEntry& entry : walked) {
    // One string serves as the buffer for each path; push_back stores a copy of it.
    PathOf(entry, path);
    index.push_back(path);
  }
}

void BuildFolderIndex(const std::string& root, const std::string& FileTypeInclude,
                      const std::string& FileTypeExcept, const std::string& dirInclude,
                      const std::string& dirExcept, FolderIndex& index, bool AddFolders, bool FoldersLast,
                      bool Recurse, RunFeedback& feedback) {
  index.clear();
  const PreparedFilters filters = PrepareFilters(FileTypeInclude, FileTypeExcept, dirInclude, dirExcept);
  // Filled by position, so the order must stay that of the fields of ScanSwitches.
  const ScanSwitches switches{AddFolders, FoldersLast, Recurse};
  ScanFolder(root, filters, index, switches, feedback);
}

}  // namespace tandra::test
