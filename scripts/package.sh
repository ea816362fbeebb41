#!/usr/bin/env bash
# Builds the Debian packages into build/package/:
#   tandra-cli_<version>_<arch>.deb  the command line (no Qt, no fonts)
#   tandra_<version>_<arch>.deb      the window, its desktop entry and manual
# and their debugging symbols (tandra-cli-dbgsym, tandra-dbgsym, .ddeb).
# It builds as Debian's own packages are built: with the flags of
# dpkg-buildflags (every hardening feature on), build type None, and the
# tests run before packing unless DEB_BUILD_OPTIONS holds "nocheck". Then it
# checks the desktop entry and the AppStream data. Check the packages with
#   lintian --fail-on error,warning build/package/*.deb
# The packages of the tests and lintian are installed only when the packages
# are checked, not with "nocheck".
set -euo pipefail
cd "$(dirname "$0")/.."
tests=ON
case " ${DEB_BUILD_OPTIONS:-} " in *" nocheck "*) tests=OFF ;; esac
extra=(dpkg-dev desktop-file-utils appstream fp-utils)
if [ "$tests" = ON ]; then
  bash scripts/install-deps.sh --tests
  extra+=(lintian)
else
  bash scripts/install-deps.sh
fi
missing=()
for p in "${extra[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then SUDO=(); else SUDO=(sudo); fi
  "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
# CMake reads no CPPFLAGS: the preprocessor's flags (-D_FORTIFY_SOURCE=2) go
# with the compiler's, as Debian's CMake builds pass them.
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"
cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DTANDRA_BUILD_TESTS="$tests" -DTANDRA_TEST_HOOKS=OFF -DTANDRA_WERROR=OFF -DTANDRA_STATIC_CXX_RUNTIME=OFF >/dev/null
cmake --build build/package
if [ "$tests" = ON ]; then
  ctest --test-dir build/package --output-on-failure -j "$(nproc)"
fi
desktop-file-validate build/package/data/net.tandra.Tandra.desktop
appstreamcli validate --no-net data/net.tandra.Tandra.metainfo.xml
rm -f build/package/*.deb build/package/*.ddeb
(cd build/package && cpack -G DEB >/dev/null)
# CPack's symbol packages name their files by the build paths in md5sums and
# have no documentation folder: repack each one as Debian's own are made, its
# folder in /usr/share/doc a link to the one of the package it belongs to.
for ddeb in build/package/*.ddeb; do
  root="$(mktemp -d)"
  chmod 0755 "$root"
  dpkg-deb -R "$ddeb" "$root"
  name="$(dpkg-deb -f "$ddeb" Package)"
  mkdir -p "$root/usr/share/doc"
  ln -s "${name%-dbgsym}" "$root/usr/share/doc/$name"
  find "$root/usr" -type f -exec chmod 0644 {} +
  (cd "$root" && find usr -type f | LC_ALL=C sort | xargs md5sum) >"$root/DEBIAN/md5sums"
  dpkg-deb --root-owner-group --build "$root" "$ddeb" >/dev/null
  rm -rf "$root"
done
ls build/package/*.deb build/package/*.ddeb
