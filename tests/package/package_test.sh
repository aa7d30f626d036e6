#!/bin/sh
# Builds the Debian packages from this tree with scripts/build-packages.sh, the
# development root as trust anchor, checks their fields and contents with dpkg-deb and
# lintian, runs the maintainer scripts against stand-ins for systemd's helpers, then
# installs the packages with dpkg into a root of their own, runs the installed daemon
# there (run_installed.sh) and purges them.
# Usage: package_test.sh SOURCE_DIR PKI_DIR INSTALLER
#   INSTALLER is the tests' quillfen-install-client.
set -eu
source_dir=$1
pki=$2
installer=$3
. "$(dirname "$0")/../support/shell_support.sh"
scratch_dir
# expect_in WHAT TEXT NEEDLE
expect_in() {
    case $2 in
        *"$3"*) ;;
        *) fail "$1 lacks '$3'" ;;
    esac
}
# expect_not_in WHAT TEXT NEEDLE
expect_not_in() {
    case $2 in
        *"$3"*) fail "$1 holds '$3'" ;;
    esac
}

# -- build the packages once, as the README says
debs=$work/debs
QUILLFEN_TRUST_ANCHOR=$pki/root.pem CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4} \
    "$source_dir/scripts/build-packages.sh" "$debs" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; exit 1; }
! grep -q "trusts no" "$work/build.log" || fail "a build with an anchor warned"
deb() { echo "$debs/$1_1-1_amd64.deb"; }
helper=$(deb quillfen-helper)
library=$(deb libquillfen-helper-client1)
dev=$(deb libquillfen-helper-client-dev)
codesign=$(deb quillfen-codesign)
for package in quillfen-helper libquillfen-helper-client1 libquillfen-helper-client-dev \
    quillfen-codesign quillfen-helper-dbgsym libquillfen-helper-client1-dbgsym \
    quillfen-codesign-dbgsym; do
    [ -f "$(deb "$package")" ] || fail "no package $package"
done
[ -f "$debs/quillfen-helper_1-1_amd64.changes" ] || fail "no .changes file"
finish

# -- fields: one line per package, its section, Multi-Arch and Depends (the host's
# libraries reduced to their names)
fields() {
    dpkg-deb -f "$1" Package Section Multi-Arch Depends |
        sed -e 's/ ([>=]* [^)]*)//g' -e 's/^Depends: //' -e 's/^[A-Za-z-]*: //' | tr '\n' '|'
}
while read -r package expected; do
    [ "$(fields "$(deb "$package")")" = "$expected" ] ||
        fail "$package fields: '$(fields "$(deb "$package")")', expected '$expected'"
done <<'FIELDS'
quillfen-helper quillfen-helper|admin|libc6, libgcc-s1, libssl3, libstdc++6|
libquillfen-helper-client1 libquillfen-helper-client1|libs|same|libc6, libgcc-s1, libstdc++6|
libquillfen-helper-client-dev libquillfen-helper-client-dev|libdevel|same|libquillfen-helper-client1|
quillfen-codesign quillfen-codesign|devel|libc6, libgcc-s1, libssl3, libstdc++6|
FIELDS
# The application developer's package never brings the daemon in.
for name in $(dpkg-deb -f "$dev" Depends Pre-Depends Recommends | sed 's/^[A-Za-z-]*://' |
    tr ',|' '\n\n' | sed 's/(.*//'); do
    [ "$name" != quillfen-helper ] || fail "libquillfen-helper-client-dev depends on quillfen-helper"
done
[ "$(dpkg-deb -f "$dev" Depends)" = "libquillfen-helper-client1 (= 1-1)" ] ||
    fail "dev Depends: $(dpkg-deb -f "$dev" Depends)"
for package in "$helper" "$library" "$dev" "$codesign"; do
    dpkg-deb -f "$package" Homepage Vcs-Git Vcs-Browser | grep . &&
        fail "$(basename "$package") names a home page or repository"
done
# Every dependency is a Debian 12 package that this machine has.
for name in $(dpkg-deb -f "$helper" Depends | tr ',' '\n' | sed 's/(.*//'); do
    dpkg-query -W "$name" >/dev/null 2>&1 || fail "dependency $name is no installed package"
done

# -- contents: each package holds exactly its files (directories aside), with its
# changelog, copyright and lintian overrides
contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort; }
# expect_contents PACKAGE ENTRY...
expect_contents() {
    package=$1
    shift
    {
        printf '%s\n' "$@"
        echo "-rw-r--r-- root/root ./usr/share/doc/$package/changelog.Debian.gz"
        echo "-rw-r--r-- root/root ./usr/share/doc/$package/copyright"
        echo "-rw-r--r-- root/root ./usr/share/lintian/overrides/$package"
    } | sort >"$work/expected"
    contents "$(deb "$package")" >"$work/actual"
    cmp -s "$work/expected" "$work/actual" ||
        fail "$package: $(diff "$work/expected" "$work/actual" | grep '^[<>]' | tr '\n' ' ')"
}
lib=./usr/lib/x86_64-linux-gnu
expect_contents quillfen-helper \
    "-rwxr-xr-x root/root ./usr/libexec/quillfen-helper" \
    "-rw-r--r-- root/root ./lib/systemd/system/quillfen-helper.service" \
    "-rw-r--r-- root/root ./usr/share/man/man8/quillfen-helper.8.gz" \
    "-rwxr-xr-x root/root ./usr/sbin/quillfen-helper-check" \
    "-rw-r--r-- root/root ./usr/share/man/man8/quillfen-helper-check.8.gz"
expect_contents libquillfen-helper-client1 \
    "-rw-r--r-- root/root $lib/libquillfen-helper-client.so.1.0.0" \
    "lrwxrwxrwx root/root $lib/libquillfen-helper-client.so.1"
expect_contents libquillfen-helper-client-dev \
    "-rw-r--r-- root/root ./usr/include/quillfen/helper_client.h" \
    "-rw-r--r-- root/root $lib/libquillfen-helper-client.a" \
    "lrwxrwxrwx root/root $lib/libquillfen-helper-client.so" \
    "-rw-r--r-- root/root $lib/cmake/QuillfenHelperClient/QuillfenHelperClientConfig.cmake" \
    "-rw-r--r-- root/root $lib/cmake/QuillfenHelperClient/QuillfenHelperClientConfigVersion.cmake" \
    "-rw-r--r-- root/root $lib/cmake/QuillfenHelperClient/QuillfenHelperClientTargets-none.cmake" \
    "-rw-r--r-- root/root $lib/cmake/QuillfenHelperClient/QuillfenHelperClientTargets.cmake" \
    "-rw-r--r-- root/root $lib/pkgconfig/quillfen-helper-client.pc" \
    "-rw-r--r-- root/root ./usr/share/man/man3/quillfen-helper-client.3.gz"
expect_contents quillfen-codesign \
    "-rwxr-xr-x root/root ./usr/bin/quillfen-codesign" \
    "-rwxr-xr-x root/root ./usr/bin/quillfen-helper-client" \
    "-rw-r--r-- root/root ./usr/share/man/man1/quillfen-codesign.1.gz" \
    "-rw-r--r-- root/root ./usr/share/man/man1/quillfen-helper-client.1.gz"

# Stripped, with the debug information in the -dbgsym packages; built with Debian's
# hardening flags (immediate binding).
mkdir "$work/unpacked"
for package in "$helper" "$library" "$dev" "$codesign"; do
    dpkg-deb -x "$package" "$work/unpacked"
done
find "$work/unpacked" -type f >"$work/files"
while read -r file; do
    case $(file -b "$file") in ELF* | *"ar archive"*) ;; *) continue ;; esac
    relative=${file#"$work/unpacked"}
    ! readelf -S -W "$file" 2>/dev/null | grep -q '\] \.comment ' || fail "$relative keeps a .comment section"
    ! readelf -S -W "$file" 2>/dev/null | grep -q '\] \.debug_info ' || fail "$relative keeps its debug information"
done <"$work/files"
for program in usr/libexec/quillfen-helper usr/bin/quillfen-codesign usr/bin/quillfen-helper-client; do
    readelf -d "$work/unpacked/$program" | grep -q "FLAGS.*BIND_NOW" || fail "$program is not linked with -z now"
done
dpkg-deb -I "$library" symbols | head -1 | grep -qx "libquillfen-helper-client.so.1 libquillfen-helper-client1 #MINVER#" ||
    fail "the library package has no symbols file"
dpkg-deb -I "$library" triggers | grep -qx "activate-noawait ldconfig" || fail "no ldconfig trigger"

# -- lintian, pedantic and informational tags included: nothing but what the overrides
# answer (each with its reason, in debian/*.lintian-overrides)
lintian --pedantic --display-info "$debs/quillfen-helper_1-1_amd64.changes" >"$work/lintian.log" 2>"$work/lintian.err" ||
    fail "lintian failed: $(cat "$work/lintian.err")"
[ ! -s "$work/lintian.log" ] || fail "lintian: $(cat "$work/lintian.log")"

# -- the maintainer scripts, with stand-ins for systemd's helpers that record their calls
mkdir -p "$work/control" "$work/stubs"
dpkg-deb -e "$helper" "$work/control"
for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
    cat >"$work/stubs/$tool" <<STUB
#!/bin/sh
echo "$tool \$*" >>"\$SYSTEMD_CALLS"
# was-enabled and is-enabled: yes unless the test says the administrator disabled the unit.
case "\$*" in *-enabled*) [ -z "\${UNIT_DISABLED:-}" ] ;; esac
STUB
    chmod 0755 "$work/stubs/$tool"
done
# run_script NAME SYSTEMD_RUNNING DPKG_ROOT SCRIPT ARGS...: sets out to SCRIPT's output,
# then what it asked of systemd, one call a line.
run_script() {
    name=$1
    running=$2
    root=$3
    script=$4
    shift 4
    : >"$work/$name.calls"
    status=0
    unshare --mount --propagation private sh -eu -c '
        mount -t tmpfs quillfen-test /run
        [ "$1" = no ] || mkdir -p /run/systemd/system
        shift
        "$@"
    ' script "$running" env PATH="$work/stubs:/usr/bin:/bin" SYSTEMD_CALLS="$work/$name.calls" \
        UNIT_DISABLED="${UNIT_DISABLED:-}" DPKG_ROOT="$root" sh "$work/control/$script" "$@" \
        >"$work/$name.out" 2>&1 || status=$?
    [ "$status" -eq 0 ] || fail "$name: $script exited $status: $(cat "$work/$name.out")"
    out=$(cat "$work/$name.out" "$work/$name.calls")
}
unit=quillfen-helper.service
not_started="activée mais non démarrée"
run_script install yes "" postinst configure
expect_in "first install" "$out" "deb-systemd-helper enable $unit"
expect_in "first install" "$out" "deb-systemd-invoke start $unit"
expect_not_in "first install" "$out" "$not_started"
run_script no-systemd no "" postinst configure
expect_in "install without systemd" "$out" "deb-systemd-helper enable $unit"
expect_not_in "install without systemd" "$out" "deb-systemd-invoke"
expect_in "install without systemd" "$out" "quillfen-helper : unité $unit $not_started : systemd ne tourne pas"
run_script other-root yes "$work/other-root" postinst configure
expect_in "install into another root" "$out" "deb-systemd-helper enable $unit"
expect_not_in "install into another root" "$out" "deb-systemd-invoke"
expect_not_in "install into another root" "$out" "systemctl"
expect_in "install into another root" "$out" "$not_started : installation dans $work/other-root"
UNIT_DISABLED=yes run_script upgrade yes "" postinst configure 1-0
expect_not_in "upgrade of a disabled unit" "$out" "helper enable"
expect_not_in "upgrade of a disabled unit" "$out" "$not_started"
expect_in "upgrade of a disabled unit" "$out" "deb-systemd-helper update-state $unit"
run_script preinst yes "" preinst upgrade 1-0
expect_in "upgrade" "$out" "deb-systemd-invoke stop $unit"
run_script prerm yes "" prerm remove
expect_in "removal" "$out" "deb-systemd-invoke stop $unit"
run_script prerm-root yes "$work/other-root" prerm remove
expect_not_in "removal from another root" "$out" "deb-systemd-invoke"
run_script postrm yes "" postrm remove
expect_in "removal" "$out" "deb-systemd-helper mask $unit"
run_script purge yes "" postrm purge
expect_in "purge" "$out" "deb-systemd-helper purge $unit"
expect_in "purge" "$out" "deb-systemd-helper unmask $unit"

# -- the installed unit, and the one in contrib/, pass systemd-analyze verify; each names
# a daemon that exists only inside this namespace
mkdir -p "$work/local/libexec"
cp "$work/unpacked/usr/libexec/quillfen-helper" "$work/local/libexec/"
unshare --mount --propagation private sh -eu -c '
    mount --bind "$1/usr/libexec" /usr/libexec
    mount --bind "$2" /usr/local
    # verify also asks man(1) for the page that Documentation= names: the installed one.
    MANPATH="$1/usr/share/man" systemd-analyze verify "$1/lib/systemd/system/quillfen-helper.service"
    MANPATH="$1/usr/share/man" systemd-analyze verify "$3/contrib/quillfen-helper.service"
' verify "$work/unpacked" "$work/local" "$source_dir" >"$work/verify.log" 2>&1 ||
    fail "systemd-analyze verify: $(cat "$work/verify.log")"
grep -qx "ExecStart=/usr/libexec/quillfen-helper" "$work/unpacked/lib/systemd/system/quillfen-helper.service" ||
    fail "the installed unit does not start /usr/libexec/quillfen-helper"

# -- installed by dpkg into a root of its own, served from there, purged; in private mount
# and pid namespaces (/proc of that pid namespace, for the installer, which a sanitizer
# build instruments and whose leak check reads /proc/self/task)
if ! unshare --mount --pid --fork --kill-child --mount-proc --propagation private \
    sh -eu "$source_dir/tests/package/run_installed.sh" "$source_dir" "$debs" "$pki" "$installer" \
    "$work/run" >"$work/run.log" 2>&1; then
    fail "installed packages: $(cat "$work/run.log")"
fi

finish
echo "Debian packages: ok"
