/*
 * Carries out one line of a create, update or delete list on disk and returns its status. A line
 * that leaves the root is refused before anything is touched. Others get their folders or
 * attributes prepared, then a sweep, then the copy or removal. Lanes built on the same shared
 * state use its sweep and rename facts together.
 */
#include "sync_entry.h"

#include <cerrno>

#include "file_ops.h"
#include "text.h"

namespace tandra {

namespace {

// The folder that holds the entry of a line ("" for the root).
std::string ParentOfEntry(std::string_view line) {
  while (EndsWithSeparator(line)) line.remove_suffix(1);
  // "a/b/" is first cut to "a/b", so the result is "a".
  return ExtractFileDir(line);
}

}  // namespace

SyncLane::SyncLane(SyncShared& shared)
    : shared_(shared), source_(shared.source_root), destination_(shared.destination_root),
      target_(shared.target_root), maker_(shared.new_folders, source_) {}

FsStatus SyncLane::Apply(ResultList list, const std::string& line, StopPoll& stop) {
  if (shared_.seam != nullptr) shared_.seam->BeforeEntry(list, line);
  FsStatus outcome = Work(list, line, stop);
  // Also runs for a refused line, but not when Work throws.
  if (shared_.seam != nullptr) shared_.seam->AfterEntry(list, line);
  return outcome;
}

FsStatus SyncLane::Work(ResultList list, const std::string& line, StopPoll& stop) {
  if (!IsContainedLine(line)) return FsError{EINVAL, destination_.root() + line, "路径超出根目录"};
  LeftoverSweep& sweep = shared_.sweep;
  switch (list) {
    case ResultList::New:
      if (EndsWithSeparator(line)) return ForceDirectories(destination_, line, &maker_);
      // A missing folder shows at the copy.
      (void)ForceDirectories(destination_, ExtractFileDir(line), &maker_);
      sweep.Sweep(destination_, ExtractFileDir(line));
      return CopyOneFile(source_, destination_, line, /*NewOnly=*/true, stop, &shared_.rename_facts);
    case ResultList::Update:
      if (shared_.deploy) {
        (void)ForceDirectories(destination_, ExtractFileDir(line), &maker_);
      } else if (shared_.update_read_only) {
        (void)FileSetAttr(destination_, line);
      }
      sweep.Sweep(destination_, ExtractFileDir(line));
      return CopyOneFile(source_, destination_, line, /*NewOnly=*/false, stop, &shared_.rename_facts);
    case ResultList::Delete:
      // The result is dropped: the removal below decides the status.
      if (shared_.update_read_only) (void)FileSetAttr(target_, line);
      sweep.Sweep(target_, ParentOfEntry(line));
      if (EndsWithSeparator(line)) {
        sweep.Sweep(target_, line);
        return RemoveDir(target_, line);
      }
      return DeleteFile(target_, line);
  }
  // Reached only by a list outside the three cases, which succeeds with nothing done.
  return Ok();
}

}  // namespace tandra
