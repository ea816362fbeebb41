#include "engine/fs/file_system.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/fs/temp_name.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_tree.h"
#include "tests/support/without_threads.h"

namespace tandra {
namespace {

using test::TempTree;

// Holds every open of a file in one folder until it has looked at the file:
// the mode a file has at the moment it is opened, before whoever opened it
// writes a byte. Needs CAP_SYS_ADMIN.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& folder) {
    fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    if (fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, folder.c_str()) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~OpenWatch() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Answers opens until `done` returns true and no event is waiting; gives
  // the modes at opening of the files whose names start with `prefix`.
  template <typename Done>
  std::vector<mode_t> ModesOfOpened(std::string_view prefix, Done done) {
    std::vector<mode_t> modes;
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      const int ready = poll(&p, 1, 20);
      if (ready <= 0) {
        if (done()) return modes;
        continue;
      }
      alignas(fanotify_event_metadata) char buf[4096];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return modes;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (event->fd < 0) continue;
        char link[64];
        char name[4096] = {};
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", event->fd);
        const ssize_t length = readlink(link, name, sizeof name - 1);
        const std::string path(name, length > 0 ? static_cast<size_t>(length) : 0);
        struct stat st {};
        if (fstat(event->fd, &st) == 0 && path.substr(path.rfind('/') + 1).starts_with(prefix)) {
          modes.push_back(st.st_mode & 07777);
        }
        fanotify_response answer{event->fd, FAN_ALLOW};
        if (write(fd_, &answer, sizeof answer) != sizeof answer) ADD_FAILURE() << std::strerror(errno);
        close(event->fd);
      }
    }
  }

 private:
  int fd_ = -1;
};

TEST(ReplaceFile, TheReplacementIsNeverMoreOpenThanTheFileItReplaces) {
  if (!test::RunningAsRoot()) GTEST_SKIP() << "watching every open of a file needs root (fanotify)";
  TempTree tree;
  tree.Add({{"plan/"}});
  const std::string folder = tree.Path("plan");
  struct Case {
    const char* name;
    mode_t old_mode;  // 0: no file there yet
    mode_t expected_final;
  };
  const mode_t mask = umask(022);
  for (const Case& c : {Case{"private.txt", 0600, 0600}, Case{"shared.txt", 0644, 0644},
                        Case{"new.txt", 0, 0644}}) {
    if (c.old_mode != 0) {
      tree.Add({{std::string("plan/") + c.name, "old"}});
      ASSERT_EQ(chmod(tree.Path(std::string("plan/") + c.name).c_str(), c.old_mode), 0);
    }
    // Opened before the watch starts, and nothing is opened in the folder by
    // this thread while it watches: this thread answers the watch.
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    FsStatus replaced = Ok();
    std::vector<mode_t> modes;
    {
      OpenWatch watch(folder);
      if (!watch.ok()) {
        close(dir);
        GTEST_SKIP() << "fanotify is not available here: " << std::strerror(errno);
      }
      std::atomic<bool> finished = false;
      std::thread writer([&] {
        replaced = ReplaceFileAt(dir, c.name, "secret", folder + "/" + c.name);
        finished = true;
      });
      modes = watch.ModesOfOpened(kTempPrefix, [&] { return finished.load(); });
      writer.join();
    }
    close(dir);
    ASSERT_TRUE(replaced) << c.name << ": " << replaced.error().Message();
    ASSERT_FALSE(modes.empty()) << c.name;
    // As made, before any data: the owner alone where a file is replaced,
    // and never more than the file keeps.
    for (const mode_t mode : modes) {
      EXPECT_EQ(mode & ~c.expected_final, 0u) << c.name << std::oct << " made as " << mode;
      if (c.old_mode != 0) {
        EXPECT_EQ(mode & 077, 0u) << c.name << std::oct << " made as " << mode;
      }
    }
    struct stat st {};
    ASSERT_EQ(stat((folder + "/" + c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected_final) << c.name;
    EXPECT_EQ(tree.Read(std::string("plan/") + c.name), "secret");
  }
  umask(mask);
}

// a.txt, b.txt and c.txt staged unflushed in the folder plan/ of a tree of
// its own, each holding its name and a line feed; all of it goes with it.
struct ThreeStaged {
  TempTree tree;
  int dir = -1;
  std::vector<int> fds;
  std::vector<std::string> paths, temps;

  ThreeStaged() {
    tree.Add({{"plan/"}});
    dir = open(tree.Path("plan").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(dir, 0);
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
      int fd = -1;
      const std::string path = tree.Path(std::string("plan/") + name);
      FsResult<std::string> temp = StageUnflushedAt(
          dir, name, [&](int out) { return WriteText(out, std::string(name) + "\n", path); }, path, -1, fd);
      EXPECT_TRUE(temp) << name;
      if (!temp) continue;
      EXPECT_GE(fd, 0);
      fds.push_back(fd);
      paths.push_back(path);
      temps.push_back(temp.value());
    }
  }
  ~ThreeStaged() {
    for (const int fd : fds) close(fd);
    for (const std::string& temp : temps) unlinkat(dir, temp.c_str(), 0);
    if (dir >= 0) close(dir);
  }
};

// Staged files flushed together: each staged file holds what was written
// and nothing is named yet; a flush that fails names its own file.
TEST(FlushFilesAtOnce, FlushesEveryFileAndNamesTheOneThatFailed) {
  ThreeStaged staged;
  ASSERT_EQ(staged.fds.size(), 3u);
  std::vector<int> fds = staged.fds;
  std::vector<std::string> paths = staged.paths;
  for (size_t i = 0; i < 3; ++i) {
    const std::string name = staged.paths[i].substr(staged.paths[i].rfind('/') + 1);
    EXPECT_FALSE(staged.tree.Exists("plan/" + name));
    EXPECT_EQ(staged.tree.Read("plan/" + staged.temps[i]), name + "\n");
  }
  EXPECT_TRUE(FlushFilesAtOnce(fds, paths));
  // A descriptor that cannot be flushed (a pipe) among them: its path, its errno.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  fds.insert(fds.begin() + 1, pipe_fds[0]);
  paths.insert(paths.begin() + 1, "the pipe");
  const FsStatus failed = FlushFilesAtOnce(fds, paths);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, EINVAL);
  EXPECT_EQ(failed.error().path, "the pipe");
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// Where no thread can be started (a limit on processes), the files are all
// flushed on the calling thread instead of the program ending.
TEST(FlushFilesAtOnce, FlushesOnTheCallersThreadWhereNoThreadCanBeStarted) {
  ThreeStaged staged;
  ASSERT_EQ(staged.fds.size(), 3u);
  const int status = test::RunWithoutThreads([&] { return FlushFilesAtOnce(staged.fds, staged.paths) ? 0 : 1; });
  if (status == test::kThreadsNotDenied) GTEST_SKIP() << "threads could not be denied to a child here";
  EXPECT_EQ(status, 0) << "above 128: a signal ended it";
}

// The lines of a file as they are, whatever blocks they fall across.
TEST(ReadLinesAt, GivesEveryLineAcrossItsBlocksAndStopsAtTheFirstFailure) {
  const std::string long_line(3 << 20, 'x');  // longer than a block
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"one without LF", "a", {"a"}},
      {"CR dropped once", "a\r\r\nb\r\n", {"a\r", "b"}},
      {"empty lines kept, no empty last piece", "\n\nc\n", {"", "", "c"}},
      {"a line longer than a block", "a\n" + long_line + "\nb", {"a", long_line, "b"}},
      {"CR LF across two blocks", std::string((1 << 20) - 1, 'y') + "\r\nz", {std::string((1 << 20) - 1, 'y'), "z"}},
      {"LF first in a block", std::string(1 << 20, 'y') + "\nz\n", {std::string(1 << 20, 'y'), "z"}},
  };
  for (const Case& c : cases) {
    TempTree tree;
    tree.Add({{"plan/list.txt", c.content}});
    const int dir = open(tree.Path("plan").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    std::vector<std::string> lines;
    const FsStatus read = ReadLinesAt(dir, "list.txt", tree.Path("plan/list.txt"), [&](std::string_view line) {
      lines.emplace_back(line);
      return Ok();
    });
    EXPECT_TRUE(read) << c.name;
    EXPECT_TRUE(lines == c.lines) << c.name << ": " << lines.size() << " lines";
    close(dir);
  }
  // Many lines over many blocks; the first failure of the caller ends it.
  std::string many;
  for (int i = 0; i < 300'000; ++i) many += "folder/file " + std::to_string(i) + "\n";
  TempTree tree;
  tree.Add({{"plan/list.txt", many}});
  const int dir = open(tree.Path("plan").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  int count = 0;
  bool in_order = true;
  ASSERT_TRUE(ReadLinesAt(dir, "list.txt", "list.txt", [&](std::string_view line) {
    in_order = in_order && line == "folder/file " + std::to_string(count);
    ++count;
    return Ok();
  }));
  EXPECT_EQ(count, 300'000);
  EXPECT_TRUE(in_order);
  count = 0;
  const FsStatus stopped = ReadLinesAt(dir, "list.txt", "list.txt", [&](std::string_view) {
    return ++count == 7 ? FsStatus(FsError{EINVAL, "list.txt", "bad line"}) : Ok();
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(count, 7);
  EXPECT_EQ(stopped.error().code, EINVAL);
  // Never through a link; a missing file says so.
  ASSERT_EQ(symlinkat("list.txt", dir, "linked.txt"), 0);
  const FsStatus linked = ReadLinesAt(dir, "linked.txt", "linked.txt", [](std::string_view) { return Ok(); });
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code, EINVAL);
  const FsStatus missing = ReadLinesAt(dir, "none.txt", "none.txt", [](std::string_view) { return Ok(); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  close(dir);
}

}  // namespace
}  // namespace tandra
