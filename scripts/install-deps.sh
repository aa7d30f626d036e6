#!/bin/sh
# Installs the Debian packages that building and testing need; does nothing when all
# are there. Usage: scripts/install-deps.sh [build] [package] [ci] [fuzz] [bench]
# When another package manager run holds dpkg's or apt's lock, waits for it up to
# QUILLFEN_APT_LOCK_TIMEOUT seconds (600 by default), saying who holds it.
set -eu

# scdoc renders the manual pages and man-db checks them. The package group builds the
# Debian packages (dpkg-buildpackage wants build-essential) and checks them (lintian;
# systemd-analyze); the suite's package test needs it too.
build="cmake make g++ pkg-config openssl libssl-dev nlohmann-json3-dev libgtest-dev util-linux bindfs
    scdoc man-db"
package="debhelper build-essential dpkg-dev file lintian systemd"
ci="clang-format-14"
fuzz="clang-14 libclang-rt-14-dev"
bench="sudo"

wanted=""
[ $# -eq 0 ] && set -- build
for group in "$@"; do
    case "$group" in
        build) wanted="$wanted $build" ;;
        package) wanted="$wanted $build $package" ;;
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

# Right after boot unattended-upgrades holds these for minutes, and apt-get update gives
# up at once on a held lock whatever DPkg::Lock::Timeout says, so wait here for all of
# them. dpkg and apt take POSIX record locks, which /proc/locks lists by inode.
lock_timeout=${QUILLFEN_APT_LOCK_TIMEOUT:-600}
locks="/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock"
waited=0

# The pid holding a lock on file $1 ("?" for a lock owned by no process), or nothing.
lock_holder() {
    [ -e "$1" ] || return 0
    inode=$(stat -c %i "$1")
    awk -v inode="$inode" '{ n = split($6, id, ":"); if (id[n] == inode) { print ($5 > 0 ? $5 : "?"); exit } }' /proc/locks
}

wait_for_package_locks() {
    while :; do
        held=""
        for lock in $locks; do
            pid=$(lock_holder "$lock")
            if [ -n "$pid" ]; then
                held=$lock
                break
            fi
        done
        [ -z "$held" ] && return 0
        name=$(cat "/proc/$pid/comm" 2>/dev/null || echo "?")
        if [ "$waited" -ge "$lock_timeout" ]; then
            echo "install-deps: gave up after $lock_timeout s: $held is still held by process $pid ($name)" >&2
            [ -z "$log" ] || rm -f "$log"
            exit 1
        fi
        if [ $((waited % 30)) -eq 0 ]; then
            echo "install-deps: waiting for $held, held by process $pid ($name), another package manager run (up to $lock_timeout s)" >&2
        fi
        sleep 1
        waited=$((waited + 1))
    done
}

# apt-get's whole output goes to the log; what it says of its progress (APT::Status-Fd), a
# line per tenth of the way, to standard error. The log is named when apt-get fails and
# removed once every package is in.
log=""

# apt COMMAND ARGS...: apt-get COMMAND ARGS as root. The redirections happen in root's shell,
# since sudo closes every descriptor above 2.
apt() {
    [ -n "$log" ] || log=$(mktemp "${TMPDIR:-/tmp}/quillfen-install-deps.XXXXXX")
    echo "install-deps: apt-get $1" >&2
    # The exit status comes out on descriptor 4, around the pipe (sh has no pipefail).
    status=$( (
        {
            ended=0
            $sudo env DEBIAN_FRONTEND=noninteractive sh -c \
                'log=$1; shift; exec apt-get "$@" -o APT::Status-Fd=3 3>&1 >>"$log" 2>&1' \
                apt-get "$log" "$@" 4>&- || ended=$?
            echo "$ended" >&4
        } | show_progress "apt-get $1" >&2
    ) 4>&1)
    if [ "$status" -ne 0 ]; then
        echo "install-deps: apt-get $1 failed with status $status; its whole output is in $log" >&2
        exit 1
    fi
}

# Status lines are KIND:ITEM:PERCENT:TEXT, KIND dlstatus or pmstatus.
show_progress() {
    awk -F: -v step="$1" '
        $1 == "dlstatus" || $1 == "pmstatus" {
            phase = $1 == "dlstatus" ? "downloading" : "installing"
            percent = int($3)
            if (phase != shown || percent >= due) {
                text = $0
                sub(/^[^:]*:[^:]*:[^:]*:/, "", text)
                printf "install-deps: %s, %s %d%%: %s\n", step, phase, percent, text
                fflush()
                shown = phase
                due = percent - percent % 10 + 10
            }
        }'
}

echo "install-deps: installing$missing" >&2
wait_for_package_locks
apt update
wait_for_package_locks
# The install waits on its own for a run that starts between the check and this line.
# shellcheck disable=SC2086
apt install -y --no-install-recommends -o DPkg::Lock::Timeout=$((lock_timeout - waited + 1)) \
    $missing
rm -f "$log"
echo "install-deps: done" >&2
