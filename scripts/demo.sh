#!/bin/sh
# Builds the daemon, starts it with the development PKI in a private /run, and shows a
# short session: a signed client served, an unsigned one refused, and the log.
# Usage: scripts/demo.sh [BUILD_DIR]
# Each step is said as it starts; what the configure and the build print is kept in
# BUILD_DIR/demo.log, which a failure names.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
say() { echo "demo: $*" >&2; }

# The client is installed as the daemon wants it, root's and set-group-ID to a group of its
# own, which only root can do.
[ "$(id -u)" -eq 0 ] || { echo "demo.sh: installing the client needs root" >&2; exit 1; }
say "checking the packages that the build needs"
./scripts/install-deps.sh build
build="${1:-build}"
mkdir -p "$build"
build=$(cd "$build" && pwd)
log=$build/demo.log
: >"$log"

say "configuring the build in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUILLFEN_DEVELOPMENT_BUILD=ON >>"$log" 2>&1 ||
    { say "configuring failed; the whole output is in $log"; exit 1; }
say "building the daemon, the client and the signing tool"
# The build's own progress on standard output and in the log; its status comes out on
# descriptor 4, around the pipe (sh has no pipefail).
{
    status=$( (
        {
            ended=0
            cmake --build "$build" -j"$(nproc)" --target quillfen-helper-test quillfen-helper-client \
                quillfen-install-client 2>&1 4>&- || ended=$?
            echo "$ended" >&4
        } | tee -a "$log" >&3
    ) 4>&1)
} 3>&1
[ "$status" -eq 0 ] || { say "the build failed; the whole output is in $log"; exit 1; }

say "starting the daemon in a private /run, with a signed client and an unsigned copy"
exec unshare --mount --propagation private sh -eu -c '
    root="$1"; build="$2"
    mount -t tmpfs -o mode=0755 quillfen-demo /run
    work=$(mktemp -d)
    trap "kill \$daemon 2>/dev/null || true; wait \$daemon 2>/dev/null || true; rm -rf \"\$work\"" EXIT

    # The daemon under test: the same code as quillfen-helper, trusting the dev root.
    "$build/bin/quillfen-helper-test" 2>"$work/log" &
    daemon=$!
    for _ in $(seq 50); do [ -S /run/quillfen.helper.sock ] && break; sleep 0.1; done
    if [ ! -S /run/quillfen.helper.sock ]; then
        echo "demo: the daemon did not start; its log:" >&2
        cat "$work/log" >&2
        exit 1
    fi

    # A signed client (identifier quillfen, team R7TQ2MX5LB) and an unsigned copy, both
    # installed as the client is: signed, then root and set-group-ID to a group nobody is in.
    "$build/bin/quillfen-install-client" "$build/bin/quillfen-helper-client" "$work/quillfen"
    "$build/bin/quillfen-install-client" --as-is "$build/bin/quillfen-helper-client" \
        "$work/unsigned-client"
    client="$work/quillfen"

    show() { printf "\n\$ %s\n" "$*"; "$@" || echo "(exit status $?)"; }
    show "$client" PING
    show "$client" VERSION
    show "$client" "{\"path\":\"/usr/bin/uname\",\"args\":[\"-a\"]}"
    show "$client" "{\"path\":\"/bin/sleep\",\"args\":[\"5\"],\"timeout\":1}"
    show "$client" "{\"path\":\"sleep\"}"
    show "$client" exec -- /bin/echo "bonjour de la part de l’outil"
    show "$work/unsigned-client" PING
    printf "\n-- daemon log --\n"
    cat "$work/log"
' demo "$root" "$build"
