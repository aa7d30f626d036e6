#!/bin/sh
# Run by package_test.sh in fresh mount and pid namespaces. Installs the packages with
# dpkg into a tmpfs root of their own, the maintainer scripts running outside it under
# DPKG_ROOT, with units of the same name in /etc and /usr/local that the postinst must warn
# of; builds the example of quillfen-helper-client(3) against the installed -dev with
# pkg-config and with CMake; binds in, read-only and file by file, the host libraries the
# installed programs link; starts the installed /usr/libexec/quillfen-helper there and
# talks to it with a copy of the installed client signed by the installed quillfen-codesign,
# with the examples, and with an unsigned copy, each installed by INSTALLER
# (quillfen-install-client --as-is) as the client is: root's and set-group-ID to a group of
# its own. Then removes and purges the packages, which must leave none of their files.
# Usage: run_installed.sh SOURCE_DIR DEBS_DIR PKI_DIR INSTALLER ROOT
set -eu
source_dir=$1
debs=$2
pki=$3
installer=$4
root=$5
. "$source_dir/tests/support/shell_support.sh"
# expect_in WHAT TEXT NEEDLE
expect_in() {
    case $2 in
        *"$3"*) ;;
        *) fail "$1 lacks '$3'" ;;
    esac
}
packages="quillfen-helper libquillfen-helper-client1 libquillfen-helper-client-dev quillfen-codesign"
unit=quillfen-helper.service
mount --make-rprivate /
mkdir -p "$root"
mount -t tmpfs -o mode=0755 quillfen-package-root "$root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"

# -- install; the root has none of the libraries the packages depend on (--force-depends)
for dir in /etc/systemd/system /usr/local/lib/systemd/system; do
    mkdir -p "$root$dir"
    printf '[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target\n' >"$root$dir/$unit"
done
host_state="/etc/systemd/system/multi-user.target.wants/$unit /var/lib/systemd/deb-systemd-helper-enabled/$unit.dsh-also"
host_before=$(ls -d $host_state 2>/dev/null || true)
debs_list=""
for package in $packages; do
    debs_list="$debs_list $debs/${package}_1-1_amd64.deb"
done
# shellcheck disable=SC2086
output=$(dpkg --root "$root" --force-script-chrootless --force-depends -i $debs_list 2>&1) ||
    fail "dpkg -i: $output"
expect_in "dpkg -i" "$output" "quillfen-helper : unité $unit activée mais non démarrée : installation dans $root"
expect_in "dpkg -i" "$output" "quillfen-helper : avertissement : /etc/systemd/system/$unit remplace l'unité du paquet /lib/systemd/system/$unit"
expect_in "dpkg -i" "$output" "quillfen-helper : avertissement : /usr/local/lib/systemd/system/$unit remplace l'unité du paquet"
rm "$root/etc/systemd/system/$unit" "$root/usr/local/lib/systemd/system/$unit"
for package in $packages; do
    status=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f '${Status}' "$package" 2>&1) || true
    [ "$status" = "install ok installed" ] || fail "$package in the root: $status"
done
[ -L "$root/etc/systemd/system/multi-user.target.wants/$unit" ] || fail "the unit was not enabled in the root"
[ "$(ls -d $host_state 2>/dev/null || true)" = "$host_before" ] || fail "installing into the root enabled the host's unit"

# -- the example of quillfen-helper-client(3), built against the installed -dev, made to
# run a tool the root holds
app=$root/stage/app
mkdir -p "$app"
awk '/^# EXEMPLE/ { inside = 1; next } inside && /^```/ { fences++; if (fences == 2) exit; next }
     inside && fences == 1' "$source_dir/docs/man/quillfen-helper-client.3.scd" |
    sed -e 's/\\\\n/\\n/' -e 's|"/usr/bin/uname", {"-a"}|"/usr/bin/quillfen-codesign", {"--version"}|' \
        >"$app/main.cpp"
grep -q quillfen-codesign "$app/main.cpp" || fail "the page's example changed shape"
pc=$root/usr/lib/x86_64-linux-gnu/pkgconfig/quillfen-helper-client.pc
grep -qx 'prefix=/usr' "$pc" || fail "the pkg-config file's prefix is not /usr: $(grep prefix= "$pc")"
flags=$(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$root/usr/lib/x86_64-linux-gnu/pkgconfig \
    pkg-config --cflags --libs quillfen-helper-client | sed 's/ *$//') ||
    fail "pkg-config found no quillfen-helper-client"
[ "$flags" = "-std=c++20 -I$root/usr/include -L$root/usr/lib/x86_64-linux-gnu -l:libquillfen-helper-client.a" ] ||
    fail "pkg-config flags: $flags"
apps=""
# Only what pkg-config gives: the C++ standard comes from its Cflags.
# shellcheck disable=SC2086
if g++ -o "$app/app-pkg-config" "$app/main.cpp" $flags >"$app/build.log" 2>&1; then
    apps="app-pkg-config"
else
    fail "the example does not build with pkg-config: $(cat "$app/build.log")"
fi
cat >"$app/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(app LANGUAGES CXX)
find_package(QuillfenHelperClient REQUIRED)
add_executable(app-cmake main.cpp)
target_link_libraries(app-cmake PRIVATE QuillfenHelper::client)
CMAKE
if cmake -S "$app" -B "$app/build" -DCMAKE_PREFIX_PATH="$root/usr" >"$app/build.log" 2>&1 &&
    cmake --build "$app/build" >>"$app/build.log" 2>&1; then
    cp "$app/build/app-cmake" "$app/"
    apps="$apps app-cmake"
else
    fail "the example does not build with CMake: $(cat "$app/build.log")"
fi
rm -rf "$app/build"

# -- the host libraries and loader the installed programs need, at their own paths: a
# library the root lacks, or one that the daemon would not count as a system file, shows
mkdir -p "$root/usr/lib64"
ln -s usr/lib64 "$root/lib64"
ln -s ../lib/x86_64-linux-gnu/ld-linux-x86-64.so.2 "$root/usr/lib64/ld-linux-x86-64.so.2"
bound=$root/stage/bound
for program in "$root/usr/libexec/quillfen-helper" "$root/usr/bin/quillfen-codesign" \
    "$root/usr/bin/quillfen-helper-client" "$app/app-pkg-config" "$app/app-cmake"; do
    [ -e "$program" ] || continue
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
    if [ ! -e "$root$path" ]; then
        : >"$root$path"
        mount --bind -o ro "$path" "$root$path"
        echo "$root$path" >>"$bound"
    fi
done

mkdir -p "$root/proc" "$root/dev" "$root/run" "$root/usr/local/bin" "$root/pki"
mkdir -m 1777 "$root/tmp"
ln -s ../run "$root/var/run"
mount -t proc proc "$root/proc"
: >"$root/dev/null"
mount --bind /dev/null "$root/dev/null"
cp "$pki/leaf.key" "$pki/leaf.pem" "$pki/intermediate.pem" "$pki/root.pem" "$root/pki/"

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

chroot "$root" /usr/libexec/quillfen-helper 2>"$root/stage/daemon.log" &
daemon=$!
for _ in $(seq 100); do [ -S "$root/run/quillfen.helper.sock" ] && break; sleep 0.05; done
[ -S "$root/run/quillfen.helper.sock" ] || fail "no socket: $(cat "$root/stage/daemon.log")"

expect "PING" "PONG uid=0" 0 /usr/local/bin/quillfen PING
expect "VERSION" "OK 1" 0 /usr/local/bin/quillfen VERSION
expect "exec of an installed tool" "quillfen-codesign (QuillfenHelper) 1" 0 \
    /usr/local/bin/quillfen exec -- /usr/bin/quillfen-codesign --version
expect "unsigned client" "ERROR unauthorized" 0 /usr/local/bin/unsigned-client PING
for application in $apps; do
    sign_and_install "$application" "$app/$application"
    expect "$application" "quillfen-codesign (QuillfenHelper) 1" 0 "/usr/local/bin/$application"
done

kill "$daemon"
wait "$daemon" 2>/dev/null || true
log=$(cat "$root/stage/daemon.log")
case $log in
    "QuillfenHelper: version 1 à l'écoute sur /var/run/quillfen.helper.sock, uid 0, contrôle de l'appelant actif"*) ;;
    *) fail "start line missing: $log" ;;
esac
expect_in "the daemon's log" "$log" "exec /usr/bin/quillfen-codesign --version → 0"
expect_in "the daemon's log" "$log" ") : signature non conforme, OSStatus -67062"

# -- removal masks the unit; purge leaves none of the packages' files nor the unit's state
# shellcheck disable=SC2086
output=$(dpkg --root "$root" --force-script-chrootless --force-depends -r $packages 2>&1) ||
    fail "dpkg -r: $output"
[ "$(readlink "$root/etc/systemd/system/$unit")" = /dev/null ] || fail "removal did not mask the unit"
# shellcheck disable=SC2086
output=$(dpkg --root "$root" --force-script-chrootless --force-depends --purge $packages 2>&1) ||
    fail "dpkg --purge: $output"
for package in $packages; do
    dpkg-deb -c "$debs/${package}_1-1_amd64.deb" | awk '$1 !~ /^d/ { print substr($6, 2) }' |
        while read -r path; do
            [ ! -e "$root$path" ] && [ ! -L "$root$path" ] || echo "$path"
        done
done >"$root/stage/left"
[ ! -s "$root/stage/left" ] || fail "purge left $(tr '\n' ' ' <"$root/stage/left")"
for path in "/etc/systemd/system/$unit" "/etc/systemd/system/multi-user.target.wants/$unit" \
    "/var/lib/systemd/deb-systemd-helper-enabled/$unit.dsh-also" \
    "/var/lib/systemd/deb-systemd-helper-masked/$unit"; do
    [ ! -e "$root$path" ] && [ ! -L "$root$path" ] || fail "purge left $path"
done
status=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f '${db:Status-Abbrev}\n' $packages 2>/dev/null | sort -u)
[ -z "$(echo "$status" | grep -v '^un\|^ *$')" ] || fail "after purge: $status"
finish
echo "installed packages serve the signed client and purge cleanly: ok"
