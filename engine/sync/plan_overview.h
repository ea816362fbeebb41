// What a Sync is about to do, told before it starts: the entries and bytes of
// each list, the folder written to, whether deletions happen and where the
// versions go; and the guard against mass deletion (SyncSetting::MaxDelete).
// Hosts show the overview with their question and refuse what the guard
// refuses; RunSync applies the same guard itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/plan_facts.h"
#include "engine/run_summary.h"
#include "engine/sync/sync_run.h"

namespace tandra {

struct PlanOverview {
  struct List {
    int64_t entries = 0;   // lines (empty ones name nothing)
    int64_t files = 0;     // lines that name a file
    uint64_t bytes = 0;    // of the files with a record
    int64_t unsized = 0;   // files without a record: their bytes are not known
    bool runs = true;      // the phase runs (the delete phase only with deletions)
  };
  List lists[3];
  std::string destination_root;  // the folder written to
  bool deploy = false;
  bool deletes = false;          // the delete phase runs
  std::string versions_folder;   // the folder of the dated folders, or empty
  int64_t target_files = -1;     // as the Check counted them; -1 unknown
  int64_t moves = 0;             // the Check's moves (they run with the deletions)

  List& Of(ResultList list) { return lists[static_cast<int>(list)]; }
  const List& Of(ResultList list) const { return lists[static_cast<int>(list)]; }
  uint64_t bytes() const;  // of the phases that run
  int64_t entries() const;
};

// The overview of `job` on `lists` (new, update, delete), with the records
// of `facts` (may be null).
PlanOverview DescribePlan(const SyncSetting& setting, const SyncJob& job, const std::vector<std::string> (&lists)[3],
                          const PlanFacts* facts, const std::vector<PlanMove>* moves = nullptr);

// The overview for people, one line each (the run's style):
//   目标文件夹: /t/
//   新建: 12 个, 3.4 MiB
//   更新: 5 个, 1.2 MiB
//   删除: 50 个, 800.0 KiB          (删除: 50 个, 不删除 when it does not run)
//   移动: 3 个                      (with moves; 移动: 3 个, 不移动 without deletions)
//   旧版本保存在: /t/.tandra-versions/
std::vector<std::string> OverviewLines(const PlanOverview& overview);

// The refusal of a Sync whose deletions go over setting.MaxDelete, or, with
// no limit set, that would delete every file of a target that has some and
// copy none (the source looks empty); none when the delete phase does not
// run or stays within the limit.
std::optional<Refusal> DeletionRefusal(const SyncSetting& setting, const PlanOverview& overview);

// What a refusal of RefusalKind::TooManyDeletions is about, for people: the
// files to delete against the limit.
std::string DeletionRefusalDetail(const DeletionCount& count);

}  // namespace tandra
