// Power cuts during real runs of tandra-cli whose target (and plan, where the
// case says so) lies on the recording file system. Every crash state that
// the run's log allows is rebuilt and checked:
//  - every path holds its whole old or its whole new content: never nothing
//    where it had content, never a part, never a temporary file's content;
//  - with versions, an old file that is no longer at its name is among the
//    versions, whole;
//  - the plan's lists can be read, and an entry gone from its list is done;
//  - after a durable run that exited 0, the state that holds only what was
//    flushed is the finished Sync: contents, modes, times, versions, plan.
// A durable run is held to the strict model (only flushes count) and to the
// ordered one; a plain run promises nothing about power cuts beyond what a
// journal gives, and is held to the ordered model, whose states are also
// those of a kill. Seeded: TANDRA_POWERCUT_SEED gives another seed.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/plan_store.h"
#include "engine/fs/temp_name.h"
#include "engine/versions/versions.h"
#include "tests/support/crash_states.h"
#include "tests/support/recording_fs.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_hooks.h"

namespace tandra::test {
namespace {

using crash::CrashStates;
using crash::Image;
using crash::Model;
using crash::Op;
using crash::RebuiltTree;
using crash::Sampling;
using crash::State;
using ::testing::HasSubstr;

const std::string kCli = TANDRA_CLI_PATH;
const int64_t kOld = UtcNs(2000, 1, 1, 0, 0, 0);
const int64_t kNew = UtcNs(2024, 5, 1, 12, 0, 0);
constexpr size_t kMostReported = 4;  // failing states told in full

uint64_t Seed() {
  const char* given = std::getenv("TANDRA_POWERCUT_SEED");
  return given != nullptr && given[0] != 0 ? std::strtoull(given, nullptr, 10) : 20240501;
}

// What one entry of a tree is.
struct Entry {
  char type = 'f';  // 'f' file, 'd' folder, 'l' link
  std::string content;
  mode_t mode = 0;
  struct timespec mtime {};
  bool operator==(const Entry& o) const { return type == o.type && content == o.content; }
};
using Tree = std::map<std::string, Entry>;  // relative path ("x/" for a folder) -> entry

// Every entry below `root` (not following links).
Tree ReadTree(const std::string& root) {
  Tree out;
  std::vector<std::string> folders{""};
  while (!folders.empty()) {
    const std::string folder = folders.back();
    folders.pop_back();
    DIR* dir = opendir((root + "/" + folder).c_str());
    if (dir == nullptr) continue;
    std::vector<std::string> names;
    while (const struct dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    for (const std::string& name : names) {
      const std::string relative = folder + name;
      const std::string path = root + "/" + relative;
      struct stat st {};
      if (lstat(path.c_str(), &st) != 0) continue;
      Entry entry;
      entry.mode = st.st_mode & 07777;
      entry.mtime = st.st_mtim;
      if (S_ISDIR(st.st_mode)) {
        entry.type = 'd';
        out[relative + "/"] = entry;
        folders.push_back(relative + "/");
      } else if (S_ISLNK(st.st_mode)) {
        entry.type = 'l';
        std::string target(4096, '\0');
        const ssize_t n = readlink(path.c_str(), target.data(), target.size());
        entry.content = n >= 0 ? target.substr(0, static_cast<size_t>(n)) : "";
        out[relative] = entry;
      } else {
        entry.content = ReadFile(path);
        out[relative] = entry;
      }
    }
  }
  return out;
}

std::string Shown(const std::optional<Entry>& e) {
  if (!e) return "nothing";
  if (e->type == 'd') return "a folder";
  if (e->type == 'l') return "a link to \"" + e->content + "\"";
  if (e->content.size() <= 24) return "\"" + e->content + "\"";
  return std::to_string(e->content.size()) + " bytes starting \"" + e->content.substr(0, 12) + "\"";
}

std::optional<Entry> Find(const Tree& tree, const std::string& path) {
  const auto it = tree.find(path);
  if (it == tree.end()) return std::nullopt;
  return it->second;
}

bool SameMeta(const Entry& a, const Entry& b) {
  return a.mode == b.mode && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

// What a Sync is to do and what was there before it.
struct Expectation {
  Tree old_target;
  Tree source;
  cli::PlanLists lists;  // as the Check left them
  bool deletes = false;
  bool backup = false;
  bool plan_on_fs = false;
  // run.log as the Sync left it, where known: once a list has moved on,
  // the log holds every line of the run that moved it.
  std::optional<std::string> final_log;

  ResultList* ListOf(const std::string& path, ResultList& out) const {
    for (ResultList list : {ResultList::New, ResultList::Update, ResultList::Delete}) {
      if (list == ResultList::Delete && !deletes) continue;
      const std::vector<std::string>& lines = lists.Of(list);
      if (std::find(lines.begin(), lines.end(), path) != lines.end()) {
        out = list;
        return &out;
      }
    }
    return nullptr;
  }
  // True when `path` is done in `tree`.
  bool Done(ResultList list, const std::string& path, const Tree& tree) const {
    const std::optional<Entry> now = Find(tree, path);
    if (list == ResultList::Delete) return !now;
    return now && *now == source.at(path);
  }
};

bool IsVersion(const std::string& path) {
  return path.rfind(std::string(kVersionsFolderName) + "/", 0) == 0;
}

bool IsTemporary(const std::string& path) {
  std::string name = path;
  if (!name.empty() && name.back() == '/') return false;
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  return IsOwnTemporaryName(name);
}

// The versions of `path` among the dated folders of `tree`.
std::vector<Entry> VersionsOf(const Tree& tree, const std::string& path) {
  std::vector<Entry> found;
  const std::string versions = std::string(kVersionsFolderName) + "/";
  for (const auto& [p, e] : tree) {
    if (p.rfind(versions, 0) != 0 || p.back() != '/') continue;
    const std::string dated = p.substr(versions.size(), p.size() - versions.size() - 1);
    if (dated.find('/') != std::string::npos || !IsDatedFolderName(dated)) continue;
    if (const std::optional<Entry> v = Find(tree, p + path)) found.push_back(*v);
  }
  return found;
}

// What is wrong with the rebuilt state whose target is `target_root` and
// plan `plan_root` ("" when the plan is not on this file system).
std::vector<std::string> Problems(const Expectation& x, const std::string& target_root, const std::string& plan_root) {
  std::vector<std::string> problems;
  const Tree now = ReadTree(target_root);
  std::set<std::string> paths;
  for (const auto& [p, e] : x.old_target) paths.insert(p);
  for (const auto& [p, e] : x.source) paths.insert(p);
  for (const std::string& p : paths) {
    if (IsVersion(p)) continue;
    const std::optional<Entry> old = Find(x.old_target, p);
    const std::optional<Entry> fresh = Find(x.source, p);
    const std::optional<Entry> here = Find(now, p);
    ResultList list{};
    const bool listed = x.ListOf(p, list) != nullptr;
    std::vector<std::optional<Entry>> allowed;
    if (!listed) {
      allowed = {old};
    } else if (list == ResultList::New) {
      allowed = {std::nullopt, fresh};
    } else if (list == ResultList::Update) {
      allowed = {old, fresh};
    } else {
      allowed = {old, std::nullopt};
    }
    const bool fits = std::any_of(allowed.begin(), allowed.end(), [&](const std::optional<Entry>& a) {
      if (!a || !here) return !a && !here;
      return *a == *here;
    });
    if (!fits) {
      problems.push_back(p + " holds " + Shown(here) + "; it was " + Shown(old) + ", the source has " +
                         Shown(fresh));
    }
    if (x.backup && listed && list != ResultList::New && old && old->type != 'd' && !(here && *here == *old)) {
      const std::vector<Entry> kept = VersionsOf(now, p);
      if (std::find(kept.begin(), kept.end(), *old) == kept.end()) {
        problems.push_back(p + ": its old content " + Shown(old) + " is neither at its name nor among the versions");
      }
    }
  }
  for (const auto& [p, e] : now) {
    if (paths.count(p) != 0 || IsTemporary(p)) continue;
    if (IsVersion(p)) {
      const std::string versions = std::string(kVersionsFolderName) + "/";
      const size_t slash = p.find('/', versions.size());
      const std::string relative = slash == std::string::npos ? "" : p.substr(slash + 1);
      if (e.type == 'd' || relative.empty() || relative.back() == '/') continue;
      if (relative == kDatedMarkName) {
        // The mark of a dated folder, whole or cut short by the crash.
        const std::string dated = p.substr(versions.size(), slash - versions.size());
        if (e.type != 'f' || DatedMarkText(dated).rfind(e.content, 0) != 0) {
          problems.push_back(p + " (the mark) holds " + Shown(e));
        }
        continue;
      }
      const std::optional<Entry> old = Find(x.old_target, relative);
      if (!old || !(*old == e)) problems.push_back(p + " (a version) holds " + Shown(e) + ", not the old content");
      continue;
    }
    problems.push_back("an entry that nothing made: " + p + " holding " + Shown(e));
  }
  if (plan_root.empty()) return problems;
  cli::PlanStore plan(plan_root);
  if (FsResult<cli::PlanHeader> header = plan.ReadHeader(); !header) {
    problems.push_back("the plan's roots cannot be read: " + header.error().Message());
  }
  bool moved_on = false;
  for (ResultList list : {ResultList::New, ResultList::Update, ResultList::Delete}) {
    FsResult<std::vector<std::string>> lines = plan.ReadList(list);
    if (!lines) {
      problems.push_back("a list cannot be read: " + lines.error().Message());
      continue;
    }
    const std::vector<std::string>& before = x.lists.Of(list);
    for (const std::string& line : before) {
      if (std::find(lines->begin(), lines->end(), line) != lines->end()) continue;
      moved_on = true;
      if (list == ResultList::Delete && !x.deletes) continue;
      if (!x.Done(list, line, now)) {
        problems.push_back("the plan no longer lists " + line + " (" + std::string(BaseTitle(list)) +
                           ") but it is not done: " + Shown(Find(now, line)));
      }
    }
    for (const std::string& line : lines.value()) {
      if (std::find(before.begin(), before.end(), line) == before.end()) {
        problems.push_back("the plan lists " + line + ", which the Check never listed");
      }
    }
  }
  if (moved_on && x.final_log && ReadFile(plan_root + "/run.log") != *x.final_log) {
    problems.push_back("the lists moved on, but run.log does not hold the lines of the run that moved them");
  }
  return problems;
}

// The finished Sync, for the state that holds only what was flushed.
std::vector<std::string> FinishedProblems(const Expectation& x, const std::string& target_root,
                                          const std::string& plan_root) {
  std::vector<std::string> problems = Problems(x, target_root, plan_root);
  const Tree now = ReadTree(target_root);
  for (const auto& [p, fresh] : x.source) {
    const std::optional<Entry> here = Find(now, p);
    if (!here || !(*here == fresh)) {
      problems.push_back(p + " is not the source's: " + Shown(here));
    } else if (fresh.type == 'd' && std::find(x.lists.new_lines.begin(), x.lists.new_lines.end(), p) ==
                                         x.lists.new_lines.end()) {
      continue;  // a folder that was there: its entries changed, and so its time
    } else if (fresh.type != 'l' && !SameMeta(*here, fresh)) {
      std::ostringstream s;
      s << p << " has mode " << std::oct << here->mode << " and time " << std::dec << here->mtime.tv_sec << "."
        << here->mtime.tv_nsec << ", the source " << std::oct << fresh.mode << " and " << std::dec
        << fresh.mtime.tv_sec << "." << fresh.mtime.tv_nsec;
      problems.push_back(s.str());
    }
  }
  if (x.deletes) {
    for (const std::string& line : x.lists.delete_lines) {
      if (Find(now, line)) problems.push_back(line + " is still there");
    }
  }
  if (!plan_root.empty()) {
    cli::PlanStore plan(plan_root);
    for (ResultList list : {ResultList::New, ResultList::Update, ResultList::Delete}) {
      FsResult<std::vector<std::string>> lines = plan.ReadList(list);
      if (lines && !lines->empty() && (list != ResultList::Delete || x.deletes)) {
        problems.push_back(std::string(BaseTitle(list)) + " still lists " + lines->front());
      }
    }
  }
  return problems;
}

struct Case {
  const char* name;
  bool durable;
  bool backup;
  bool one_job;
  bool plan_on_fs;
  // The plan's folder taken as one whose changes are committed in order, as
  // the ordered model replays them: a plain Sync's save then leaves its
  // lists unflushed and cuts the lists it empties in place.
  bool journaled = false;
};

struct SyncPowerCut : ::testing::TestWithParam<Case> {
  TempTree work;
  std::unique_ptr<RecordingFs> fs;

  void Mount(const RecordingFs::Options& options = {}) {
    std::string why;
    fs = RecordingFs::Mount(work.root(), options, why);
    if (!fs) GTEST_SKIP() << why;
  }
  std::string Target() const { return fs->path() + "/target"; }
  std::string PlanFolder(bool on_fs) const { return on_fs ? fs->path() + "/plan" : work.Path("plan"); }

  // A tree with something of every kind: unchanged, updated (small, large,
  // a link, a mode), new (files, nested folders, an empty read-only folder),
  // deleted (a file, a folder with a file).
  void Fill() {
    const std::string big_old(300 * 1024, 'o');
    std::string big_new(300 * 1024, 'n');
    big_new[0] = 'N';
    work.Add({{"same.txt", "same", kOld},
              {"upd/a.txt", "new a, longer than the old one", kNew},
              {"upd/b.txt", "new b", kNew},
              {"upd/big.bin", big_new, kNew},
              {"upd/link", "new-target", kNew, true},
              {"new.txt", "new file", kNew},
              {"newdir/n1.txt", "n1", kNew},
              {"newdir/sub/n2.txt", "n2", kNew},
              {"sealed/"}},
             "src");
    ASSERT_EQ(chmod(work.Path("src/upd/b.txt").c_str(), 0600), 0);
    ASSERT_EQ(chmod(work.Path("src/sealed").c_str(), 0555), 0);
    for (const char* folder : {"src/newdir/sub", "src/newdir", "src/sealed"}) work.SetMtime(folder, kNew);
    work.Add({{"same.txt", "same", kOld},
              {"upd/a.txt", "old a", kOld},
              {"upd/b.txt", "old b", kOld},
              {"upd/big.bin", big_old, kOld},
              {"upd/link", "old-target", kOld, true},
              {"gone.txt", "gone", kOld},
              {"gonedir/x.txt", "x", kOld}},
             "mnt/target");
  }

  ProcessResult Check(const std::string& plan) {
    return RunProcess({kCli, "check", "--source", work.Path("src"), "--target", Target(), "--plan", plan, "--rule",
                       "different"});
  }
  ProcessResult Sync(const std::string& plan, const Case& c) {
    std::vector<std::string> argv = {kCli, "sync", "--plan", plan, "--yes", "--delete"};
    argv.push_back(c.durable ? "--durable" : "--no-durable");
    if (c.backup) argv.push_back("--backup");
    if (c.one_job) argv.insert(argv.end(), {"--jobs", "1"});
    if (c.journaled) return RunProcess(argv, "", {"TANDRA_TEST_COMMITS_IN_ORDER=1"});
    return RunProcess(argv);
  }

  Expectation Expect(const std::string& plan, bool backup, bool plan_on_fs) {
    Expectation x;
    x.old_target = ReadTree(Target());
    x.source = ReadTree(work.Path("src"));
    cli::PlanStore store(plan);
    for (ResultList list : {ResultList::New, ResultList::Update, ResultList::Delete}) {
      x.lists.Of(list) = store.ReadList(list).value();
    }
    x.deletes = true;
    x.backup = backup;
    x.plan_on_fs = plan_on_fs;
    return x;
  }
};

// Checks every state of `model`; one failure per failing state, the first
// few in full. Gives how many states were checked.
size_t CheckStates(const CrashStates& states, Model model, const Expectation& x, const std::string& fs_root_in_state,
                   bool plan_on_fs) {
  Sampling sampling;
  sampling.seed = Seed();
  size_t failing = 0;
  const std::vector<State> all = states.Enumerate(model, sampling);
  for (const State& state : all) {
    RebuiltTree tree(states.Apply(state));
    const std::string root = tree.root() + fs_root_in_state;
    const std::vector<std::string> problems = Problems(x, root + "/target", plan_on_fs ? root + "/plan" : "");
    if (problems.empty()) continue;
    if (++failing > kMostReported) continue;
    std::string told = states.Describe(state);
    for (const std::string& p : problems) told += "\n  " + p;
    ADD_FAILURE() << "crash state (seed " << sampling.seed << "): " << told;
  }
  if (failing > kMostReported) ADD_FAILURE() << failing << " failing " << NameOf(model) << " states in all";
  return all.size();
}

TEST_P(SyncPowerCut, EveryCrashStateHoldsWholeFilesAndAPlanThatClaimsOnlyWhatIsDone) {
  const Case c = GetParam();
  if (c.journaled) TANDRA_SKIP_WITHOUT_TEST_HOOKS();  // the plan's folder is taken as journaled through one
  Mount();
  Fill();
  const std::string plan = PlanFolder(c.plan_on_fs);
  const ProcessResult checked = Check(plan);
  ASSERT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  Expectation x = Expect(plan, c.backup, c.plan_on_fs);
  ASSERT_FALSE(x.lists.update_lines.empty());
  ASSERT_FALSE(x.lists.new_lines.empty());
  ASSERT_FALSE(x.lists.delete_lines.empty());
  const Image base = Image::Read(fs->backing());
  const off_t from = fs->LogSize();

  const ProcessResult synced = Sync(plan, c);
  ASSERT_EQ(synced.exit_code, 0) << synced.out << synced.err;
  if (c.plan_on_fs) x.final_log = ReadFile(plan + "/run.log");
  const CrashStates states(base, fs->log_path(), from);
  size_t checked_states = CheckStates(states, Model::Ordered, x, "", c.plan_on_fs);
  if (c.journaled) {
    // Every entry was done, so each list was cut to nothing in place.
    size_t cut = 0;
    for (const Op& op : states.ops()) cut += op.kind == "truncate" && op.size == 0 && op.rc == 0;
    EXPECT_GE(cut, 3u) << "the emptied lists were not cut in place";
  }
  if (c.durable) {
    checked_states += CheckStates(states, Model::Strict, x, "", c.plan_on_fs);
    RebuiltTree end(states.Apply(states.AtEnd(Model::Strict)));
    const std::vector<std::string> problems =
        FinishedProblems(x, end.root() + "/target", c.plan_on_fs ? end.root() + "/plan" : "");
    for (const std::string& p : problems) ADD_FAILURE() << "after the durable Sync, with what it flushed: " << p;
  }
  RecordProperty("operations", static_cast<int>(states.ops().size()));
  RecordProperty("states", static_cast<int>(checked_states));
  std::printf("%zu operations logged, %zu crash states checked\n", states.ops().size(), checked_states);
}

// A Check that exited 0 left its plan on the disk, and so did a durable Sync
// of it: after a power cut right after either, the plan is there.
TEST_F(SyncPowerCut, APlanThatACheckMadeAndADurableSyncSavedOutlivesAPowerCut) {
  Mount();
  Fill();
  const std::string plan = fs->path() + "/plans/site.plan";
  const Image before_check = Image::Read(fs->backing());
  const off_t from = fs->LogSize();
  const ProcessResult checked = Check(plan);
  ASSERT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  const Expectation x = Expect(plan, false, true);
  {
    const CrashStates states(before_check, fs->log_path(), from);
    RebuiltTree end(states.Apply(states.AtEnd(Model::Strict)));
    cli::PlanStore kept(end.root() + "/plans/site.plan");
    FsResult<cli::PlanHeader> header = kept.ReadHeader();
    EXPECT_TRUE(header.ok()) << "after the Check, with what it flushed: "
                             << (header ? "" : header.error().Message());
    for (ResultList list : {ResultList::New, ResultList::Update, ResultList::Delete}) {
      FsResult<std::vector<std::string>> lines = kept.ReadList(list);
      EXPECT_TRUE(lines && lines.value() == x.lists.Of(list)) << "after the Check: the list " << BaseTitle(list);
    }
  }
  const ProcessResult synced = Sync(plan, Case{"", true, false, true, true});
  ASSERT_EQ(synced.exit_code, 0) << synced.out << synced.err;
  // The Check and the Sync in one log: nothing was flushed by anyone else.
  const CrashStates states(before_check, fs->log_path(), from);
  RebuiltTree end(states.Apply(states.AtEnd(Model::Strict)));
  for (const std::string& p : FinishedProblems(x, end.root() + "/target", end.root() + "/plans/site.plan")) {
    ADD_FAILURE() << "after the durable Sync, with what it flushed: " << p;
  }
}

// A plan that the disk could not be made to keep is no plan saved: where
// the flush of the plan's folder fails after the renames, the Check says
// it cannot write the plan and ends with 1, though its files are in place.
TEST_F(SyncPowerCut, APlanFolderThatCannotBeFlushedFailsTheSave) {
  Mount({{"fsyncdir:/plans/site.plan:5"}});
  Fill();
  const std::string plan = fs->path() + "/plans/site.plan";
  const ProcessResult checked = Check(plan);
  EXPECT_EQ(checked.exit_code, 1) << checked.out << checked.err;
  EXPECT_THAT(checked.err, ::testing::HasSubstr("cannot write the plan"));
  EXPECT_TRUE(cli::PlanStore(plan).ReadHeader().ok());
}

// More new folders than a durable run holds open at once: those flushed
// early get their final mode and times all the same.
TEST_F(SyncPowerCut, ManyNewFoldersKeepTheirModesAndTimesAfterADurableSync) {
  Mount();
  std::vector<Node> nodes;
  for (int i = 0; i < 80; ++i) {
    const std::string folder = "f" + std::to_string(100 + i);
    nodes.push_back({folder + "/file.txt", folder, kNew});
  }
  work.Add(nodes, "src");
  for (int i = 0; i < 80; ++i) {
    const std::string folder = work.Path("src/f" + std::to_string(100 + i));
    ASSERT_EQ(chmod(folder.c_str(), i % 2 == 0 ? 0750 : 0705), 0);
    work.SetMtime("src/f" + std::to_string(100 + i), kNew + i * 1'000'000'000LL);
  }
  ASSERT_EQ(mkdir(Target().c_str(), 0755), 0);
  const std::string plan = work.Path("plan");
  const ProcessResult checked = Check(plan);
  ASSERT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  const Expectation x = Expect(plan, false, false);
  const Image base = Image::Read(fs->backing());
  const off_t from = fs->LogSize();
  const ProcessResult synced = Sync(plan, Case{"", true, false, true, false});
  ASSERT_EQ(synced.exit_code, 0) << synced.out << synced.err;
  const CrashStates states(base, fs->log_path(), from);
  RebuiltTree end(states.Apply(states.AtEnd(Model::Strict)));
  const std::vector<std::string> problems = FinishedProblems(x, end.root() + "/target", "");
  for (size_t i = 0; i < problems.size() && i < 6; ++i) {
    ADD_FAILURE() << "after the durable Sync, with what it flushed: " << problems[i];
  }
  EXPECT_THAT(problems, ::testing::IsEmpty()) << problems.size() << " problems in all";
}

// A folder whose flush failed: what was made or renamed in it, and anything
// below it, is not known to be on the disk, so it is not done and stays in
// its list; what lies elsewhere is done.
TEST_F(SyncPowerCut, EntriesInAFolderWhoseFlushFailedStayInTheirList) {
  Mount({{"fsyncdir:/target/newdir:5:1"}});
  Fill();
  const std::string plan = work.Path("plan");
  const ProcessResult checked = Check(plan);
  ASSERT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  const std::vector<std::string> listed = cli::PlanStore(plan).ReadList(ResultList::New).value();
  ASSERT_THAT(listed, ::testing::IsSupersetOf({"newdir/", "newdir/n1.txt", "newdir/sub/", "new.txt"}));
  const ProcessResult synced = Sync(plan, Case{"", true, false, true, false});
  EXPECT_EQ(synced.exit_code, 1) << synced.out << synced.err;
  EXPECT_THAT(synced.err, HasSubstr("失败  写入磁盘 " + Target() + "/newdir/"));
  std::vector<std::string> below;
  for (const std::string& line : listed) {
    if (line.rfind("newdir/", 0) == 0) below.push_back(line);
  }
  const std::vector<std::string> left = cli::PlanStore(plan).ReadList(ResultList::New).value();
  EXPECT_THAT(left, ::testing::UnorderedElementsAreArray(below));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SyncPowerCut,
    ::testing::Values(Case{"DurableOneJobPlanOnTheTarget", true, false, true, true},
                      Case{"DurableJobsPlanElsewhere", true, false, false, false},
                      Case{"DurableBackupOneJobPlanOnTheTarget", true, true, true, true},
                      Case{"DurableBackupJobsPlanOnTheTarget", true, true, false, true},
                      Case{"DurableBackupJobsPlanElsewhere", true, true, false, false},
                      Case{"PlainOneJobPlanOnTheTarget", false, false, true, true},
                      Case{"PlainBackupOneJobPlanOnTheTarget", false, true, true, true},
                      Case{"PlainBackupJobsPlanElsewhere", false, true, false, false},
                      Case{"PlainOneJobPlanOnAJournaledTarget", false, false, true, true, true},
                      Case{"PlainBackupJobsPlanOnAJournaledTarget", false, true, false, true, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tandra::test
