#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing Tandra need, when
# they are missing: with apt-get as root, with sudo otherwise.
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libcli11-dev nlohmann-json3-dev python3 util-linux
  qt6-base-dev qt6-base-dev-tools libgl-dev fonts-noto-cjk qt6-translations-l10n
  xvfb openbox x11-utils xdotool
  fuse3 libfuse3-dev dosfstools fusefat exfatprogs exfat-fuse openssh-client openssh-server sshfs
  btrfs-progs xfsprogs e2fsprogs rsync)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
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
