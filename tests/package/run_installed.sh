#!/bin/sh
# Run by package_test.sh in fresh mount and pid namespaces: unpacks the packages into a
# tmpfs root that holds nothing else but the host libraries their binaries link (bound
# in read-only, file by file), starts the installed /usr/libexec/quillfen-helper there
# and talks to it with a copy of the installed client signed by the installed
# quillfen-codesign, and with each APPLICATION, programs built on the packaged library. Each
# is signed in the root, then installed by INSTALLER (quillfen-install-client --as-is) as the
# client is: root's and set-group-ID to a group of its own.
# Usage: run_installed.sh HELPER_DEB DEV_DEB PKI_DIR INSTALLER ROOT [APPLICATION...]
set -eu
helper=$1
dev=$2
pki=$3
installer=$4
root=$5
shift 5
mount --make-rprivate /
mkdir -p "$root"
mount -t tmpfs -o mode=0755 quillfen-package-root "$root"
dpkg-deb -x "$helper" "$root"
dpkg-deb -x "$dev" "$root"

# The host libraries and loader the installed programs need, at their own paths: a
# library the tree lacks, or one that the daemon would not count as a system file, shows.
mkdir -p "$root/usr/lib64"
ln -s usr/lib64 "$root/lib64"
ln -s ../lib/x86_64-linux-gnu/ld-linux-x86-64.so.2 "$root/usr/lib64/ld-linux-x86-64.so.2"
for program in "$root/usr/libexec/quillfen-helper" "$root/usr/bin/quillfen-codesign" \
    "$root/usr/bin/quillfen-helper-client" "$@"; do
    LD_LIBRARY_PATH="$root/usr/lib/x86_64-linux-gnu" ldd "$program" |
        awk '/=> \// { print $3 } /^\t\/lib64/ { print $1 }'
done | sort -u | while read -r library; do
    # The soname links as they are on the host, then the file they lead to.
    path="$(readlink -f "$(dirname "$library")")/$(basename "$library")"
    case $path in "$root"/*) continue ;; esac
    while [ -L "$path" ]; do
        target=$(readlink "$path")
        mkdir -p "$root$(dirname "$path")"
        [ -L "$root$path" ] || ln -s "$target" "$root$path"
        case $target in /*) ;; *) target="$(dirname "$path")/$target" ;; esac
        path="$(readlink -f "$(dirname "$target")")/$(basename "$target")"
    done
    mkdir -p "$root$(dirname "$path")"
    [ -e "$root$path" ] || { : >"$root$path"; mount --bind -o ro "$path" "$root$path"; }
done

mkdir -p "$root/proc" "$root/dev" "$root/run" "$root/var" "$root/usr/local/bin" "$root/pki" \
    "$root/stage"
mkdir -m 1777 "$root/tmp"
ln -s ../run "$root/var/run"
mount -t proc proc "$root/proc"
: >"$root/dev/null"
mount --bind /dev/null "$root/dev/null"
cp "$pki/leaf.key" "$pki/leaf.pem" "$pki/intermediate.pem" "$pki/root.pem" "$root/pki/"

. "$(dirname "$0")/../support/shell_support.sh"
# expect NAME EXPECTED_OUTPUT EXPECTED_STATUS COMMAND...: run in the root, output and status.
expect() {
    name=$1
    expected=$2
    expected_status=$3
    shift 3
    status=0
    output=$(chroot "$root" "$@" 2>&1) || status=$?
    [ "$output" = "$expected" ] || fail "$name: output '$output', expected '$expected'"
    [ "$status" = "$expected_status" ] || fail "$name: status $status, expected $expected_status"
}

# sign_and_install NAME FROM: signed in the root, then installed as /usr/local/bin/NAME.
sign_and_install() {
    cp "$2" "$root/stage/$1"
    expect "signing $1" "" 0 /usr/bin/quillfen-codesign sign --identifier quillfen \
        --key /pki/leaf.key --cert /pki/leaf.pem --chain /pki/intermediate.pem \
        --anchor /pki/root.pem "/stage/$1"
    "$installer" --as-is "$root/stage/$1" "$root/usr/local/bin/$1" || fail "installing $1"
}
sign_and_install quillfen "$root/usr/bin/quillfen-helper-client"
"$installer" --as-is "$root/usr/bin/quillfen-helper-client" "$root/usr/local/bin/unsigned-client" ||
    fail "installing unsigned-client"
# The installed signer embeds the same anchors as the installed daemon.
expect "verify with the built-in anchors" "/usr/local/bin/quillfen : signature valide (identifiant quillfen)" 0 \
    /usr/bin/quillfen-codesign verify /usr/local/bin/quillfen

chroot "$root" /usr/libexec/quillfen-helper 2>"$root/daemon.log" &
daemon=$!
for _ in $(seq 100); do [ -S "$root/run/quillfen.helper.sock" ] && break; sleep 0.05; done
[ -S "$root/run/quillfen.helper.sock" ] || fail "no socket: $(cat "$root/daemon.log")"

expect "PING" "PONG uid=0" 0 /usr/local/bin/quillfen PING
expect "VERSION" "OK 1" 0 /usr/local/bin/quillfen VERSION
expect "exec of an installed tool" "quillfen-codesign (QuillfenHelper) 1" 0 \
    /usr/local/bin/quillfen exec -- /usr/bin/quillfen-codesign --version
expect "unsigned client" "ERROR unauthorized" 0 /usr/local/bin/unsigned-client PING
for application in "$@"; do
    app=$(basename "$application")
    sign_and_install "$app" "$application"
    expect "$app" "quillfen-codesign (QuillfenHelper) 1" 0 "/usr/local/bin/$app"
done

kill "$daemon"
wait "$daemon" 2>/dev/null || true
log=$(cat "$root/daemon.log")
case $log in
    "QuillfenHelper: version 1 à l'écoute sur /var/run/quillfen.helper.sock, uid 0, contrôle de l'appelant actif"*) ;;
    *) fail "start line missing: $log" ;;
esac
case $log in *"exec /usr/bin/quillfen-codesign --version → 0"*) ;; *) fail "no exec line: $log" ;; esac
case $log in *"appelant refusé (pid "*") : signature non conforme, OSStatus -67062"*) ;; *) fail "no refusal: $log" ;; esac
finish
echo "installed daemon serves the signed client: ok"
