// The real window on a real X display with a window manager (Xvfb and
// openbox), read as a user sees it: the titles of its boxes through
// _NET_WM_NAME, their default buttons through Enter, its placement through
// the frame's geometry, and screenshots saved for the eye (in
// TANDRA_SHOT_DIR, else x11-shots/ in the build folder). Skipped with the
// reason when a tool is missing.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QUrl>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/gb18030.h"
#include "config/morvex_config.h"
#include "config/named_settings.h"
#include "contrast.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_hooks.h"
#include "x_session.h"

namespace tandra::test {
namespace {

constexpr const char* kClass = "Tandra";
constexpr const char* kMainTitle = "Tandra 1.3";
const std::string kGbkName = "\xBC\xC6\xBB\xAE.txt";  // 计划.txt in GBK

// Where the controls lie in the client area: the settings page is laid out
// from the top left, so these hold at any window size.
struct Spot {
  int x, y;
};
constexpr Spot kStayOnTop{170, 287};
constexpr Spot kSaveSetting{306, 369};
constexpr Spot kDeleteSetting{330, 369};
constexpr Spot kSourceField{300, 79};
constexpr Spot kFirstPane{300, 200};

std::string ShotDir() {
  const char* dir = std::getenv("TANDRA_SHOT_DIR");
  const std::string path = dir != nullptr && *dir != 0 ? dir : TANDRA_X11_SHOT_DIR;
  mkdir(path.c_str(), 0755);
  return path;
}

// An INI file as the program writes it: GB18030 with CR LF.
std::string IniBytes(const std::string& utf8) {
  std::string crlf;
  for (const char c : utf8) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return config::Utf8ToGb18030(crlf);
}

std::string Placement(int top, int left, int width, int height, int state) {
  return "[_FmTandra]\ntop=" + std::to_string(top) + "\nleft=" + std::to_string(left) +
         "\nwidth=" + std::to_string(width) + "\nheight=" + std::to_string(height) +
         "\nwindowstate=" + std::to_string(state) + "\n";
}

// The window program, run from a folder of its own (its INI and log file
// beside it, as an unpacked program keeps them), or from a folder that is
// not the user's own, as an installed one (its INI in the XDG folder).
class Program {
 public:
  enum Copy { Unpacked, Installed };
  TempTree dir;

  explicit Program(Copy copy = Unpacked) {
    dir.Add({{"home/"}, {"work/"}});
    if (copy == Unpacked) {
      binary_ = dir.CopyExecutable(TANDRA_WINDOW_PATH, "tandra");
      ini_ = "tandra.ini";
    } else {
      dir.Add({{"system/bin/"}});
      binary_ = dir.CopyExecutable(TANDRA_WINDOW_PATH, "system/bin/tandra");
      // Without its owner's write bit the folder is no one's own, root's neither.
      chmod(dir.Path("system/bin").c_str(), 0555);
      ini_ = "home/config/tandra/tandra.ini";
    }
  }
  std::string Ini() const { return dir.Path(ini_); }
  void WriteIni(const std::string& utf8) { dir.Add({{ini_, IniBytes(utf8)}}); }
  std::string Read(const std::string& section, const std::string& key) const {
    return config::TMorvexConfig(Ini(), nullptr).ReadString(section, key, "(missing)");
  }

  // Starts it in `folder` (the program's own by default) with `env` added;
  // with `hold_at`, held there by the window's test seam until Release().
  void Start(std::vector<std::string> env = {}, const std::string& folder = "", const std::string& hold_at = "") {
    env.insert(env.begin(), {"LANG=C.UTF-8", "LC_ALL=", "LANGUAGE=", "HOME=" + dir.Path("home"),
                             "XDG_CONFIG_HOME=" + dir.Path("home/config"), "XDG_RUNTIME_DIR=",
                             "QT_QPA_PLATFORM=xcb", "QT_SCALE_FACTOR=", "QT_SCREEN_SCALE_FACTORS=",
                             // Leaks are the offscreen tests' business; here the X libraries' own would count.
                             "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"});
    const std::string in = folder.empty() ? dir.root() : folder;
    if (hold_at.empty()) {
      process_ = std::make_unique<Background>(std::vector<std::string>{binary_}, env, in, dir.Path("output.txt"));
    } else {
      process_ = std::make_unique<Background>(std::vector<std::string>{binary_}, env, in, dir.Path("output.txt"),
                                              hold_at);
    }
  }
  bool WaitUntilHeld() { return process_->WaitUntilHeld(); }
  void Release() { process_->Release(); }
  int Wait() { return process_->Wait(); }
  // Alt+F4 to the main window; true when the program then ended normally.
  bool Close(const XSession& x, const XWindow& main) {
    x.Keys(main.id, "alt+F4");
    return process_->Wait() == 0;
  }
  bool Running() { return process_ && process_->Running(); }
  pid_t pid() const { return process_->pid(); }
  std::string Output() const {
    std::ifstream in(dir.Path("output.txt"));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string binary_;
  std::string ini_;  // relative to dir
  std::unique_ptr<Background> process_;
};

class WindowOnX11 : public ::testing::Test {
 protected:
  static inline std::vector<std::string> missing_;
  static inline std::unique_ptr<XSession> x_;
  static inline std::unique_ptr<QGuiApplication> qt_;

  static void SetUpTestSuite() {
    missing_ = XSession::MissingTools();
    if (!missing_.empty()) return;
    x_ = std::make_unique<XSession>(1920, 1080);
    // This process reads the screen through Qt for the screenshots.
    static int argc = 3;
    static char arg0[] = "window_x11_tests", arg1[] = "-platform", arg2[] = "xcb";
    static char* argv[] = {arg0, arg1, arg2, nullptr};
    qt_ = std::make_unique<QGuiApplication>(argc, argv);
  }
  static void TearDownTestSuite() {
    qt_.reset();
    x_.reset();
  }
  void SetUp() override {
    if (!missing_.empty()) {
      std::string list;
      for (const std::string& tool : missing_) list += " " + tool;
      GTEST_SKIP() << "needs" << list << " (scripts/install-deps.sh --tests installs them)";
    }
  }

  const XSession& X() const { return *x_; }
  XWindow Main() const { return X().WaitForWindow(kClass, kMainTitle); }
  // Waits for a box of that title, saves its picture, answers it with `keys`.
  void Answer(const std::string& title, const std::string& keys, const std::string& shot = "") {
    const XWindow box = X().WaitForWindow(kClass, title);
    if (!shot.empty()) X().ShootWindow(ShotDir() + "/" + shot, box);
    X().Keys(box.id, keys);
    X().WaitGone(box.id);
  }
  // Answers the Sync's question with Yes and holds the program still
  // (SIGSTOP) at a block that its copy of `big_file` reads or writes (seen
  // through inotify) once the running layout shows the banner and the status
  // line (and, with `after_bytes`, once that much of the copy is in the
  // target); there it saves the picture `shot` and measures the banner's
  // colours, then lets the program go on. False when the run ended first.
  bool HoldAtTheBanner(const Program& app, const XWindow& main, const std::string& big_file,
                       const std::string& target_dir, const std::string& shot, tandra::test::InkOnPaper& banner,
                       std::uintmax_t after_bytes = 0) {
    const XWindow question = X().WaitForWindow(kClass, "确认");
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0) return false;
    inotify_add_watch(watch, big_file.c_str(), IN_ACCESS | IN_OPEN);
    inotify_add_watch(watch, target_dir.c_str(), IN_CREATE | IN_MODIFY);
    X().Keys(question.id, "Return");  // Yes: the Sync starts
    bool caught = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!caught && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{watch, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      kill(app.pid(), SIGSTOP);
      char events[4096];
      while (read(watch, events, sizeof events) > 0) {
      }
      // The running layout shows the banner and the status line where the toolbar was.
      banner = tandra::test::TextColours(X().Grab(main.x + 6, main.y + 5, 240, 15));
      const auto status = tandra::test::TextColours(X().Grab(main.x + 6, main.y + 22, 240, 15));
      caught = banner.ink_pixels > 20 && status.ink_pixels > 20 && X().Window(main.id).height < 120 &&
               BytesIn(target_dir) >= after_bytes;
      if (caught) X().ShootWindow(ShotDir() + "/" + shot, X().Window(main.id));
      kill(app.pid(), SIGCONT);
    }
    close(watch);
    return caught;
  }
  static std::uintmax_t BytesIn(const std::string& folder) {
    std::uintmax_t bytes = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
      if (entry.is_regular_file(error)) bytes += entry.file_size(error);
    }
    return bytes;
  }
  // A file of `mb` megabytes of data (no holes, which the copy passes over):
  // the Sync copies it block by block, in its running layout.
  static void WriteLargeFile(const std::string& path, int mb) {
    std::ofstream big(path);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < mb; ++i) big << block;
  }
  // A setting "默认" with these folders, chosen at the start.
  static std::string DefaultSetting(const std::string& source, const std::string& target) {
    return "[setting-默认]\nsource=" + source + "\ntarget=" + target + "\n[system]\nsetting=默认\n";
  }
};

TEST_F(WindowOnX11, BoxesCarryTheirOwnTitlesAndEnterAnswersYes) {
  Program app;
  app.Start();
  // The INI file is missing: the error box comes before the window.
  Answer("错误", "Return", "missing-ini.png");
  const XWindow main = Main();
  EXPECT_EQ(X().Property(main.id, "WM_CLASS"), "WM_CLASS(STRING) = \"tandra\", \"Tandra\"\n");
  std::ifstream desktop(TANDRA_DESKTOP_FILE);
  const std::string entry((std::istreambuf_iterator<char>(desktop)), std::istreambuf_iterator<char>());
  EXPECT_NE(entry.find("\nStartupWMClass=Tandra\n"), std::string::npos);

  // The folder chooser (Alt+Down in a folder field): Qt's own title, in
  // Chinese although the locale is C, and nothing appended.
  X().Click(main.id, kSourceField.x, kSourceField.y);
  X().Keys(main.id, "alt+Down");
  XWindow chooser;
  XSession::WaitUntil(
      [&] {
        for (const XWindow& w : X().Windows(kClass)) {
          if (w.id != main.id) chooser = w;
        }
        return chooser.id != 0;
      },
      "the folder chooser");
  X().ShootWindow(ShotDir() + "/folder-chooser.png", chooser);
  EXPECT_EQ(chooser.title.find("Tandra"), std::string::npos) << chooser.title;
  EXPECT_GE(static_cast<unsigned char>(chooser.title.at(0)), 0x80) << chooser.title;  // a Chinese title
  X().Keys(chooser.id, "Escape");
  X().WaitGone(chooser.id);

  // Save under a name: the input dialog's caption; Enter in the name saves.
  X().Click(main.id, kSaveSetting.x, kSaveSetting.y);
  const XWindow input = X().WaitForWindow(kClass, "保存设置");
  X().ShootWindow(ShotDir() + "/input.png", input);
  X().Keys(input.id, "ctrl+a s i t e Return");
  X().WaitGone(input.id);
  EXPECT_EQ(app.Read("setting-site", "source"), "");
  // The same name again, with another source folder: the overwrite question, Enter is Yes.
  X().Click(main.id, kSourceField.x, kSourceField.y);
  X().Keys(main.id, "slash t m p");
  X().Click(main.id, kSaveSetting.x, kSaveSetting.y);
  X().Keys(X().WaitForWindow(kClass, "保存设置").id, "Return");
  Answer("确认", "Return", "overwrite.png");
  EXPECT_EQ(app.Read("setting-site", "source"), "/tmp");
  // Delete it: Enter is Yes again.
  X().Click(main.id, kDeleteSetting.x, kDeleteSetting.y);
  Answer("确认", "Return");
  EXPECT_EQ(app.Read("setting-site", "source"), "(missing)");
  EXPECT_TRUE(app.Close(X(), main)) << app.Output();
}

TEST_F(WindowOnX11, AnInstalledProgramMakesItsMissingIniAnUnpackedOneSaysItIsMissing) {
  for (const Program::Copy copy : {Program::Installed, Program::Unpacked}) {
    const bool installed = copy == Program::Installed;
    SCOPED_TRACE(installed ? "installed" : "unpacked");
    Program app(copy);
    app.Start();
    // The box would come before the main window, which waits for its answer.
    if (!installed) Answer("错误", "Return");
    const XWindow main = Main();
    EXPECT_EQ(X().Windows(kClass).size(), 1u);
    // The installed program's first INI is there as soon as it started: the
    // setting "默认" with the defaults, and nothing beside the program.
    EXPECT_EQ(app.dir.Exists("home/config/tandra/tandra.ini"), installed);
    if (installed) {
      EXPECT_EQ(config::ListSettings(config::TMorvexConfig(app.Ini(), nullptr)), std::vector<std::string>{"默认"});
      EXPECT_EQ(app.Read("setting-默认", "UpdateReadOnly"), "True");
      EXPECT_EQ(app.Read("setting-默认", "source"), "");
    }
    ASSERT_TRUE(app.Close(X(), main)) << app.Output();
    EXPECT_EQ(app.Output().find("tandra:"), std::string::npos) << app.Output();
    // At the close each keeps its settings where it found its INI.
    EXPECT_EQ(app.Read("system", "setting"), "默认");
    EXPECT_EQ(app.Read("_FmTandra", "width"), "600");
    EXPECT_EQ(app.dir.Exists("tandra.ini"), !installed);
    EXPECT_FALSE(app.dir.Exists("system/bin/tandra.ini"));
    EXPECT_EQ(app.dir.Exists("home/config/tandra/tandra.ini"), installed);
  }
}

TEST_F(WindowOnX11, SyncFromTheWindowKeepsANameThatIsNotUtf8) {
  Program app;
  app.dir.Add({{"src/" + kGbkName, "gbk"}, {"src/a.txt", "a"}, {"dst/"}});
  app.WriteIni(DefaultSetting(app.dir.Path("src"), app.dir.Path("dst")) + Placement(40, 40, 600, 400, 0));
  app.Start();
  const XWindow main = Main();
  X().Keys(main.id, "F5");
  Answer("Tandra", "Return");  // 检查完成!
  // The user adds a line to the list of new files before the Sync.
  X().Click(main.id, kFirstPane.x, kFirstPane.y);
  X().Keys(main.id, "ctrl+End Return n o n e period t x t");
  X().ShootWindow(ShotDir() + "/non-utf8-name.png", X().Window(main.id));
  X().Keys(main.id, "F6");
  Answer("确认", "Return");  // 是否确认要进行更新? — Yes is the default
  Answer("Tandra", "Return");  // 同步完成!
  EXPECT_EQ(app.dir.Read("dst/" + kGbkName), "gbk");
  EXPECT_EQ(app.dir.Read("dst/a.txt"), "a");
  ASSERT_TRUE(app.Close(X(), main)) << app.Output();
  // The log file is GB18030: the name is in it byte for byte.
  const std::string log = app.dir.Read("tandra.log");
  const std::string dst = app.dir.Path("dst/");
  EXPECT_NE(log.find(config::Utf8ToGb18030("----  新建 ") + dst + kGbkName + "\r\n"), std::string::npos)
      << config::Gb18030ToUtf8(log);
  EXPECT_NE(log.find(config::Utf8ToGb18030("失败  新建 ") + dst + "none.txt"), std::string::npos);
  EXPECT_EQ(log.find("\xEF\xBF\xBD"), std::string::npos);
}

TEST_F(WindowOnX11, PlacementComesBackAsTheUserLeftIt) {
  enum Action { Nothing, CheckRun, StayOnTopTwice };
  const struct Case {
    const char* name;
    std::optional<std::string> placement;  // nothing: no INI file at all
    Action action;
    int frame_x, frame_y, width, height;  // as shown; -1: maximised
    const char* stored;                   // top,left,width,height,windowstate after the close
  } cases[] = {
      {"first start", std::nullopt, Nothing, 0, 0, 600, 400, "0,0,600,400,0"},
      {"stored at 0,0", Placement(0, 0, 640, 480, 0), Nothing, 0, 0, 640, 480, "0,0,640,480,0"},
      {"stored elsewhere", Placement(100, 200, 640, 480, 0), Nothing, 200, 100, 640, 480, "100,200,640,480,0"},
      {"top above the screen", Placement(-40, 300, 640, 480, 0), Nothing, 300, 0, 640, 480, "0,300,640,480,0"},
      {"bottom below the screen", Placement(900, 300, 640, 480, 0), Nothing, 300, 0, 640, 480, "0,300,640,480,0"},
      {"low window", Placement(100, 200, 600, 150, 0), Nothing, 200, 100, 600, 150, "100,200,600,150,0"},
      {"maximised through a run", Placement(100, 200, 640, 480, 2), CheckRun, -1, -1, -1, -1, nullptr},
      {"stay on top toggled", Placement(100, 200, 640, 480, 0), StayOnTopTwice, 200, 100, 640, 480,
       "100,200,640,480,0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program app;
    app.dir.Add({{"src/a.txt", "a"}, {"dst/"}});
    if (c.placement) app.WriteIni(DefaultSetting(app.dir.Path("src"), app.dir.Path("dst")) + *c.placement);
    app.Start();
    if (!c.placement) Answer("错误", "Return");
    XWindow main = Main();
    const auto maximised = [&](const XWindow& w) {
      return w.Has("_NET_WM_STATE_MAXIMIZED_VERT") && w.Has("_NET_WM_STATE_MAXIMIZED_HORZ");
    };
    if (c.frame_x < 0) {
      XSession::WaitUntil([&] { return maximised(X().Window(main.id)); }, "the maximised window");
      X().ShootWindow(ShotDir() + "/maximised.png", X().Window(main.id));  // the groups stay compact
    } else {
      XWindow w;
      const auto placed = [&] {
        w = X().Window(main.id);
        return w.FrameX() == c.frame_x && w.FrameY() == c.frame_y && w.width == c.width && w.height == c.height;
      };
      try {
        XSession::WaitUntil(placed, "the window's placement", std::chrono::seconds(5));
      } catch (const std::runtime_error&) {
        ADD_FAILURE() << "frame at " << w.FrameX() << "," << w.FrameY() << ", " << w.width << "x" << w.height;
      }
    }
    if (c.action == CheckRun) {
      X().Keys(main.id, "F5");
      const XWindow box = X().WaitForWindow(kClass, "Tandra");
      EXPECT_TRUE(maximised(X().Window(main.id)));  // after the running layout
      X().Keys(box.id, "Return");
      X().WaitGone(box.id);
      EXPECT_TRUE(maximised(X().Window(main.id)));
    } else if (c.action == StayOnTopTwice) {
      X().Click(main.id, kStayOnTop.x, kStayOnTop.y);
      XSession::WaitUntil([&] { return X().Window(main.id).Has("_NET_WM_STATE_ABOVE"); }, "stay on top");
      X().Click(main.id, kStayOnTop.x, kStayOnTop.y);
      XSession::WaitUntil([&] { return !X().Window(main.id).Has("_NET_WM_STATE_ABOVE"); }, "not on top");
      main = X().Window(main.id);
      EXPECT_EQ(main.FrameX(), c.frame_x);
      EXPECT_EQ(main.FrameY(), c.frame_y);
    }
    ASSERT_TRUE(app.Close(X(), main)) << app.Output();
    const auto key = [&](const char* k) { return app.Read("_FmTandra", k); };
    if (c.stored != nullptr) {
      EXPECT_EQ(key("top") + "," + key("left") + "," + key("width") + "," + key("height") + "," + key("windowstate"),
                c.stored);
    } else {
      EXPECT_EQ(key("windowstate"), "2");
    }
  }
}

TEST_F(WindowOnX11, F1OpensTheManualWithItsViewerOrSaysThatNothingCan) {
  const struct Case {
    const char* name;
    bool viewer;            // the desktop has a program for CHM files
    bool html_beside;       // the HTML manual lies beside the CHM file
    const char* opened;     // what the desktop is handed; nullptr: an error box
  } cases[] = {
      {"with a viewer: the CHM file", true, true, "work/Tandra使用说明.chm"},
      {"without a viewer: the HTML manual beside it", false, true, "work/index.html"},
      {"without a viewer or an HTML manual: the error box", false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program app;
    app.WriteIni(Placement(40, 40, 600, 400, 0));
    // The desktop's launcher stands in for xdg-open: it notes what it was given.
    app.dir.Add({{"work/Tandra使用说明.chm", "ITSF"},
                 {"bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/opened\"\n"},
                 {"data/applications/"},
                 {"system/mime", "/usr/share/mime", std::nullopt, true}});
    chmod(app.dir.Path("bin/xdg-open").c_str(), 0755);
    if (c.viewer) {
      app.dir.Add({{"data/applications/viewer.desktop",
                    "[Desktop Entry]\nType=Application\nName=Viewer\nExec=viewer %f\n"
                    "MimeType=application/vnd.ms-htmlhelp;application/x-chm;\n"}});
    }
    if (c.html_beside) app.dir.Add({{"work/index.html", "<!DOCTYPE html>"}});
    const char* path = std::getenv("PATH");
    app.Start({"PATH=" + app.dir.Path("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
               "XDG_DATA_HOME=" + app.dir.Path("data"),
               // The system's MIME types, but none of its programs.
               "XDG_DATA_DIRS=" + app.dir.Path("system"), "XDG_CURRENT_DESKTOP=", "DESKTOP_SESSION="},
              app.dir.Path("work"));
    const XWindow main = Main();
    X().Keys(main.id, "F1");
    if (c.opened != nullptr) {
      // The launcher's line written whole: the file is there before its text.
      XSession::WaitUntil(
          [&] { return app.dir.Exists("bin/opened") && app.dir.Read("bin/opened").find('\n') != std::string::npos; },
          "the manual handed to the desktop");
      const std::string opened = app.dir.Read("bin/opened");
      EXPECT_EQ(QUrl::fromEncoded(QByteArray::fromStdString(opened.substr(0, opened.find('\n'))))
                    .toLocalFile()
                    .toStdString(),
                app.dir.Path(c.opened));
    } else {
      Answer("错误", "Return", "manual-error.png");
      EXPECT_FALSE(app.dir.Exists("bin/opened"));
    }
    ASSERT_TRUE(app.Close(X(), main)) << app.Output();
  }
}

// The keyboard alone: each case starts the program with the setting "默认"
// (source "/kept", target "/target"), presses its keys and closes; the close
// keeps the fields under "默认", so the INI file tells what they held.
TEST_F(WindowOnX11, TheKeyboardReachesEveryFieldAndAltLettersTypeNothing) {
  const struct Case {
    const char* name;
    std::function<void(const XSession&, const XWindow&)> keys;
    const char* source;
    const char* target;
  } cases[] = {
      {"the source field has the focus at start",
       [](const XSession& x, const XWindow& main) {
         x.Keys(main.id, "ctrl+a");
         x.Type(main.id, "/typed");
       },
       "/typed", "/target"},
      {"Alt+O, then Tab past the delete button comes round to the source field",
       [](const XSession& x, const XWindow& main) {
         x.Keys(main.id, "alt+o Tab Tab Tab");
         x.Type(main.id, "/wrapped");  // over the text that Tab selected
       },
       "/wrapped", "/target"},
      {"Alt+letters type nothing into a field",
       [](const XSession& x, const XWindow& main) {
         x.Keys(main.id, "End alt+x alt+q alt+shift+s alt+o alt+z alt+t End alt+s alt+o alt+k");
       },
       "/kept", "/target"},
      {"Alt+T reaches the target field",
       [](const XSession& x, const XWindow& main) {
         x.Keys(main.id, "alt+t End");
         x.Type(main.id, "/more");
       },
       "/kept", "/target/more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program app;
    app.WriteIni(DefaultSetting("/kept", "/target") + Placement(40, 40, 600, 440, 0));
    app.Start();
    const XWindow main = Main();
    c.keys(X(), main);
    ASSERT_TRUE(app.Close(X(), main)) << app.Output();
    EXPECT_EQ(app.Read("setting-默认", "source"), c.source);
    EXPECT_EQ(app.Read("setting-默认", "target"), c.target);
  }
  // Alt+O, Tab to the save button, Space presses it; Enter in the name saves.
  Program app;
  app.WriteIni(DefaultSetting("/kept", "/target") + Placement(40, 40, 600, 440, 0));
  app.Start();
  const XWindow main = Main();
  X().Keys(main.id, "alt+o Tab space");
  const XWindow input = X().WaitForWindow(kClass, "保存设置");
  X().Keys(input.id, "alt+x");  // types nothing into the name either
  X().Type(input.id, "site");
  X().Keys(input.id, "Return");
  X().WaitGone(input.id);
  ASSERT_TRUE(app.Close(X(), main)) << app.Output();
  EXPECT_EQ(app.Read("setting-site", "source"), "/kept");
  EXPECT_EQ(app.Read("system", "setting"), "site");
}

// On the results page: a list selected whole survives Alt+S, Alt+T, Alt+O
// and other Alt+letters (each of which used to replace it by its letter),
// Tab leaves a pane without a tab character, and F2/F3 switch the pages.
TEST_F(WindowOnX11, KeysOnTheResultsPageLeaveTheListsAsTheyAre) {
  Program app;
  app.dir.Add({{"src/a.txt", "a"}, {"src/b.txt", "b"}, {"dst/"}});
  app.WriteIni(DefaultSetting(app.dir.Path("src"), app.dir.Path("dst")) + Placement(40, 40, 600, 440, 0));
  app.Start();
  const XWindow main = Main();
  X().Keys(main.id, "F5");
  Answer("Tandra", "Return");  // 检查完成!
  // The focus is in the list of new entries.
  X().Keys(main.id, "ctrl+a alt+s F3 ctrl+a alt+t F3 ctrl+a alt+o F3 ctrl+a alt+x alt+shift+t F2 F3");
  X().Keys(main.id, "ctrl+a Tab");
  X().Type(main.id, "zz");
  // Back into the list, on to the run log (Ctrl+Tab, three lists on), a note, Tab.
  X().Keys(main.id, "shift+Tab ctrl+Tab ctrl+Tab ctrl+Tab ctrl+End");
  X().Type(main.id, "note");
  X().Keys(main.id, "Tab");
  X().Type(main.id, "zz");
  X().ShootWindow(ShotDir() + "/keys-results.png", X().Window(main.id));
  X().Keys(main.id, "F6");
  Answer("确认", "Return");
  Answer("Tandra", "Return");  // 同步完成!
  ASSERT_TRUE(app.Close(X(), main)) << app.Output();
  for (const char* name : {"a.txt", "b.txt"}) {
    EXPECT_TRUE(app.dir.Exists(std::string("dst/") + name)) << name;
  }
  const std::string log = config::Gb18030ToUtf8(app.dir.Read("tandra.log"));
  const std::string dst = app.dir.Path("dst/");
  EXPECT_NE(log.find("----  新建 " + dst + "a.txt\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("----  新建 " + dst + "b.txt\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("失败"), std::string::npos) << log;
  EXPECT_NE(log.find("\r\nnote\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find('\t'), std::string::npos) << log;
  EXPECT_EQ(log.find("zz"), std::string::npos) << log;
  EXPECT_EQ(app.Read("setting-默认", "source"), app.dir.Path("src"));
  EXPECT_EQ(app.Read("setting-默认", "target"), app.dir.Path("dst"));
}

// A dark scheme as the KDE desktop gives it to Qt (its colour file in the
// user's configuration folder), with light tooltips, as many dark schemes
// keep them.
constexpr const char* kDarkScheme =
    "[Colors:Window]\nBackgroundNormal=49,54,59\nForegroundNormal=239,240,241\n"
    "[Colors:View]\nBackgroundNormal=35,38,41\nForegroundNormal=239,240,241\n"
    "[Colors:Button]\nBackgroundNormal=49,54,59\nForegroundNormal=239,240,241\n"
    "[Colors:Selection]\nBackgroundNormal=61,174,233\nForegroundNormal=252,252,252\n"
    "[Colors:Tooltip]\nBackgroundNormal=255,255,220\nForegroundNormal=35,38,41\n";

// The window in the light theme and in a dark one, photographed (settings
// page, name dialog, running banner) and measured: the prompt of the name
// dialog and the banner keep a contrast of at least 4.5 to their background.
TEST_F(WindowOnX11, TextsStayReadableInALightAndADarkTheme) {
  for (const bool dark : {false, true}) {
    const std::string theme = dark ? "dark" : "light";
    SCOPED_TRACE(theme);
    Program app;
    app.dir.Add({{"src/a.txt", "a"}, {"src/b.txt", "b"}, {"dst/"}});
    app.WriteIni(DefaultSetting(app.dir.Path("src"), app.dir.Path("dst")) + Placement(40, 40, 600, 440, 0));
    std::vector<std::string> env;
    if (dark) {
      app.dir.Add({{"home/config/kdeglobals", kDarkScheme}});
      env = {"XDG_CURRENT_DESKTOP=KDE", "KDE_SESSION_VERSION=5", "KDE_FULL_SESSION=true"};
    }
    // Held by the window's test seam at its second entry, the Sync shows
    // its banner for as long as it is looked at (a build without the seam
    // is not held, and its banner not measured).
    app.Start(env, "", TANDRA_TEST_HOOKS ? "entry-2" : "");
    const XWindow main = Main();
    X().ShootWindow(ShotDir() + "/settings-" + theme + ".png", X().Window(main.id));
    const QColor window_paper = tandra::test::TextColours(X().Grab(main.x + 8, main.y + 60, 300, 200)).paper;
    EXPECT_EQ(window_paper.lightness() < 100, dark) << window_paper.name().toStdString();  // the theme took

    // The name dialog, from the keyboard: its prompt on the info area.
    X().Keys(main.id, "alt+o Tab space");
    const XWindow input = X().WaitForWindow(kClass, "保存设置");
    X().ShootWindow(ShotDir() + "/input-" + theme + ".png", input);
    const auto prompt = tandra::test::TextColours(X().Grab(input.x + 12, input.y + 12, 300, 30));
    EXPECT_GT(prompt.ink_pixels, 20);
    EXPECT_GE(prompt.ratio, 4.5) << prompt.ink.name().toStdString() << " on " << prompt.paper.name().toStdString();
    X().Keys(input.id, "Escape");
    X().WaitGone(input.id);

    // The banner of the running layout.
    X().Keys(main.id, "F5");
    Answer("Tandra", "Return");
    X().Keys(main.id, "F6");
    Answer("确认", "Return");
    if (TANDRA_TEST_HOOKS) {
      ASSERT_TRUE(app.WaitUntilHeld());
      const XWindow running = X().Window(main.id);
      const auto banner = tandra::test::TextColours(X().Grab(running.x + 6, running.y + 5, 240, 15));
      X().ShootWindow(ShotDir() + "/running-" + theme + ".png", running);
      app.Release();
      EXPECT_GT(banner.ink_pixels, 20) << "the running banner";
      EXPECT_GE(banner.ratio, 4.5) << banner.ink.name().toStdString() << " on " << banner.paper.name().toStdString();
    }
    Answer("Tandra", "Return");  // 同步完成!
    EXPECT_EQ(app.dir.Read("dst/a.txt"), "a");
    ASSERT_TRUE(app.Close(X(), main)) << app.Output();
  }
}

// Twenty files and one job: the Sync works on one entry after the other, so
// that a hold at the sixth leaves five done.
std::string TwentyFiles(Program& app, const std::string& extra_keys = "") {
  std::vector<Node> nodes{{"dst/"}};
  for (int i = 0; i < 20; ++i) nodes.push_back({"src/" + std::to_string(10 + i) + ".txt", "x"});
  app.dir.Add(nodes);
  return "[setting-默认]\nsource=" + app.dir.Path("src") + "\ntarget=" + app.dir.Path("dst") + "\nJobs=1\n" + extra_keys +
         "[system]\nsetting=默认\n" + Placement(40, 40, 600, 440, 0);
}

// The stop button, at the right of the running panel beside the banner.
Spot StopButton(const XWindow& running) { return {running.width - 34, 22}; }

std::string LogOf(const Program& app) { return config::Gb18030ToUtf8(app.dir.Read("tandra.log")); }

// The mouse alone stops a Sync: the button beside the banner, while the
// sixth entry waits; the run ends with the five before it, and its log
// lines say so.
TEST_F(WindowOnX11, TheStopButtonStopsASync) {
  TANDRA_SKIP_WITHOUT_TEST_HOOKS();  // the run is held at an entry by the window's test seam
  Program app;
  app.WriteIni(TwentyFiles(app));
  app.Start({}, "", "entry-6");
  const XWindow main = Main();
  X().Keys(main.id, "F5");
  Answer("Tandra", "Return");  // 检查完成!
  X().Keys(main.id, "F6");
  Answer("确认", "Return");
  ASSERT_TRUE(app.WaitUntilHeld());
  const XWindow running = X().Window(main.id);
  const QImage banner = X().Grab(running.x + 6, running.y + 5, 200, 15);
  X().ShootWindow(ShotDir() + "/stop-button.png", running);
  X().Click(main.id, StopButton(running).x, StopButton(running).y);
  // The banner says "取消中......" once the click is taken.
  XSession::WaitUntil([&] { return X().Grab(running.x + 6, running.y + 5, 200, 15) != banner; }, "the banner's new text");
  app.Release();
  XSession::WaitUntil([&] { return X().Window(main.id).height > 200; }, "the normal layout back");
  EXPECT_EQ(X().Windows(kClass).size(), 1u);  // no box: the run was stopped
  ASSERT_TRUE(app.Close(X(), main)) << app.Output();
  EXPECT_EQ(app.dir.List("dst").size(), 5u);
  const std::string log = LogOf(app);
  EXPECT_NE(log.find("\r\n■ 已停止 完成:5/20 失败:0\r\n\r\n"), std::string::npos) << log;
}

// Closing during a Sync asks: No lets it go on to its end, Yes stops it and
// the program ends once the run has cleaned up.
TEST_F(WindowOnX11, ClosingDuringASyncAsksFirst) {
  TANDRA_SKIP_WITHOUT_TEST_HOOKS();  // the run is held at an entry by the window's test seam
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes ? "Yes" : "No");
    Program app;
    app.WriteIni(TwentyFiles(app));
    app.Start({}, "", "entry-6");
    const XWindow main = Main();
    X().Keys(main.id, "F5");
    Answer("Tandra", "Return");
    X().Keys(main.id, "F6");
    Answer("确认", "Return");
    ASSERT_TRUE(app.WaitUntilHeld());
    X().Keys(main.id, "alt+F4");
    const XWindow question = X().WaitForWindow(kClass, "确认");
    X().ShootWindow(ShotDir() + "/close-question.png", question);
    X().Keys(question.id, yes ? "Return" : "Escape");  // Yes is the default button; Esc is No
    X().WaitGone(question.id);
    app.Release();
    if (!yes) {
      Answer("Tandra", "Return");  // 同步完成!
      EXPECT_EQ(app.dir.List("dst").size(), 20u);
      ASSERT_TRUE(app.Close(X(), main)) << app.Output();  // idle now: no question
      EXPECT_EQ(LogOf(app).find("■ 已停止"), std::string::npos);
      continue;
    }
    EXPECT_EQ(app.Wait(), 0) << app.Output();
    EXPECT_EQ(app.dir.List("dst").size(), 5u);
    EXPECT_NE(LogOf(app).find("\r\n■ 已停止 完成:5/20 失败:0\r\n"), std::string::npos) << LogOf(app);
    EXPECT_EQ(app.Read("setting-默认", "source"), app.dir.Path("src"));
  }
}

// SIGTERM (a logout) and SIGHUP close the window as its close box does: the
// log and the INI file are written, and the program ends normally, also
// during a run (which stops first) and while a box waits for its answer.
TEST_F(WindowOnX11, SigtermAndSighupCloseTheWindowAsItsCloseDoes) {
  TANDRA_SKIP_WITHOUT_TEST_HOOKS();  // the run is held at an entry by the window's test seam
  enum When { Idle, Running, BoxOpen };
  const struct Case {
    const char* name;
    int signo;
    When when;
  } cases[] = {
      {"SIGTERM, idle", SIGTERM, Idle},
      {"SIGHUP, idle", SIGHUP, Idle},
      {"SIGTERM during a Sync", SIGTERM, Running},
      {"SIGTERM while the Sync's question waits", SIGTERM, BoxOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program app;
    app.WriteIni(TwentyFiles(app));
    app.Start({}, "", "entry-6");
    const XWindow main = Main();
    X().Keys(main.id, "F5");
    Answer("Tandra", "Return");
    // What the user typed since: kept by the close under "默认".
    X().Keys(main.id, "F2");
    X().Keys(main.id, "alt+s End");
    X().Type(main.id, "/");
    if (c.when != Idle) {
      X().Keys(main.id, "F6");
      const XWindow question = X().WaitForWindow(kClass, "确认");
      if (c.when == Running) {
        X().Keys(question.id, "Return");
        ASSERT_TRUE(app.WaitUntilHeld());
      }
    }
    if (c.when == Running) {
      // Let go once the window has taken the signal: its banner says "取消中......".
      const XWindow running = X().Window(main.id);
      const QImage banner = X().Grab(running.x + 6, running.y + 5, 200, 15);
      kill(app.pid(), c.signo);
      XSession::WaitUntil([&] { return X().Grab(running.x + 6, running.y + 5, 200, 15) != banner; },
                          "the banner's new text");
      app.Release();
    } else {
      kill(app.pid(), c.signo);
    }
    EXPECT_EQ(app.Wait(), 0) << app.Output();
    const std::string log = LogOf(app);
    EXPECT_EQ(log.rfind("■ 检查...\r\n", 0), 0u) << log;
    EXPECT_EQ(log.find("■ 已停止 完成:5/20 失败:0\r\n") != std::string::npos, c.when == Running) << log;
    EXPECT_EQ(app.dir.List("dst").size(), c.when == Running ? 5u : 0u);
    EXPECT_EQ(app.Read("setting-默认", "source"), app.dir.Path("src") + "/");
    EXPECT_EQ(app.Read("system", "setting"), "默认");
    EXPECT_EQ(app.Read("_FmTandra", "width"), "600");
  }
}

// The options dialog from the keyboard (F4, its Alt keys, Enter), saved
// under a name and loaded from it at the next start: what the dialog then
// holds goes into a second setting unchanged. Photographed in the light and
// the dark theme, its captions readable in both.
TEST_F(WindowOnX11, TheOptionsRoundTripThroughANamedSetting) {
  const std::string expected[][2] = {{"Jobs", "3"},         {"Durable", "True"},     {"Backup", "True"},
                                     {"BackupDir", "/v"},    {"KeepVersions", "7"},   {"ModifyWindow", "2"},
                                     {"MaxDelete", "50"},    {"HardLinks", "False"},  {"DetectMoves", "True"}};
  Program app;
  app.WriteIni(DefaultSetting("/s", "/t") + Placement(40, 40, 600, 440, 0));
  app.Start();
  XWindow main = Main();
  X().Keys(main.id, "F4");
  XWindow dialog = X().WaitForWindow(kClass, "选项");
  X().ShootWindow(ShotDir() + "/options-light.png", dialog);
  // Jobs first; then 写入磁盘 总是; at most 50 deletions, hard links left
  // as they are; versions on, their folder, the newest 7; a time window of
  // 2 seconds; moves looked for.
  X().Keys(dialog.id, "ctrl+a");
  X().Type(dialog.id, "3");
  X().Keys(dialog.id, "alt+d Down alt+l");
  X().Type(dialog.id, "50");
  // Space ticks the box at once (Alt+B clicks it a moment later), and Tab
  // goes on to the folder it enables.
  X().Keys(dialog.id, "Tab Tab space Tab");
  X().Type(dialog.id, "/v");
  X().Keys(dialog.id, "alt+k Down Tab ctrl+a");
  X().Type(dialog.id, "7");
  X().Keys(dialog.id, "alt+m Down Tab ctrl+a");
  X().Type(dialog.id, "2");
  X().Keys(dialog.id, "Tab space");
  X().ShootWindow(ShotDir() + "/options-set.png", X().Window(dialog.id));
  X().Keys(dialog.id, "Return");
  X().WaitGone(dialog.id);
  X().Click(main.id, kSaveSetting.x, kSaveSetting.y);
  XWindow input = X().WaitForWindow(kClass, "保存设置");
  X().Type(input.id, "usb");
  X().Keys(input.id, "Return");
  X().WaitGone(input.id);
  ASSERT_TRUE(app.Close(X(), main)) << app.Output();
  for (const auto& [key, value] : expected) EXPECT_EQ(app.Read("setting-usb", key), value) << key;
  EXPECT_EQ(app.Read("system", "setting"), "usb");

  // The next start loads "usb"; its options, taken as the dialog shows
  // them, saved as "copy".
  app.Start();
  main = Main();
  X().Keys(main.id, "F4");
  dialog = X().WaitForWindow(kClass, "选项");
  X().Keys(dialog.id, "Return");
  X().WaitGone(dialog.id);
  X().Click(main.id, kSaveSetting.x, kSaveSetting.y);
  input = X().WaitForWindow(kClass, "保存设置");
  X().Keys(input.id, "ctrl+a");
  X().Type(input.id, "copy");
  X().Keys(input.id, "Return");
  X().WaitGone(input.id);
  X().ShootWindow(ShotDir() + "/settings-with-options.png", X().Window(main.id));
  ASSERT_TRUE(app.Close(X(), main)) << app.Output();
  for (const auto& [key, value] : expected) EXPECT_EQ(app.Read("setting-copy", key), value) << key;

  // The dialog in a dark theme: its captions on their background.
  Program dark;
  dark.dir.Add({{"home/config/kdeglobals", kDarkScheme}});
  dark.WriteIni(DefaultSetting("/s", "/t") + Placement(40, 40, 600, 440, 0));
  dark.Start({"XDG_CURRENT_DESKTOP=KDE", "KDE_SESSION_VERSION=5", "KDE_FULL_SESSION=true"});
  main = Main();
  X().Keys(main.id, "F4");
  dialog = X().WaitForWindow(kClass, "选项");
  X().ShootWindow(ShotDir() + "/options-dark.png", dialog);
  const auto captions = tandra::test::TextColours(X().Grab(dialog.x + 14, dialog.y + 26, 110, 44));
  EXPECT_LT(captions.paper.lightness(), 100) << captions.paper.name().toStdString();  // the theme took
  EXPECT_GT(captions.ink_pixels, 20);
  EXPECT_GE(captions.ratio, 4.5) << captions.ink.name().toStdString() << " on " << captions.paper.name().toStdString();
  X().Keys(dialog.id, "Escape");
  X().WaitGone(dialog.id);
  ASSERT_TRUE(dark.Close(X(), main)) << dark.Output();
}

// A small screen with a large scale factor: 1024 by 768 pixels at twice the
// size leave the window 512 by 384 of its own pixels, less than its design
// minimum width. The window fits all the same, and its settings page scrolls.
class SmallScreenOnX11 : public WindowOnX11 {
 protected:
  static void SetUpTestSuite() {
    missing_ = XSession::MissingTools();
    if (!missing_.empty()) return;
    x_ = std::make_unique<XSession>(1024, 768);
    static int argc = 3;
    static char arg0[] = "window_x11_tests", arg1[] = "-platform", arg2[] = "xcb";
    static char* argv[] = {arg0, arg1, arg2, nullptr};
    qt_ = std::make_unique<QGuiApplication>(argc, argv);
  }
};

TEST_F(SmallScreenOnX11, TheWindowFitsAtScaleTwoAndTheKeyboardReachesTheChooser) {
  Program app;
  app.dir.Add({{"src/a.txt", "a"}, {"dst/"}});
  // No placement yet: the first start's 600 by 400 would be 1200 by 800 pixels.
  app.WriteIni(DefaultSetting(app.dir.Path("src"), app.dir.Path("dst")));
  app.Start({"QT_SCALE_FACTOR=2"});
  const XWindow first = Main();
  XWindow main;
  const auto fits = [&] {
    main = X().Window(first.id);
    return main.FrameX() >= 0 && main.FrameY() >= 0 &&
           main.FrameX() + main.frame_left + main.width + main.frame_right <= 1024 &&
           main.FrameY() + main.frame_top + main.height + main.frame_bottom <= 768;
  };
  try {
    XSession::WaitUntil(fits, "the window on the screen", std::chrono::seconds(5));
  } catch (const std::runtime_error&) {
    ADD_FAILURE() << "frame at " << main.FrameX() << "," << main.FrameY() << ", " << main.width << "x" << main.height
                  << " with a frame of " << main.frame_left << "," << main.frame_right << "," << main.frame_top << ","
                  << main.frame_bottom;
  }
  // The user can make it no narrower than the screen allows, and no wider is asked.
  const std::string hints = X().Property(main.id, "WM_NORMAL_HINTS");
  const size_t at = hints.find("minimum size: ");
  ASSERT_NE(at, std::string::npos) << hints;
  const int min_width = std::atoi(hints.c_str() + at + 14);
  EXPECT_GT(min_width, 700);  // the design's width where there is room for it
  EXPECT_LE(min_width + main.frame_left + main.frame_right, 1024) << hints;
  X().ShootWindow(ShotDir() + "/small-screen.png", main);
  // The chooser lies below the page's visible part: Alt+O scrolls it into sight.
  X().Keys(main.id, "alt+o");
  X().ShootWindow(ShotDir() + "/small-screen-chooser.png", X().Window(main.id));
  X().Keys(main.id, "Tab space");
  const XWindow input = X().WaitForWindow(kClass, "保存设置");
  EXPECT_GE(input.FrameX(), 0);
  EXPECT_LE(input.FrameX() + input.frame_left + input.width + input.frame_right, 1024);
  X().Type(input.id, "small");
  X().Keys(input.id, "Return");
  X().WaitGone(input.id);
  X().Keys(main.id, "F5");
  Answer("Tandra", "Return");
  X().ShootWindow(ShotDir() + "/small-screen-results.png", X().Window(main.id));
  ASSERT_TRUE(app.Close(X(), main)) << app.Output();
  EXPECT_EQ(app.Read("setting-small", "source"), app.dir.Path("src"));
  EXPECT_EQ(app.Read("system", "setting"), "small");
}

// The pictures of the README and the manual, for scripts/screenshots.sh.
TEST_F(WindowOnX11, Screenshots) {
  if (std::getenv("TANDRA_SHOT_DIR") == nullptr) GTEST_SKIP() << "only with TANDRA_SHOT_DIR (scripts/screenshots.sh)";
  Program app;
  app.dir.Add({{"源文件/文档/计划.txt", "v2"}, {"源文件/照片/夏天.jpg", "x"}, {"目标/文档/计划.txt", "v1"},
               {"目标/旧/过期.txt", "old"}});
  app.dir.SetMtime("目标/文档/计划.txt", UtcNs(2024, 5, 1, 12, 0, 0));
  WriteLargeFile(app.dir.Path("源文件/安装包.iso"), 64);
  // The setting keeps versions: the Sync keeps the 计划.txt it replaces.
  app.WriteIni("[setting-默认]\nsource=" + app.dir.Path("源文件") + "\ntarget=" + app.dir.Path("目标") +
               "\nBackup=True\nKeepVersions=10\n[system]\nsetting=默认\n" + Placement(40, 40, 600, 440, 0));
  app.Start();
  XWindow main = Main();
  X().ShootWindow(ShotDir() + "/settings.png", X().Window(main.id));
  X().Keys(main.id, "F5");
  Answer("Tandra", "Return", "done.png");
  X().ShootWindow(ShotDir() + "/results.png", X().Window(main.id));
  X().Keys(main.id, "F6");
  X().ShootWindow(ShotDir() + "/question.png", X().WaitForWindow(kClass, "确认"));
  tandra::test::InkOnPaper banner;
  // Half of the large file copied: the status line tells the copy.
  ASSERT_TRUE(HoldAtTheBanner(app, main, app.dir.Path("源文件/安装包.iso"), app.dir.Path("目标"), "running.png",
                              banner, 32u << 20));
  Answer("Tandra", "Return");
  X().Keys(main.id, "F4");
  Answer("选项", "Escape", "options.png");
  X().Keys(main.id, "F7");
  Answer("旧版本", "Escape", "versions.png");
  // The run log, whose columns line up in the fixed-pitch face.
  X().Click(main.id, 406, 59);  // the tab "记录", after the three titles of this Sync
  X().ShootWindow(ShotDir() + "/log.png", X().Window(main.id));
  ASSERT_TRUE(app.Close(X(), main)) << app.Output();
}

}  // namespace
}  // namespace tandra::test
