#!/bin/sh
# Builds the Debian packages (debian/) with dpkg-buildpackage, from a copy of this tree in
# a scratch directory, so that the tree itself gains no build output. Leaves the .deb files
# (the -dbgsym ones included), the .changes and the .buildinfo in OUTPUT_DIR, build-deb by
# default, replacing those of an earlier run. The trust anchor comes from the environment:
#   QUILLFEN_TRUST_ANCHOR=/path/to/anchors.pem scripts/build-packages.sh [OUTPUT_DIR]
# CMAKE_BUILD_PARALLEL_LEVEL sets the number of build jobs (all processors by default).
set -eu
if [ $# -gt 1 ]; then
    echo "usage: scripts/build-packages.sh [OUTPUT_DIR]" >&2
    exit 2
fi
output=${1:-build-deb}
anchor=${QUILLFEN_TRUST_ANCHOR:-}
if [ -n "$anchor" ]; then
    [ -f "$anchor" ] || { echo "build-packages: no such trust anchor file: $anchor" >&2; exit 1; }
    anchor=$(realpath "$anchor")
fi
mkdir -p "$output"
output=$(realpath "$output")
cd "$(dirname "$0")/.."
./scripts/install-deps.sh package

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
trap 'exit 1' INT TERM
copy=$scratch/quillfen-helper
mkdir "$copy"
# The tree's own files: in a checkout, those git tracks or would track; otherwise all but
# the CMake build directories.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard |
        xargs -0 sh -c 'for f; do if [ -e "$f" ] || [ -L "$f" ]; then printf "%s\0" "$f"; fi; done' files
else
    excluded=$(find . -name CMakeCache.txt -printf '%h\n')
    # shellcheck disable=SC2086
    find . -mindepth 1 \( -name .git $(for dir in $excluded; do printf ' -o -path %s' "$dir"; done) \) \
        -prune -o \! -type d -print0
fi | tar --null -cf - -T - | tar -xf - -C "$copy"

(cd "$copy" && QUILLFEN_TRUST_ANCHOR=$anchor dpkg-buildpackage -us -uc -b \
    -j"${CMAKE_BUILD_PARALLEL_LEVEL:-auto}")

rm -f "$output"/*.deb "$output"/*.changes "$output"/*.buildinfo
mv "$scratch"/*.deb "$scratch"/*.changes "$scratch"/*.buildinfo "$output/"
echo "build-packages: packages in $output"
