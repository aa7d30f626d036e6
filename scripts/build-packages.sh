#!/bin/sh
# Builds the Debian packages quillfen-helper and libquillfen-helper-client-dev into
# BUILD_DIR (build-deb by default), as a release: prefix /usr, no tests, Debian's
# hardening build flags. Pass the trust anchor as a CMake argument.
# Usage: scripts/build-packages.sh [BUILD_DIR [CMAKE_ARGS...]]
#   e.g. scripts/build-packages.sh build-deb -DQUILLFEN_TRUST_ANCHOR=/path/to/anchors.pem
set -eu
cd "$(dirname "$0")/.."
build="${1:-build-deb}"
[ $# -gt 0 ] && shift

# What Debian builds its own packages with: stack protector, fortified libc calls, full
# RELRO with immediate binding. No -g: the packages ship stripped, and CPack strips the
# programs and the shared library but not the static one. The timing build is for bench/run
# alone: turned off last, so that neither the arguments nor a reused cache bring it in.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
    -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" "$@" -DQUILLFEN_STEP_TIMING=OFF
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cd "$build"
cpack -G DEB
