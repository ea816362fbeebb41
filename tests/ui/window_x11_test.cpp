// The real window on a real X display with a window manager (Xvfb and
// openbox), read as a user sees it: the titles of its boxes through
// _NET_WM_NAME, their default buttons through Enter, its placement through
// the frame's geometry, and screenshots saved for the eye (in
// TANDRA_SHOT_DIR, else x11-shots/ in the build folder). Skipped with the
// reason when a tool is missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QGuiApplication>
#include <QUrl>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/gb18030.h"
#include "config/morvex_config.h"
#include "config/named_settings.h"
#include "tests/support/temp_tree.h"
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

  // Starts it in `folder` (the program's own by default) with `env` added.
  void Start(std::vector<std::string> env = {}, const std::string& folder = "") {
    env.insert(env.begin(), {"LANG=C.UTF-8", "LC_ALL=", "LANGUAGE=", "HOME=" + dir.Path("home"),
                             "XDG_CONFIG_HOME=" + dir.Path("home/config"), "XDG_RUNTIME_DIR=",
                             "QT_QPA_PLATFORM=xcb", "QT_SCALE_FACTOR=", "QT_SCREEN_SCALE_FACTORS=",
                             // Leaks are the offscreen tests' business; here the X libraries' own would count.
                             "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"});
    process_ = std::make_unique<Background>(std::vector<std::string>{binary_}, env,
                                            folder.empty() ? dir.root() : folder, dir.Path("output.txt"));
  }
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

  // Save under a name: the input dialog's caption; Enter moves to OK, Enter again saves.
  X().Click(main.id, kSaveSetting.x, kSaveSetting.y);
  const XWindow input = X().WaitForWindow(kClass, "保存设置");
  X().ShootWindow(ShotDir() + "/input.png", input);
  X().Keys(input.id, "ctrl+a s i t e Return Return");
  X().WaitGone(input.id);
  EXPECT_EQ(app.Read("setting-site", "source"), "");
  // The same name again, with another source folder: the overwrite question, Enter is Yes.
  X().Click(main.id, kSourceField.x, kSourceField.y);
  X().Keys(main.id, "slash t m p");
  X().Click(main.id, kSaveSetting.x, kSaveSetting.y);
  X().Keys(X().WaitForWindow(kClass, "保存设置").id, "Return Return");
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
  for (const bool viewer : {true, false}) {
    SCOPED_TRACE(viewer ? "with a viewer" : "without a viewer");
    Program app;
    app.WriteIni(Placement(40, 40, 600, 400, 0));
    // The desktop's launcher stands in for xdg-open: it notes what it was given.
    app.dir.Add({{"work/Tandra使用说明.chm", "ITSF"},
                 {"bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/opened\"\n"},
                 {"data/applications/"},
                 {"system/mime", "/usr/share/mime", std::nullopt, true}});
    chmod(app.dir.Path("bin/xdg-open").c_str(), 0755);
    if (viewer) {
      app.dir.Add({{"data/applications/viewer.desktop",
                    "[Desktop Entry]\nType=Application\nName=Viewer\nExec=viewer %f\n"
                    "MimeType=application/vnd.ms-htmlhelp;application/x-chm;\n"}});
    }
    const char* path = std::getenv("PATH");
    app.Start({"PATH=" + app.dir.Path("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
               "XDG_DATA_HOME=" + app.dir.Path("data"),
               // The system's MIME types, but none of its programs.
               "XDG_DATA_DIRS=" + app.dir.Path("system"), "XDG_CURRENT_DESKTOP=", "DESKTOP_SESSION="},
              app.dir.Path("work"));
    const XWindow main = Main();
    X().Keys(main.id, "F1");
    if (viewer) {
      XSession::WaitUntil([&] { return app.dir.Exists("bin/opened"); }, "the manual handed to its viewer");
      const std::string opened = app.dir.Read("bin/opened");
      EXPECT_EQ(QUrl::fromEncoded(QByteArray::fromStdString(opened.substr(0, opened.find('\n'))))
                    .toLocalFile()
                    .toStdString(),
                app.dir.Path("work/Tandra使用说明.chm"));
    } else {
      Answer("错误", "Return", "manual-error.png");
      EXPECT_FALSE(app.dir.Exists("bin/opened"));
    }
    ASSERT_TRUE(app.Close(X(), main)) << app.Output();
  }
}

// The pictures of the README and the manual, for scripts/screenshots.sh.
TEST_F(WindowOnX11, Screenshots) {
  if (std::getenv("TANDRA_SHOT_DIR") == nullptr) GTEST_SKIP() << "only with TANDRA_SHOT_DIR (scripts/screenshots.sh)";
  Program app;
  app.dir.Add({{"源文件/文档/计划.txt", "v2"}, {"源文件/照片/夏天.jpg", "x"}, {"目标/文档/计划.txt", "v1"},
               {"目标/旧/过期.txt", "old"}});
  app.dir.SetMtime("目标/文档/计划.txt", UtcNs(2024, 5, 1, 12, 0, 0));
  // A large file keeps the Sync in its running layout long enough to see it.
  {
    std::ofstream big(app.dir.Path("源文件/安装包.iso"));
    big.seekp(256L << 20);
    big.put('x');
  }
  app.WriteIni(DefaultSetting(app.dir.Path("源文件"), app.dir.Path("目标")) + Placement(40, 40, 600, 440, 0));
  app.Start();
  XWindow main = Main();
  X().ShootWindow(ShotDir() + "/settings.png", X().Window(main.id));
  X().Keys(main.id, "F5");
  Answer("Tandra", "Return", "done.png");
  X().ShootWindow(ShotDir() + "/results.png", X().Window(main.id));
  X().Keys(main.id, "F6");
  Answer("确认", "Return");
  // Catch the running layout (the window is then low), hold the program still for the picture.
  XSession::WaitUntil([&] { return X().Window(main.id).height < 120; }, "the running layout",
                      std::chrono::seconds(60));
  // A moment for the status line and the bar to be painted (for the picture only).
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  kill(app.pid(), SIGSTOP);
  X().ShootWindow(ShotDir() + "/running.png", X().Window(main.id));
  kill(app.pid(), SIGCONT);
  Answer("Tandra", "Return");
  // The run log, whose columns line up in the fixed-pitch face.
  X().Click(main.id, 406, 59);  // the tab "记录", after the three titles of this Sync
  X().ShootWindow(ShotDir() + "/log.png", X().Window(main.id));
  ASSERT_TRUE(app.Close(X(), main)) << app.Output();
}

}  // namespace
}  // namespace tandra::test
