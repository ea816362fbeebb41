#!/usr/bin/env bash
# Installs the Debian 12 packages that Tandra needs, when they are missing:
# with apt-get as root, with sudo otherwise.
#   scripts/install-deps.sh                what building and running the window needs
#   scripts/install-deps.sh --tests        that and what the tests need as well
#   scripts/install-deps.sh --have-tests   installs nothing; exit status 0 when the
#                                          packages of the tests are all there
set -euo pipefail

# Building tandra and tandra-cli, and running the window: the compilers and
# build tools, the libraries, Qt (with its xcb platform plugin, which
# qt6-base-dev brings), Qt's Chinese texts and the CJK font the window's
# 宋体 is mapped to.
window_packages=(cmake ninja-build g++ libcli11-dev nlohmann-json3-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev fonts-noto-cjk qt6-translations-l10n)
# Building and running the tests: GoogleTest; the X server, window manager and
# X tools of the window tests; the file systems, FUSE and the sshd of the media
# and fault tests (libfuse3-dev and pkg-config for a FUSE file system of the
# tests' own); python3 for the output tests and the benchmarks, rsync for the
# benchmarks.
test_packages=(libgtest-dev libgmock-dev pkg-config python3 util-linux
  xvfb openbox x11-utils xdotool
  fuse3 libfuse3-dev dosfstools fusefat exfatprogs exfat-fuse openssh-client openssh-server sshfs
  btrfs-progs xfsprogs e2fsprogs rsync)

missing_of() {
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      echo "$p"
    fi
  done
}

case "${1:-}" in
  "") packages=("${window_packages[@]}") ;;
  --tests) packages=("${window_packages[@]}" "${test_packages[@]}") ;;
  --have-tests)
    if [ -z "$(missing_of "${test_packages[@]}")" ]; then exit 0; fi
    exit 1
    ;;
  *)
    echo "usage: $0 [--tests | --have-tests]" >&2
    exit 2
    ;;
esac

mapfile -t missing < <(missing_of "${packages[@]}")
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
else
  SUDO=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
# The tests start an sshd of their own on 127.0.0.1; the package's service
# must never start (it would listen on every address): Debian's unit and init
# script both stay off while /etc/ssh/sshd_not_to_be_run exists, and no
# service starts during this install.
policy_made=
if [[ " ${missing[*]} " == *" openssh-server "* ]]; then
  "${SUDO[@]}" mkdir -p /etc/ssh
  "${SUDO[@]}" touch /etc/ssh/sshd_not_to_be_run
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | "${SUDO[@]}" tee /usr/sbin/policy-rc.d >/dev/null
    "${SUDO[@]}" chmod 755 /usr/sbin/policy-rc.d
    policy_made=1
  fi
fi
"${SUDO[@]}" apt-get update -qq
status=0
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
if [ -n "$policy_made" ]; then "${SUDO[@]}" rm -f /usr/sbin/policy-rc.d; fi
exit "$status"
