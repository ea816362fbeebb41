/*
 * Starts long-lived child processes with Spawn (the X server, the window manager and the programs
 * under Background) and talks to windows by running short command-line tools. The XSession
 * constructor sets DISPLAY before it starts openbox, so later children find the new display.
 * Queries parse the text the tools print, actions go through xdotool, and the waits repeat a query
 * until it holds. Background follows one program through waitpid and may hold it with two pipes,
 * one reporting the hold point and one ending the hold.
 */
#include "x_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/run_process.h"

extern char** environ;

namespace tandra::test {

namespace {

bool OnPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // An empty entry in PATH is skipped, not read as the current folder.
    if (!folder.empty() && access((folder + "/" + tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Forks and runs argv with the environment plus `env`, in `folder`, its
// output into `output_file`; `extra_fd` (if >= 0) becomes descriptor 3; the
// descriptors `kept` stay open across exec at their numbers.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& folder,
            const std::string& output_file, int extra_fd = -1, const std::vector<int>& kept = {}) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
  for (const std::string& add : env) {
    // The key includes the '=', so "HOME=" removes HOME=/root but leaves HOMEPAGE=x alone.
    const std::string key = add.substr(0, add.find('=') + 1);
    std::erase_if(entries, [&](const std::string& e) { return e.compare(0, key.size(), key) == 0; });
    // An entry like "NAME=" only unsets the variable. "A=b=" is still added, because its first '='
    // is not its last character.
    if (add.back() != '=' || add.find('=') != add.size() - 1) entries.push_back(add);
  }
  // The arrays point into the strings of `entries` and `copy`, so neither may change from here to
  // exec. They are built before the fork to keep allocation out of the child.
  std::vector<char*> envp, args;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = argv;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // Its own process group keeps the child out of signals sent to the test's group, such as
    // Ctrl+C at the terminal.
    setpgid(0, 0);
    // _exit skips the exit handlers and stdio buffers copied from the parent. 126 means the setup
    // failed, 127 that the program could not be executed.
    if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
    // Opened after chdir, so a relative `output_file` lands in `folder`.
    const int out = open(output_file.empty() ? "/dev/null" : output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    if (extra_fd >= 0) {
      dup2(extra_fd, 3);
    }
    // Clears close-on-exec in the child only; the parent's descriptors keep their flag and don't
    // leak into other children.
    for (const int fd : kept) fcntl(fd, F_SETFD, 0);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Asks with SIGTERM, polls for about 2 seconds (100 times 20 ms), then uses SIGKILL. The child is
// reaped either way and `pid` becomes -1, so a second call does nothing.
void Stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

int Number(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) throw std::runtime_error("xwininfo without " + label);
  // atoi skips the blanks after the label and stops at the first non-digit: "Width: 640" gives
  // 640.
  return std::atoi(text.c_str() + at + label.size());
}

// The quoted value of an xprop line: name(TYPE) = "value".
std::string Quoted(const std::string& line) {
  const size_t open = line.find('"');
  if (open == std::string::npos) return {};
  std::string out;
  for (size_t i = open + 1; i < line.size() && line[i] != '"'; ++i) {
    // Drops the backslash and keeps the character after it, so an escaped quote does not end the
    // value.
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    out.push_back(line[i]);
  }
  return out;
}

}  // namespace

bool XWindow::Has(const std::string& state) const {
  for (const std::string& s : states) {
    if (s == state) return true;
  }
  return false;
}

std::vector<std::string> XSession::MissingTools() {
  std::vector<std::string> missing;
  for (const char* tool : {"Xvfb", "openbox", "xprop", "xwininfo", "xdotool"}) {
    if (!OnPath(tool)) missing.emplace_back(tool);
  }
  return missing;
}

XSession::XSession(int width, int height) {
  int ready[2];
  if (pipe(ready) != 0) throw std::runtime_error("pipe");
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  xvfb_ = Spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, {}, "", "",
                ready[1]);
  // The parent must drop its copy of the write end, or the read below would never see end of file
  // if Xvfb exits without printing a display number.
  close(ready[1]);
  std::string number;
  char c;
  while (read(ready[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  close(ready[0]);
  if (number.empty()) {
    Stop(xvfb_);
    throw std::runtime_error("Xvfb did not start");
  }
  display_ = ":" + number;
  // Must come before openbox is spawned, because Spawn copies the environment as it is at that
  // moment.
  setenv("DISPLAY", display_.c_str(), 1);
  wm_ = Spawn({"openbox", "--sm-disable"}, {}, "", "");
  // A window manager sets this root property once it has taken over; until then new windows could
  // appear without frames or states.
  WaitUntil([] { return RunProcess({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") !=
                        std::string::npos; },
            "openbox to manage the screen");
}

// The window manager goes first, as it is a client of the X server.
XSession::~XSession() {
  Stop(wm_);
  Stop(xvfb_);
}

std::string XSession::Tool(const std::vector<std::string>& argv) {
  const ProcessResult r = RunProcess(argv);
  if (r.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
  return r.out;
}

std::vector<XWindow> XSession::Windows(const std::string& wm_class) const {
  // xdotool exits 1 when nothing matches.
  const ProcessResult r = RunProcess({"xdotool", "search", "--onlyvisible", "--class", "^" + wm_class + "$"});
  std::vector<XWindow> out;
  std::stringstream ids(r.out);
  unsigned long id;
  while (ids >> id) {
    try {
      out.push_back(Window(id));
    } catch (const std::runtime_error&) {
      // gone in between
    }
  }
  return out;
}

// A failed xprop and a property that is not set both give the empty string.
std::string XSession::Property(unsigned long id, const std::string& name) const {
  const ProcessResult r = RunProcess({"xprop", "-id", std::to_string(id), name});
  return r.exit_code == 0 && r.out.find("not found") == std::string::npos ? r.out : std::string();
}

// Throws when xwininfo fails, as for a closed window. Missing properties leave the title and
// states empty and the frame widths 0.
XWindow XSession::Window(unsigned long id) const {
  XWindow w;
  w.id = id;
  const std::string info = Tool({"xwininfo", "-id", std::to_string(id)});
  w.x = Number(info, "Absolute upper-left X:");
  w.y = Number(info, "Absolute upper-left Y:");
  w.width = Number(info, "Width:");
  w.height = Number(info, "Height:");
  w.title = Quoted(Property(id, "_NET_WM_NAME"));
  const std::string extents = Property(id, "_NET_FRAME_EXTENTS");
  if (const size_t eq = extents.find('='); eq != std::string::npos) {
    int left = 0, right = 0, top = 0, bottom = 0;
    // The order is left, right, top, bottom: "= 1, 1, 20, 5" gives a top of 20 and a bottom of 5.
    // Unless all four parse, the frame stays 0.
    if (std::sscanf(extents.c_str() + eq + 1, " %d, %d, %d, %d", &left, &right, &top, &bottom) == 4) {
      w.frame_left = left;
      w.frame_right = right;
      w.frame_top = top;
      w.frame_bottom = bottom;
    }
  }
  const std::string states = Property(id, "_NET_WM_STATE");
  if (const size_t eq = states.find('='); eq != std::string::npos) {
    std::stringstream list(states.substr(eq + 1));
    std::string s;
    while (std::getline(list, s, ',')) {
      // Trims each name: " = A, B" followed by a newline gives "A" and "B".
      s.erase(0, s.find_first_not_of(" \n"));
      s.erase(s.find_last_not_of(" \n") + 1);
      if (!s.empty()) w.states.push_back(s);
    }
  }
  return w;
}

void XSession::WaitUntil(const std::function<bool()>& done, const std::string& what,
                         std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so even a limit of 0 gives it one try.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) throw std::runtime_error("waited in vain for " + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

XWindow XSession::WaitForWindow(const std::string& wm_class, const std::string& title) const {
  XWindow found;
  WaitUntil(
      [&] {
        for (const XWindow& w : Windows(wm_class)) {
          if (w.title == title) {
            found = w;
            return true;
          }
        }
        return false;
      },
      "a window titled \"" + title + "\"");
  return found;
}

// A window that still exists but is not viewable, such as an unmapped one, counts as gone too.
void XSession::WaitGone(unsigned long id) const {
  WaitUntil(
      [&] {
        const ProcessResult r = RunProcess({"xwininfo", "-id", std::to_string(id)});
        return r.exit_code != 0 || r.out.find("IsViewable") == std::string::npos;
      },
      "window " + std::to_string(id) + " to close");
}

void XSession::Keys(unsigned long id, const std::string& keys) const {
  // The key command names no window, so its keys go to whichever has the focus; --sync waits until
  // this one is active.
  Tool({"xdotool", "windowactivate", "--sync", std::to_string(id)});
  std::vector<std::string> argv{"xdotool", "key", "--clearmodifiers"};
  std::stringstream names(keys);
  std::string name;
  while (names >> name) argv.push_back(name);
  Tool(argv);
}

void XSession::Type(unsigned long id, const std::string& text) const {
  Tool({"xdotool", "windowactivate", "--sync", std::to_string(id)});
  // The "--" lets the text begin with a dash without being taken for an option.
  Tool({"xdotool", "type", "--clearmodifiers", "--delay", "15", "--", text});
}

// The coordinates count from the window's own corner. Button 1 is the left one.
void XSession::Click(unsigned long id, int x, int y) const {
  Tool({"xdotool", "mousemove", "--window", std::to_string(id), std::to_string(x), std::to_string(y), "click", "1"});
}

QImage XSession::Grab(int x, int y, int width, int height) const {
  // Needs a QGuiApplication in this process; without one there is no primary screen.
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) throw std::runtime_error("no screen to grab");
  return screen->grabWindow(0, x, y, width, height).toImage();
}

void XSession::Shoot(const std::string& png, int x, int y, int width, int height) const {
  // The program paints in its own time: take the picture once it holds still.
  QImage last = Grab(x, y, width, height);
  // Two equal pictures 50 ms apart end the loop. After 40 rounds, about 2 seconds, the latest
  // picture is saved even if the screen still changes.
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const QImage now = Grab(x, y, width, height);
    if (now == last) break;
    last = now;
  }
  if (!last.save(QString::fromStdString(png), "PNG")) throw std::runtime_error("cannot save " + png);
}

void XSession::ShootWindow(const std::string& png, const XWindow& w) const {
  // The window with its frame and a small margin of the desktop.
  const int margin = 4;
  // With FrameX() 99, side frames of 1 and a width of 640, x is 95 and the picture is
  // 99+1+640+1+4-95 = 650 wide. Near the screen edge x stops at 0 and only the margin shrinks.
  const int x = std::max(0, w.FrameX() - margin), y = std::max(0, w.FrameY() - margin);
  Shoot(png, x, y, w.FrameX() + w.frame_left + w.width + w.frame_right + margin - x,
        w.FrameY() + w.frame_top + w.height + w.frame_bottom + margin - y);
}

Background::Background(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& folder, const std::string& output_file)
    : pid_(Spawn(argv, env, folder, output_file)) {}

Background::Background(const std::vector<std::string>& argv, std::vector<std::string> env, const std::string& folder,
                       const std::string& output_file, const std::string& hold_at) {
  // Both pipes are close-on-exec, so the program inherits only the two ends passed as `kept`. A
  // stray copy of release[1] in it would keep the pipe open after Release().
  int reached[2], release[2];
  if (pipe2(reached, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  env.push_back("TANDRA_TEST_PAUSE_AT=" + hold_at);
  env.push_back("TANDRA_TEST_PAUSE_FDS=" + std::to_string(reached[1]) + "," + std::to_string(release[0]));
  pid_ = Spawn(argv, env, folder, output_file, -1, {reached[1], release[0]});
  // With the parent's copy closed, the program's exit shows up as end of file on `reached_`.
  close(reached[1]);
  close(release[0]);
  reached_ = reached[0];
  release_ = release[1];
}

Background::~Background() {
  Release();
  if (reached_ >= 0) close(reached_);
  if (Running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Also returns false early if the program ends before its hold point: poll then reports the
// hang-up and read gives 0 bytes.
bool Background::WaitUntilHeld(std::chrono::milliseconds limit) {
  if (reached_ < 0) return false;
  pollfd ready{reached_, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte = 0;
  return read(reached_, &byte, 1) == 1;
}

// Closing the write end is the message itself: the other side reads end of file. Later calls do
// nothing.
void Background::Release() {
  if (release_ < 0) return;
  close(release_);
  release_ = -1;
}

// Reaps the program when it has ended and stores its status, after which `pid_` is not waited for
// or signalled again. Death by signal is stored as 128 plus its number, so SIGKILL (9) gives 137.
bool Background::Running() {
  if (pid_ <= 0 || status_ != -1) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

int Background::Wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (Running()) {
    // The program is left running, so Wait can be called again.
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return status_;
}

}  // namespace tandra::test
