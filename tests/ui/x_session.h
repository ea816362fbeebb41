// A real X display for window tests: Xvfb with the openbox window manager,
// read as a user sees it through the window manager's properties (xprop,
// xwininfo), driven by xdotool, and photographed through Qt. Everything
// started here is ended by the destructor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

class QImage;

namespace tandra::test {

struct XWindow {
  unsigned long id = 0;
  std::string title;                // _NET_WM_NAME
  int x = 0, y = 0;                 // the client area's corner on the screen
  int width = 0, height = 0;        // the client area
  int frame_left = 0, frame_right = 0, frame_top = 0, frame_bottom = 0;  // _NET_FRAME_EXTENTS
  std::vector<std::string> states;  // _NET_WM_STATE
  int FrameX() const { return x - frame_left; }
  int FrameY() const { return y - frame_top; }
  bool Has(const std::string& state) const;
};

class XSession {
 public:
  // The programs the session needs that are not on PATH; empty when all are.
  static std::vector<std::string> MissingTools();

  // Starts Xvfb on a free display and openbox on it; sets DISPLAY for this
  // process and its children. Throws std::runtime_error when either fails.
  XSession(int width, int height);
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  const std::string& display() const { return display_; }

  // Runs an X tool; gives its standard output (throws when it fails).
  static std::string Tool(const std::vector<std::string>& argv);

  // The visible windows whose WM_CLASS matches `wm_class`, with their properties.
  std::vector<XWindow> Windows(const std::string& wm_class) const;
  XWindow Window(unsigned long id) const;
  std::string Property(unsigned long id, const std::string& name) const;  // xprop's line, or ""

  // Polls until `done` holds (throws after `limit`).
  static void WaitUntil(const std::function<bool()>& done, const std::string& what,
                        std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The visible window of that class and exact title, once there is one.
  XWindow WaitForWindow(const std::string& wm_class, const std::string& title) const;
  void WaitGone(unsigned long id) const;

  // Keys as xdotool names them ("Return", "alt+F4", "F5"), to that window.
  void Keys(unsigned long id, const std::string& keys) const;
  // Types the text (ASCII) into that window, as a user at the keyboard.
  void Type(unsigned long id, const std::string& text) const;
  void Click(unsigned long id, int x, int y) const;

  // That part of the screen as it is now.
  QImage Grab(int x, int y, int width, int height) const;
  // Saves a picture of that part of the screen as PNG.
  void Shoot(const std::string& png, int x, int y, int width, int height) const;
  void ShootWindow(const std::string& png, const XWindow& w) const;

 private:
  std::string display_;
  pid_t xvfb_ = -1;
  pid_t wm_ = -1;
};

// A program started in the background, killed by the destructor if it is
// still running.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& folder,
             const std::string& output_file);
  // Held at `hold_at` of its run by the window's test seam
  // (ui/window_test_hooks.h): it waits there until Release().
  Background(const std::vector<std::string>& argv, std::vector<std::string> env, const std::string& folder,
             const std::string& output_file, const std::string& hold_at);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  pid_t pid() const { return pid_; }
  // Waits for the program to end; its exit status, or -1 after `limit`.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool Running();
  // True once the program has reached its hold point; false after `limit`.
  bool WaitUntilHeld(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Lets it go on from there.
  void Release();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  int reached_ = -1;
  int release_ = -1;
};

}  // namespace tandra::test
