#!/usr/bin/env bash
# Builds the .deb package (build/package/tandra_<version>_amd64.deb) and
# checks the desktop entry and the AppStream data, installing what that needs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
extra=()
for p in dpkg-dev desktop-file-utils appstream fp-utils; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || extra+=("$p")
done
if [ ${#extra[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then SUDO=(); else SUDO=(sudo); fi
  "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${extra[@]}"
fi
# -O2: GCC 12 reports false -Wrestrict warnings inside std::string at -O3.
cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DTANDRA_BUILD_TESTS=OFF >/dev/null
cmake --build build/package
desktop-file-validate build/package/data/net.tandra.Tandra.desktop
appstreamcli validate --no-net data/net.tandra.Tandra.metainfo.xml
(cd build/package && cpack -G DEB >/dev/null)
ls build/package/tandra_*_amd64.deb
