// Mounts one medium of the test harness (media.h) for a benchmark or by hand:
//
//     tandra-mount-medium KIND WORK
//
// KIND is FAT32, exFAT, sshfs, btrfs, xfs, ext4 or tmpfs; WORK an existing,
// empty folder that takes the image, the keys and the mount point. Prints the
// mount point and (for sshfs) the served folder on two lines, then keeps the
// medium until its standard input ends (the caller closes it or exits), and
// takes it down: unmounted, sshd stopped. A signal (Ctrl+C, kill) takes it
// down as well.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "media.h"

namespace {

void Interrupted(int) {}

}  // namespace

int main(int argc, char** argv) {
  using tandra::test::MediumKind;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s KIND WORK\n", argv[0]);
    return 2;
  }
  const MediumKind kinds[] = {MediumKind::Fat32, MediumKind::Exfat, MediumKind::Sshfs, MediumKind::Btrfs,
                              MediumKind::Xfs,   MediumKind::Ext4,  MediumKind::Tmpfs};
  const MediumKind* kind = nullptr;
  for (const MediumKind& k : kinds) {
    if (std::strcmp(argv[1], tandra::test::NameOf(k)) == 0) kind = &k;
  }
  if (kind == nullptr) {
    std::fprintf(stderr, "%s: unknown kind %s\n", argv[0], argv[1]);
    return 2;
  }
  std::string why;
  const std::unique_ptr<tandra::test::Medium> medium = tandra::test::Medium::Mount(*kind, argv[2], why);
  if (!medium) {
    std::fprintf(stderr, "%s: %s\n", argv[0], why.c_str());
    return 1;
  }
  std::printf("%s\n%s\n", medium->path().c_str(), medium->served().c_str());
  std::fflush(stdout);
  // Without SA_RESTART: a signal ends the read below, and the medium goes.
  struct sigaction action {};
  action.sa_handler = Interrupted;
  sigemptyset(&action.sa_mask);
  for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(signo, &action, nullptr);
  char buffer[256];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
