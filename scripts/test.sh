#!/bin/sh
# Builds everything and runs the whole test suite. Usage: scripts/test.sh [BUILD_DIR [CMAKE_ARGS...]]
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh build package
build="${1:-build}"
[ $# -gt 0 ] && shift
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUILLFEN_DEVELOPMENT_BUILD=ON "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j"$(nproc)"
