/*
 * Brings up a scratch file system for a test and takes it down again. Medium::Start first checks
 * for root, FUSE and tools, then prepares an image or a served folder, mounts it under work_ and
 * keeps in mounted_ and sshd_ what TakeDown has to undo. Outside programs run through Spawn with
 * their output in a log, whose tail goes into the reason for a failure. Since Mount builds the
 * object before starting it, the destructor also clears up after a start that stopped halfway.
 */
#include "media.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace tandra::test {

namespace {

// The split keeps tv_nsec below one second, as nanosleep requires: 1500 ms becomes 1 s and
// 500,000,000 ns. A signal can cut the sleep short, so the callers loop on a condition instead of
// relying on the time.
void Pause(int ms) {
  struct timespec ts {};
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1'000'000;
  nanosleep(&ts, nullptr);
}

bool MakeDir(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

bool MakeImage(const std::string& path, off_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ftruncate(fd, size) == 0;
  close(fd);
  return ok;
}

bool WriteText(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a write that fails only now still shows in good() below.
  out.close();
  return out.good() && chmod(path.c_str(), mode) == 0;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string LastLines(const std::string& log) {
  std::string text = ReadText(log);
  // A log of 1000 characters becomes "..." and its last 400. The end holds the latest tool's
  // output, because Spawn appends.
  if (text.size() > 400) text = "..." + text.substr(text.size() - 400);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

struct Loop {
  std::string device;  // "" when none could be had
  int fd = -1;         // holds the device until the mount does
};

// Attaches `image` to a free loop device that lets go of itself once its last
// user is gone: the descriptor returned, and then the mount. Sets `why` when
// there is none.
Loop AttachLoop(const std::string& image, std::string& why) {
  Loop loop;
  const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    why = std::string("no loop devices here (/dev/loop-control: ") + std::strerror(errno) + ")";
    return loop;
  }
  const int file = open(image.c_str(), O_RDWR | O_CLOEXEC);
  if (file < 0) why = "cannot open " + image + ": " + std::strerror(errno);
  for (int attempt = 0; attempt < 20 && file >= 0; ++attempt) {
    const int n = ioctl(control, LOOP_CTL_GET_FREE);
    if (n < 0) {
      why = std::string("no free loop device: ") + std::strerror(errno);
      break;
    }
    const std::string candidate = "/dev/loop" + std::to_string(n);
    const int fd = open(candidate.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      why = "cannot open " + candidate + ": " + std::strerror(errno);
      break;
    }
    struct loop_config config {};
    config.fd = static_cast<uint32_t>(file);
    // Without autoclear the device would stay attached after the unmount, as nothing here detaches
    // it explicitly.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
      loop.device = candidate;
      loop.fd = fd;
      break;
    }
    // Saved now, because close may overwrite errno.
    const int err = errno;
    close(fd);
    if (err != EBUSY) {
      why = "cannot attach " + image + " to " + candidate + ": " + std::strerror(err);
      break;
    }
    // Another process took that device between the two calls: ask again.
  }
  if (file >= 0) close(file);
  close(control);
  return loop;
}

int FreeLoopbackPort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back. The socket is
  // closed before sshd binds, so another process can take the port in between; StartSshd tries
  // again for that reason. A failure gives 0.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(s, reinterpret_cast<struct sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(s);
  return port;
}

bool Accepts(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
  close(s);
  return ok;
}

// The parent gets the child's pid, or -1 when fork fails. The child never returns: execv replaces
// it, or it exits with 127. execv does no PATH search, so argv[0] must be a path such as FindTool
// gives.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int null_in = open("/dev/null", O_RDONLY);
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (null_in < 0 || out < 0) _exit(127);
  dup2(null_in, 0);
  dup2(out, 1);
  dup2(out, 2);
  // In a session of its own the child does not get a Ctrl+C typed at the terminal, so a daemon
  // such as sshd is still there while TakeDown unmounts.
  setsid();
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

}  // namespace

// mount_medium compares its KIND argument with these strings exactly, so changing one changes what
// that program accepts.
const char* NameOf(MediumKind kind) {
  switch (kind) {
    case MediumKind::Fat32: return "FAT32";
    case MediumKind::Exfat: return "exFAT";
    case MediumKind::Sshfs: return "sshfs";
    case MediumKind::Btrfs: return "btrfs";
    case MediumKind::Xfs: return "xfs";
    case MediumKind::Ext4: return "ext4";
    case MediumKind::Tmpfs: return "tmpfs";
    case MediumKind::Ext4WithoutJournal: return "ext4 without a journal";
  }
  return "?";
}

std::string FindTool(const std::string& name) {
  std::string dirs = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // The system folders come last, so PATH wins, and a PATH without the sbin folders still finds
  // mkfs tools and sshd.
  dirs += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return "";
}

int RunTool(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = Spawn(argv, log);
  if (pid < 0) return -1;
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so EINTR waits again. Only the
  // direct child is awaited: a FUSE program that goes into the background returns here while its
  // daemon lives on.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A program that could not be executed shows as the 127 from Spawn; one killed by a signal gives
  // -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// mount_point_ is built from work_, not from the moved-from work, and relies on work_ being
// declared before it.
Medium::Medium(MediumKind kind, std::string work)
    : kind_(kind), work_(std::move(work)), mount_point_(work_ + "/mnt") {}

std::unique_ptr<Medium> Medium::Mount(MediumKind kind, const std::string& work, std::string& why) {
  std::unique_ptr<Medium> medium(new Medium(kind, work));
  if (!medium->Start(why)) return nullptr;  // the destructor takes down what was set up
  return medium;
}

Medium::~Medium() { TakeDown(); }

// The checks that change nothing come first, so a machine without root, FUSE or a tool leaves
// work_ untouched.
bool Medium::Start(std::string& why) {
  if (geteuid() != 0) {
    why = std::string("mounting ") + NameOf(kind_) + " needs root";
    return false;
  }
  const bool fuse = kind_ == MediumKind::Fat32 || kind_ == MediumKind::Exfat || kind_ == MediumKind::Sshfs;
  if (fuse && access("/dev/fuse", R_OK | W_OK) != 0) {
    why = std::string("no FUSE here (/dev/fuse: ") + std::strerror(errno) + ")";
    return false;
  }
  struct Needs {
    MediumKind kind;
    std::vector<const char*> tools;
    const char* packages;
  };
  // The order within tools matters, because the cases below pick them by position: for Exfat
  // tools[0] makes the file system and tools[1] mounts it.
  static const Needs needs[] = {
      {MediumKind::Fat32, {"mkfs.vfat", "fusefat"}, "dosfstools, fusefat"},
      {MediumKind::Exfat, {"mkfs.exfat", "mount.exfat-fuse"}, "exfatprogs, exfat-fuse"},
      {MediumKind::Sshfs, {"sshd", "ssh-keygen", "sshfs"}, "openssh-server, openssh-client, sshfs"},
      {MediumKind::Btrfs, {"mkfs.btrfs"}, "btrfs-progs"},
      {MediumKind::Xfs, {"mkfs.xfs"}, "xfsprogs"},
      {MediumKind::Ext4, {"mkfs.ext4"}, "e2fsprogs"},
      {MediumKind::Ext4WithoutJournal, {"mkfs.ext4"}, "e2fsprogs"},
      {MediumKind::Tmpfs, {}, ""},
  };
  std::vector<std::string> tools;
  for (const Needs& n : needs) {
    if (n.kind != kind_) continue;
    for (const char* t : n.tools) {
      tools.push_back(FindTool(t));
      if (tools.back().empty()) {
        why = std::string(t) + " is missing (Debian packages: " + n.packages + ")";
        return false;
      }
    }
  }
  if (!MakeDir(mount_point_)) {
    why = "cannot make " + mount_point_ + ": " + std::strerror(errno);
    return false;
  }
  const std::string log = work_ + "/medium.log";
  const std::string image = work_ + "/medium.img";
  const auto failed = [&](const std::string& what) {
    why = what + " failed: " + LastLines(log);
    return false;
  };

  switch (kind_) {
    case MediumKind::Tmpfs:
      if (mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, "size=512m") != 0) {
        why = std::string("mount tmpfs: ") + std::strerror(errno);
        return false;
      }
      mounted_ = true;
      return true;

    case MediumKind::Fat32:
      if (!MakeImage(image, 96 << 20)) return failed("making the image");
      if (RunTool({tools[0], "-F", "32", image}, log) != 0) return failed("mkfs.vfat");
      // fusefat works on the image file itself, so this kind needs no loop device.
      if (RunTool({tools[1], "-o", "rw+", image, mount_point_}, log) != 0) return failed("fusefat");
      mounted_ = true;
      return true;

    case MediumKind::Exfat:
    case MediumKind::Btrfs:
    case MediumKind::Xfs:
    case MediumKind::Ext4:
    case MediumKind::Ext4WithoutJournal: {
      // Sizes: the smallest each mkfs takes, sparse images that cost nothing.
      const off_t size = kind_ == MediumKind::Xfs ? (320 << 20) : kind_ == MediumKind::Btrfs ? (256 << 20) : (96 << 20);
      if (!MakeImage(image, size)) return failed("making the image");
      std::vector<std::string> mkfs = {tools[0]};
      if (kind_ == MediumKind::Btrfs || kind_ == MediumKind::Xfs) mkfs.push_back("-q");
      if (kind_ == MediumKind::Ext4) mkfs.insert(mkfs.end(), {"-q", "-F"});
      if (kind_ == MediumKind::Ext4WithoutJournal) mkfs.insert(mkfs.end(), {"-q", "-F", "-O", "^has_journal"});
      mkfs.push_back(image);
      if (RunTool(mkfs, log) != 0) return failed(tools[0]);
      const Loop loop = AttachLoop(image, why);
      if (loop.device.empty()) return false;
      loop_device_ = loop.device;
      bool ok = false;
      if (kind_ == MediumKind::Exfat) {
        ok = RunTool({tools[1], loop_device_, mount_point_}, log) == 0;
        if (!ok) failed("mount.exfat-fuse");
      } else {
        // Both ext4 kinds mount as ext4; the missing journal is a property of the image, not a
        // type of its own.
        const char* type = kind_ == MediumKind::Btrfs ? "btrfs" : kind_ == MediumKind::Xfs ? "xfs" : "ext4";
        ok = mount(loop_device_.c_str(), mount_point_.c_str(), type, 0, nullptr) == 0;
        if (!ok) why = std::string("mount ") + type + ": " + std::strerror(errno);
      }
      // From here the mount alone holds the device, which detaches itself
      // when the mount is gone.
      close(loop.fd);
      // After a failed mount the close above dropped the last user, so the device frees itself,
      // and mounted_ stays false so that TakeDown skips the unmount.
      mounted_ = ok;
      return ok;
    }

    case MediumKind::Sshfs: {
      served_ = work_ + "/served";
      if (!MakeDir(served_) || !MakeDir(work_ + "/ssh")) return failed("making folders");
      const std::string keys = work_ + "/ssh";
      for (const char* key : {"host_key", "user_key"}) {
        if (RunTool({tools[1], "-q", "-t", "ed25519", "-N", "", "-C", "tandra-test", "-f", keys + "/" + key}, log) != 0) {
          return failed("ssh-keygen");
        }
      }
      // restrict turns off extras such as port forwarding and terminals for this key; the sftp
      // subsystem that sshfs needs still works.
      if (!WriteText(keys + "/authorized_keys", "restrict " + ReadText(keys + "/user_key.pub"), 0600)) {
        return failed("writing authorized_keys");
      }
      if (!StartSshd(why)) return false;
      const std::string host_pub = ReadText(keys + "/host_key.pub");
      // The entry names the port, so it can be written only after StartSshd has settled on one.
      // With StrictHostKeyChecking=yes the connection would be refused without it.
      if (!WriteText(keys + "/known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " + host_pub, 0600)) {
        return failed("writing known_hosts");
      }
      const struct passwd* me = getpwuid(geteuid());
      const std::string user = me != nullptr ? me->pw_name : "root";
      // BatchMode makes ssh fail instead of prompting, since standard input is /dev/null.
      // IdentitiesOnly keeps keys from an agent from being tried.
      const std::string options = "IdentityFile=" + keys + "/user_key,IdentitiesOnly=yes,BatchMode=yes," +
                                  "StrictHostKeyChecking=yes,UserKnownHostsFile=" + keys + "/known_hosts," +
                                  "LogLevel=ERROR";
      if (RunTool({tools[2], "-F", "/dev/null", "-p", std::to_string(port_), "-o", options,
                   user + "@127.0.0.1:" + served_, mount_point_},
                  log) != 0) {
        return failed("sshfs");
      }
      mounted_ = true;
      return true;
    }
  }
  return false;
}

bool Medium::StartSshd(std::string& why) {
  const std::string keys = work_ + "/ssh";
  const std::string log = work_ + "/sshd.log";
  // sshd insists on its privilege separation folder; Debian's service makes
  // it at boot, which has not happened where sshd was never started.
  MakeDir("/run/sshd");
  const std::string sshd = FindTool("sshd");
  // Each attempt takes a new port and rewrites the config, then polls up to 500 times with 10 ms
  // pauses, about 5 seconds. Five attempts that all time out take some 25 seconds.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeLoopbackPort();
    if (port_ == 0) break;
    const std::string config =
        "ListenAddress 127.0.0.1:" + std::to_string(port_) + "\n" +
        "AddressFamily inet\n"
        "HostKey " + keys + "/host_key\n" +
        "AuthorizedKeysFile " + keys + "/authorized_keys\n" +
        "AuthenticationMethods publickey\n"
        "PubkeyAuthentication yes\n"
        "PasswordAuthentication no\n"
        "KbdInteractiveAuthentication no\n"
        "PermitRootLogin prohibit-password\n"
        "UsePAM no\n"
        "StrictModes no\n"
        "PidFile none\n"
        "LogLevel ERROR\n"
        "Subsystem sftp internal-sftp\n";
    if (!WriteText(keys + "/sshd_config", config, 0600)) {
      why = "cannot write sshd_config";
      return false;
    }
    // -D keeps sshd in the foreground, so sshd_ is the pid of the server itself and can be killed
    // and waited for later. -e sends its messages to standard error, which Spawn puts in the log.
    sshd_ = Spawn({sshd, "-D", "-e", "-f", keys + "/sshd_config"}, log);
    if (sshd_ < 0) {
      why = "cannot start sshd";
      return false;
    }
    // Wait until it listens, or has ended (its port was taken meanwhile).
    for (int wait = 0; wait < 500; ++wait) {
      if (Accepts(port_)) return true;
      int status = 0;
      if (waitpid(sshd_, &status, WNOHANG) == sshd_) {
        // The child has been reaped, so its pid may be reused; -1 keeps the code below and
        // TakeDown from signalling another process.
        sshd_ = -1;
        break;
      }
      Pause(10);
    }
    if (sshd_ > 0) {
      kill(sshd_, SIGTERM);
      waitpid(sshd_, nullptr, 0);
      sshd_ = -1;
    }
  }
  why = "sshd did not start on 127.0.0.1: " + LastLines(log);
  return false;
}

// The mount goes before sshd, because an sshfs mount may still need its server while it is
// unmounted. Both fields are reset, so a second call does nothing.
void Medium::TakeDown() {
  if (mounted_) {
    // A FUSE daemon may still be answering the last calls: a few tries, then
    // let the kernel finish it lazily.
    bool done = false;
    for (int attempt = 0; attempt < 50 && !done; ++attempt) {
      // EINVAL or ENOENT means that nothing is mounted there, which is as good as success. Other
      // errors, such as EBUSY, are retried up to 50 times 20 ms apart, about a second.
      done = umount2(mount_point_.c_str(), 0) == 0 || errno == EINVAL || errno == ENOENT;
      if (!done) Pause(20);
    }
    if (!done) umount2(mount_point_.c_str(), MNT_DETACH);
    mounted_ = false;
  }
  if (sshd_ > 0) {
    kill(sshd_, SIGTERM);
    waitpid(sshd_, nullptr, 0);
    sshd_ = -1;
  }
}

}  // namespace tandra::test
