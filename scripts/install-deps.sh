#!/bin/sh
# Installs the Debian packages that building and testing need; does nothing when all
# are there. Usage: scripts/install-deps.sh [build] [ci] [fuzz] [bench]
set -eu

build="cmake make g++ pkg-config openssl libssl-dev nlohmann-json3-dev libgtest-dev util-linux bindfs"
ci="clang-format-14"
fuzz="clang-14 libclang-rt-14-dev"
bench="sudo"

wanted=""
[ $# -eq 0 ] && set -- build
for group in "$@"; do
    case "$group" in
        build) wanted="$wanted $build" ;;
        ci) wanted="$wanted $build $ci" ;;
        fuzz) wanted="$wanted $build $fuzz" ;;
        bench) wanted="$wanted $build $bench" ;;
        *) echo "install-deps: unknown group '$group'" >&2; exit 2 ;;
    esac
done

missing=""
for pkg in $wanted; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $pkg"
    fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    sudo=sudo
else
    sudo=
fi
echo "install-deps: installing$missing" >&2
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
# shellcheck disable=SC2086
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
