/*
 * Turns environment variables into a scripted run of the window when TANDRA_TEST_HOOKS is set, and
 * otherwise compiles to a pass-through and an empty function. Start installs the optional pause
 * and latency probe first, since both also work without a script, then hands the step list to
 * RunSteps once the event loop is running. RunSteps works through that list by rescheduling itself
 * from a timer, passing the shorter list and the next number along. The Latency probe has to see
 * Begin and End in pairs around each step, and it writes its figures only when the application is
 * about to quit.
 */
#include "window_test_hooks.h"

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "directory_edit.h"
#include "engine/sync/sync_entry.h"
#include "fm_tandra.h"
#include "message_boxes.h"

namespace tandra::ui::test_hooks {

#if TANDRA_TEST_HOOKS

namespace {

// An unset variable and an empty one both come back as an empty string, which callers here take as
// "not asked for".
QString Env(const char* name) { return QString::fromLocal8Bit(qgetenv(name)); }

bool Scripted() { return !Env("TANDRA_TEST_CHECK_SOURCE").isEmpty(); }

// Stands in for the real boxes during a script: nothing waits for a click, texts go to stderr and
// each question gets Yes.
class AnsweredBoxes final : public MessageBoxes {
 public:
  void Information(QWidget*, const QString& text, const QString&) override {
    std::fprintf(stderr, "%s\n", text.toStdString().c_str());
  }
  bool Question(QWidget*, const QString&, const QString&) override { return true; }
  void Error(QWidget*, const QString& text, const QString&) override {
    std::fprintf(stderr, "%s\n", text.toStdString().c_str());
  }
};

void Shoot(QWidget& window, const QString& path) {
  if (!path.isEmpty()) window.grab().save(path);
}

// How late a timer of 5 ms fires, step by step.
class Latency final : public QObject {
 public:
  explicit Latency(QString path) : path_(std::move(path)) {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(5);
    connect(&timer_, &QTimer::timeout, this, [this] { Tick(); });
    clock_.start();
    timer_.start();
    last_ = clock_.nsecsElapsed();
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { Write(); });
  }
  // The Tick before the step is added closes the idle gap while open_ is still false, so time from
  // before the step is not charged to it.
  void Begin(const QString& step) {
    Tick();
    steps_.push_back(Step{step, {}});
    open_ = true;
  }
  // Ticks while the step is still open, so a stall that no timer event has ended yet is counted.
  // Needs an earlier Begin, as steps_.back() must exist.
  void End() {
    Tick();
    steps_.back().peak_kib = PeakKib();
    open_ = false;
  }

 private:
  struct Step {
    QString name;
    std::vector<double> gaps_ms;
    long peak_kib = 0;  // the process's peak resident memory at the step's end
  };
  // A line such as "VmHWM:   51234 kB" gives 51234, as atol skips the blanks and stops at the
  // unit. Stays 0 if the file cannot be opened. The mark covers the process's whole life, so a
  // step's figure includes the peaks of earlier steps.
  static long PeakKib() {
    long peak = 0;
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) peak = std::atol(line + 6);
      }
      std::fclose(status);
    }
    return peak;
  }
  // Records the whole time since the previous tick, not just the delay: a timer on schedule gives
  // about 5, not 0.
  void Tick() {
    const qint64 now = clock_.nsecsElapsed();
    const double gap = static_cast<double>(now - last_) / 1e6;
    last_ = now;
    if (open_) steps_.back().gaps_ms.push_back(gap);
  }
  void Write() {
    std::FILE* out = std::fopen(path_.toLocal8Bit().constData(), "a");
    if (out == nullptr) return;
    int n = 0;
    for (Step& step : steps_) {
      std::vector<double>& gaps = step.gaps_ms;
      std::sort(gaps.begin(), gaps.end());
      const double max = gaps.empty() ? 0 : gaps.back();
      // With 200 sorted gaps this is index 198, the second largest; with 100 or fewer it is the
      // largest. The index stays below the size, so only the empty case needs its own branch.
      const double p99 = gaps.empty() ? 0 : gaps[gaps.size() * 99 / 100];
      std::fprintf(out, "step %d %s max_gap_ms %.1f p99_gap_ms %.1f peak_rss_kib %ld\n", ++n,
                   step.name.toUtf8().constData(), max, p99, step.peak_kib);
    }
    std::fprintf(out, "peak_rss_kib %ld\n", PeakKib());
    std::fclose(out);
  }

  QString path_;
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = 0;
  std::vector<Step> steps_;
  bool open_ = false;
};

// The processor time of the whole process so far (all its threads, user and
// system), in seconds.
double ProcessorSeconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Appends the time a step took to the file of TANDRA_TEST_STEP_TIMES.
void NoteStepTime(int number, const QString& step, double seconds, double processor_seconds) {
  const QByteArray path = qgetenv("TANDRA_TEST_STEP_TIMES");
  if (path.isEmpty()) return;
  std::FILE* out = std::fopen(path.constData(), "a");
  if (out == nullptr) return;
  std::fprintf(out, "step %d %s seconds %.3f cpu_seconds %.3f\n", number, step.toUtf8().constData(), seconds,
               processor_seconds);
  std::fclose(out);
}

// Runs the steps one after the other, each followed by 500 ms in which the
// window only waits.
void RunSteps(TFmTandra& window, QStringList steps, Latency* latency, int number = 1) {
  if (steps.isEmpty()) {
    Shoot(window, Env("TANDRA_TEST_SHOT_RESULTS"));
    window.close();
    return;
  }
  const QString step = steps.takeFirst();
  if (latency != nullptr) latency->Begin(step);
  QElapsedTimer took;
  took.start();
  const double processor_start = ProcessorSeconds();
  if (step == "check") {
    window.FileCheckExecute();
  } else if (step == "sync") {
    window.FileUpdateExecute();
  } else if (step.startsWith("sync-stop=")) {
    // Armed before the Sync starts, because FileUpdateExecute returns only after the run has
    // ended; the timer fires from events handled meanwhile. "sync-stop=250" has a ten-character
    // prefix, so mid(10) leaves 250; text that is not a number gives 0.
    QTimer::singleShot(step.mid(10).toInt(), &window, [&window] { window.StopProcessExecute(); });
    window.FileUpdateExecute();
  } else {
    // An unknown step is reported but still timed and numbered, and the script goes on.
    std::fprintf(stderr, "tandra: no such test step: %s\n", step.toUtf8().constData());
  }
  NoteStepTime(number, step, static_cast<double>(took.nsecsElapsed()) / 1e9, ProcessorSeconds() - processor_start);
  // End comes after the wait, so the latency figures cover these 500 ms while the step time noted
  // above does not. With the window as context, the chain ends if the window is destroyed.
  QTimer::singleShot(500, &window, [&window, steps, latency, number] {
    if (latency != nullptr) latency->End();
    RunSteps(window, steps, latency, number + 1);
  });
}

bool WriteByte(int fd) {
  const char byte = 'p';
  ssize_t n;
  while ((n = write(fd, &byte, 1)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

// Holds the Sync's N-th entry on its worker's thread until the test lets it go.
class PausedEntry final : public EntrySeam {
 public:
  PausedEntry(long entry, int reached, int release) : entry_(entry), reached_(reached), release_(release) {}
  void BeforeEntry(ResultList, std::string_view) override {}
  // The answer is always false: this seam delays an entry but never stops the run. The order of
  // the tests matters, as entries_ must grow only at Start moments; with N = 3 the third Start
  // matches, and no later one does. If the byte cannot be written, the entry goes on without
  // waiting.
  bool StopAt(Moment moment, ResultList, std::string_view) override {
    if (moment != Moment::Start || ++entries_ != entry_) return false;
    if (!WriteByte(reached_)) return false;
    struct pollfd wait_for {release_, POLLIN, 0};
    while (poll(&wait_for, 1, -1) < 0 && errno == EINTR) {
    }
    char answer = 0;
    // A closed pipe makes read return 0, which ends the wait just as a byte does.
    while (read(release_, &answer, 1) < 0 && errno == EINTR) {
    }
    return false;
  }

 private:
  const long entry_;
  const int reached_;
  const int release_;
  // Atomic because StopAt runs on worker threads.
  std::atomic<long> entries_{0};
};

}  // namespace

MessageBoxes& BoxesFor(MessageBoxes& shown) {
  // Static, so the returned reference stays valid after the call.
  static AnsweredBoxes answered;
  return Scripted() ? answered : shown;
}

void Start(TFmTandra& window) {
  const QString pause = Env("TANDRA_TEST_PAUSE_AT");
  int reached = -1, release = -1;
  if (pause.startsWith("entry-") &&
      std::sscanf(qgetenv("TANDRA_TEST_PAUSE_FDS").constData(), "%d,%d", &reached, &release) == 2) {
    // Static because the seams keep only a pointer to it, which is used long after Start has
    // returned.
    static PausedEntry paused(pause.mid(6).toLong(), reached, release);
    RunSeams seams;
    seams.entry = &paused;
    window.SetRunSeams(seams);
  }
  static Latency* latency =
      Env("TANDRA_TEST_LATENCY_LOG").isEmpty() ? nullptr : new Latency(Env("TANDRA_TEST_LATENCY_LOG"));
  if (latency != nullptr) latency->setParent(qApp);  // written at aboutToQuit, gone with the application
  if (!Scripted()) return;
  QTimer::singleShot(200, &window, [&window] {
    window.DirectoryEdit1->setText(Env("TANDRA_TEST_CHECK_SOURCE"));
    window.DirectoryEdit2->setText(Env("TANDRA_TEST_CHECK_TARGET"));
    Shoot(window, Env("TANDRA_TEST_SHOT_SETTINGS"));
    const QString script = Env("TANDRA_TEST_SCRIPT");
    // Empty parts are dropped, so "check,,sync" runs two steps; a script of commas alone runs none
    // and goes straight to the results screenshot and the close.
    RunSteps(window, (script.isEmpty() ? QString("check") : script).split(',', Qt::SkipEmptyParts), latency);
  });
}

#else

MessageBoxes& BoxesFor(MessageBoxes& shown) { return shown; }

void Start(TFmTandra&) {}

#endif

}  // namespace tandra::ui::test_hooks
