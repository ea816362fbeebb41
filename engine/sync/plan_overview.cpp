/*
 * Sums up the lists of a Sync, puts the sums into words and judges from them whether too many
 * files would be deleted. DescribePlan comes first: the text lines and the refusal work from the
 * PlanOverview it fills and never go back to the lists. A refusal carries its own figures, from
 * which DeletionRefusalDetail later words the reason without the overview.
 */
#include "engine/sync/plan_overview.h"

#include "engine/fs/text.h"

namespace tandra {

// A delete list that does not run keeps its own counts but adds nothing here, nor in entries().
uint64_t PlanOverview::bytes() const {
  uint64_t total = 0;
  for (const List& list : lists) {
    if (list.runs) total += list.bytes;
  }
  return total;
}

int64_t PlanOverview::entries() const {
  int64_t total = 0;
  for (const List& list : lists) {
    if (list.runs) total += list.entries;
  }
  return total;
}

PlanOverview DescribePlan(const SyncSetting& setting, const SyncJob& job, const std::vector<std::string> (&lists)[3],
                          const PlanFacts* facts, const std::vector<PlanMove>* moves) {
  PlanOverview overview;
  if (moves != nullptr) overview.moves = static_cast<int64_t>(moves->size());
  overview.destination_root = job.destination_root;
  overview.deploy = setting.UpdateToOther;
  // A deploy never deletes, even with FileDelete set.
  overview.deletes = setting.FileDelete && !setting.UpdateToOther;
  overview.target_files = job.target_files;
  if (setting.Backup) overview.versions_folder = job.versions.folder;
  for (ResultList list : kResultLists) {
    PlanOverview::List& out = overview.Of(list);
    // The list is counted even when it does not run, since OverviewLines still shows its number of
    // entries.
    out.runs = list != ResultList::Delete || overview.deletes;
    for (const std::string& line : lists[static_cast<int>(list)]) {
      if (line.empty()) continue;
      // Folders count as entries but not as files: "a/", "a/x" and "" in the New list give 2
      // entries and 1 file.
      ++out.entries;
      // The update phase takes every line for a file.
      if (list != ResultList::Update && EndsWithSeparator(line)) continue;
      ++out.files;
      const std::optional<EntryFacts> found = facts != nullptr ? facts->Find(list, line) : std::nullopt;
      if (found && found->size) {
        // The test is for a recorded size, not for its value: a file known to be 0 bytes long is
        // not unsized.
        out.bytes += *found->size;
      } else {
        ++out.unsized;
      }
    }
  }
  return overview;
}

std::vector<std::string> OverviewLines(const PlanOverview& overview) {
  std::vector<std::string> lines;
  lines.push_back(std::string(overview.deploy ? "发布目录: " : "目标文件夹: ") + overview.destination_root);
  for (ResultList list : kResultLists) {
    const PlanOverview::List& l = overview.Of(list);
    std::string line = std::string(BaseTitle(list)) + ": " + std::to_string(l.entries) + " 个";
    if (!l.runs) {
      line += ", 不删除";
    } else {
      line += ", " + FormatBytes(l.bytes);
      if (l.unsized > 0) line += " (另有 " + std::to_string(l.unsized) + " 个文件大小未知)";
    }
    lines.push_back(line);
  }
  if (overview.moves > 0) {
    lines.push_back("移动: " + std::to_string(overview.moves) + " 个" + (overview.deletes ? "" : ", 不移动"));
  }
  if (!overview.versions_folder.empty()) lines.push_back("旧版本保存在: " + overview.versions_folder);
  return lines;
}

std::optional<Refusal> DeletionRefusal(const SyncSetting& setting, const PlanOverview& overview) {
  if (!overview.deletes) return std::nullopt;
  const DeleteLimit& limit = setting.MaxDelete;
  const int64_t files = overview.Of(ResultList::Delete).files;
  const int64_t of = overview.target_files;
  bool over = false;
  // A limit below 0 is not set, while 0 allows no deletion; a count goes before a percentage.
  // Multiplying avoids the rounding of a division: at 10% of 50 files, 5 deletions pass (500 > 500
  // is false) and 6 are refused. At 100% even the whole target may go.
  if (limit.count >= 0) {
    over = files > limit.count;
  } else if (limit.percent >= 0) {
    // A share of an unknown whole cannot be kept to: refused unless nothing
    // is deleted.
    over = of < 0 ? files > 0 : files * 100 > static_cast<int64_t>(limit.percent) * of;
  } else {
    // Every file of the target goes and none comes: the source looks empty
    // (a stick not mounted, a mistyped folder).
    const bool nothing_comes = overview.Of(ResultList::New).files == 0 && overview.Of(ResultList::Update).files == 0;
    // With the number of target files unknown (-1) or 0, this case never refuses.
    over = of > 0 && files >= of && nothing_comes;
  }
  if (!over) return std::nullopt;
  Refusal refusal{RefusalKind::TooManyDeletions, {overview.destination_root}};
  refusal.deletions = DeletionCount{files, of, limit};
  return refusal;
}

// The cases are tested in the order of DeletionRefusal, so that the text names the limit that led
// to the refusal.
std::string DeletionRefusalDetail(const DeletionCount& count) {
  const std::string files = std::to_string(count.files);
  if (count.limit.count >= 0) {
    return "将删除 " + files + " 个文件，删除上限为 " + std::to_string(count.limit.count) + " 个。";
  }
  if (count.limit.percent >= 0) {
    if (count.target_files < 0) {
      return "将删除 " + files + " 个文件，检查未记录目标文件数，无法按 " + std::to_string(count.limit.percent) +
             "% 计算，请重新检查。";
    }
    return "将删除 " + files + " 个文件，目标文件夹共 " + std::to_string(count.target_files) + " 个文件，删除上限为 " +
           std::to_string(count.limit.percent) + "%。";
  }
  return "将删除目标文件夹的全部 " + files + " 个文件 (源文件夹是否为空?)。确需如此时，请将删除上限设为 100%。";
}

}  // namespace tandra
