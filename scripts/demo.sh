#!/bin/sh
# Builds the daemon, starts it with the development PKI in a private /run, and shows a
# short session: a signed client served, an unsigned one refused, and the log.
# Usage: scripts/demo.sh [BUILD_DIR]
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
./scripts/install-deps.sh build
build="${1:-build}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUILLFEN_DEVELOPMENT_BUILD=ON >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
build=$(cd "$build" && pwd)

# The client is installed as the daemon wants it, root's and set-group-ID to a group of its
# own, which only root can do.
[ "$(id -u)" -eq 0 ] || { echo "demo.sh: installing the client needs root" >&2; exit 1; }
exec unshare --mount --propagation private sh -eu -c '
    root="$1"; build="$2"
    mount -t tmpfs -o mode=0755 quillfen-demo /run
    work=$(mktemp -d)
    trap "kill \$daemon 2>/dev/null || true; wait \$daemon 2>/dev/null || true; rm -rf \"\$work\"" EXIT

    # The daemon under test: the same code as quillfen-helper, trusting the dev root.
    "$build/bin/quillfen-helper-test" 2>"$work/log" &
    daemon=$!
    for _ in $(seq 50); do [ -S /run/quillfen.helper.sock ] && break; sleep 0.1; done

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
