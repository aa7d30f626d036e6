#!/bin/sh
# Builds the Debian packages from this tree with scripts/build-packages.sh, the
# development root as trust anchor, checks their metadata and contents with dpkg-deb,
# runs lintian, the maintainer scripts and systemd-analyze verify, then unpacks them into
# a throwaway root and runs the installed daemon there, in private mount and pid
# namespaces, against a client signed with the installed quillfen-codesign and installed
# as the client is by INSTALLER (the tests' quillfen-install-client).
# Usage: package_test.sh SOURCE_DIR PKI_DIR INSTALLER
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

# -- build the packages as the README says, with the anchor and then without it
build=$work/build
export CMAKE_BUILD_PARALLEL_LEVEL=8
# package NAME CMAKE_ARGS...: builds into $build and moves the packages to $work/NAME.
package() {
    name=$1
    shift
    "$source_dir/scripts/build-packages.sh" "$build" "$@" >"$work/$name.log" 2>&1 ||
        { cat "$work/$name.log" >&2; exit 1; }
    mkdir "$work/$name"
    mv "$build"/*.deb "$work/$name/"
}
package debs -DQUILLFEN_TRUST_ANCHOR="$pki/root.pem"
helper=$(ls "$work"/debs/quillfen-helper_*_amd64.deb)
dev=$(ls "$work"/debs/libquillfen-helper-client-dev_*_amd64.deb)
! grep -q "trusts no" "$work/debs.log" || fail "a build with an anchor warned"
package debs-no-anchor -DQUILLFEN_TRUST_ANCHOR=
grep -q "QUILLFEN_TRUST_ANCHOR is not set" "$work/debs-no-anchor.log" ||
    fail "configure without an anchor did not warn"
grep -q "packaged quillfen-helper trusts" "$work/debs-no-anchor.log" || fail "cpack without an anchor did not warn"
summary=$(dpkg-deb -f "$work"/debs-no-anchor/quillfen-helper_*_amd64.deb Description)
expect_in "no-anchor description" "$summary" "(no trust anchor)"
expect_in "no-anchor description" "$summary" "trusts no signing chain and refuses every caller"
expect_in "anchored description" "$(dpkg-deb -f "$helper" Description)" "anchor built into the daemon"
case $(dpkg-deb -f "$helper" Description) in *"no trust anchor"*) fail "anchored package says it has none" ;; esac

# -- metadata
[ "$(dpkg-deb -f "$helper" Package Version Architecture Section)" = "Package: quillfen-helper
Version: 1-1
Architecture: amd64
Section: admin" ] || fail "quillfen-helper fields: $(dpkg-deb -f "$helper" Package Version Architecture Section)"
[ "$(dpkg-deb -f "$dev" Package Section Depends)" = "Package: libquillfen-helper-client-dev
Section: libdevel
Depends: quillfen-helper (= 1-1)" ] || fail "dev fields: $(dpkg-deb -f "$dev" Package Section Depends)"
depends=$(dpkg-deb -f "$helper" Depends)
for library in "libc6 (>= " "libssl3 (>= " "libstdc++6 (>= " "libgcc-s1 (>= "; do
    expect_in "quillfen-helper Depends" "$depends" "$library"
done
# Every dependency is a Debian 12 package that this machine has.
for name in $(echo "$depends" | tr ',' '\n' | sed 's/(.*//'); do
    dpkg-query -W "$name" >/dev/null 2>&1 || fail "dependency $name is no installed package"
done

# -- contents
dpkg-deb -c "$helper" | awk '{ print $1, $2, $6 }' >"$work/helper.list"
dpkg-deb -c "$dev" | awk '{ print $1, $2, $6 }' >"$work/dev.list"
for entry in \
    "-rwxr-xr-x root/root ./usr/libexec/quillfen-helper" \
    "-rwxr-xr-x root/root ./usr/bin/quillfen-codesign" \
    "-rwxr-xr-x root/root ./usr/bin/quillfen-helper-client" \
    "-rw-r--r-- root/root ./lib/systemd/system/quillfen-helper.service" \
    "-rw-r--r-- root/root ./usr/share/man/man8/quillfen-helper.8.gz" \
    "-rw-r--r-- root/root ./usr/share/man/man1/quillfen-codesign.1.gz" \
    "-rw-r--r-- root/root ./usr/share/man/man1/quillfen-helper-client.1.gz" \
    "-rw-r--r-- root/root ./usr/share/man/man3/quillfen-helper-client.3.gz" \
    "-rw-r--r-- root/root ./usr/share/doc/quillfen-helper/copyright" \
    "-rw-r--r-- root/root ./usr/share/doc/quillfen-helper/changelog.Debian.gz"; do
    grep -qxF -- "$entry" "$work/helper.list" || fail "quillfen-helper lacks $entry"
done
# The client library, once the tree builds it: runtime parts in quillfen-helper, the rest
# in the dev package.
with_library=no
if grep -q "/usr/include/quillfen/helper_client.h$" "$work/dev.list"; then
    with_library=yes
    grep -q "./usr/lib/x86_64-linux-gnu/libquillfen-helper-client.so.1" "$work/helper.list" ||
        fail "quillfen-helper lacks the shared library"
    for path in ./usr/lib/x86_64-linux-gnu/libquillfen-helper-client.a \
        ./usr/lib/x86_64-linux-gnu/libquillfen-helper-client.so \
        ./usr/lib/x86_64-linux-gnu/cmake/QuillfenHelperClient/QuillfenHelperClientConfig.cmake \
        ./usr/lib/x86_64-linux-gnu/pkgconfig/quillfen-helper-client.pc; do
        grep -q " $path\$" "$work/dev.list" || fail "dev package lacks $path"
    done
    dpkg-deb --ctrl-tarfile "$helper" | tar -tf - | grep -qx "./triggers" || fail "no ldconfig trigger"
    dpkg-deb -I "$helper" shlibs | grep -q "^libquillfen-helper-client 1 quillfen-helper" ||
        fail "no shlibs entry for the shared library"
fi
! grep -q "/usr/local\|/usr/libexec/quillfen-helper/" "$work/helper.list" "$work/dev.list" ||
    fail "a file outside the package layout"
for script in postinst prerm postrm; do
    dpkg-deb --ctrl-tarfile "$helper" | tar -tvf - "./$script" | grep -q "^-rwxr-xr-x" ||
        fail "$script missing or not 0755"
done

# -- lintian: no error or warning (empty-binary-package until the library is built)
suppress=""
[ "$with_library" = yes ] || suppress="--suppress-tags empty-binary-package"
# shellcheck disable=SC2086
lintian --fail-on error,warning $suppress "$helper" "$dev" >"$work/lintian.log" 2>&1 ||
    fail "lintian: $(grep -v 'root privileges' "$work/lintian.log")"
# Of its informational tags, the hardening ones (stack protector, fortify, RELRO, PIE).
lintian -I "$helper" "$dev" 2>/dev/null | grep "hardening-" && fail "lintian finds hardening missing"

# -- maintainer scripts, with stand-ins for systemd's helpers that record their calls
mkdir -p "$work/control" "$work/stubs"
dpkg-deb -e "$helper" "$work/control"
for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
    cat >"$work/stubs/$tool" <<STUB
#!/bin/sh
echo "$tool \$*" >>"\$SYSTEMD_CALLS"
# was-enabled: yes unless the test says the administrator disabled the unit.
[ "\$*" != "--quiet was-enabled quillfen-helper.service" ] || [ -z "\${UNIT_DISABLED:-}" ]
STUB
    chmod 0755 "$work/stubs/$tool"
done
# script_calls NAME SYSTEMD_RUNNING SCRIPT ARGS...: what SCRIPT ARGS asked of systemd.
script_calls() {
    name=$1
    running=$2
    script=$3
    shift 3
    unshare --mount --propagation private sh -eu -c '
        mount -t tmpfs quillfen-test /run
        [ "$1" = no ] || mkdir -p /run/systemd/system
        shift
        "$@"
    ' script "$running" env PATH="$work/stubs:/usr/bin:/bin" SYSTEMD_CALLS="$work/$name.calls" \
        UNIT_DISABLED="${UNIT_DISABLED:-}" sh "$work/control/$script" "$@" || fail "$name exited $?"
    touch "$work/$name.calls"
    cat "$work/$name.calls"
}
calls=$(script_calls install yes postinst configure)
expect_in "first install" "$calls" "deb-systemd-helper enable quillfen-helper.service"
expect_in "first install" "$calls" "deb-systemd-invoke start quillfen-helper.service"
calls=$(script_calls chroot no postinst configure)
expect_in "install without systemd" "$calls" "deb-systemd-helper enable quillfen-helper.service"
case $calls in *invoke*) fail "install without systemd started the unit" ;; esac
calls=$(UNIT_DISABLED=yes script_calls upgrade yes postinst configure 1-0)
case $calls in *"helper enable"*) fail "upgrade re-enabled a disabled unit" ;; esac
expect_in "upgrade" "$calls" "deb-systemd-helper update-state quillfen-helper.service"
expect_in "upgrade" "$calls" "deb-systemd-invoke restart quillfen-helper.service"
expect_in "removal" "$(script_calls prerm yes prerm remove)" "deb-systemd-invoke stop quillfen-helper.service"
expect_in "removal" "$(script_calls postrm yes postrm remove)" "deb-systemd-helper mask quillfen-helper.service"
expect_in "purge" "$(script_calls purge yes postrm purge)" "deb-systemd-helper purge quillfen-helper.service"

# -- the installed unit, and the one in contrib/, pass systemd-analyze verify; each names
# a daemon that exists only inside this namespace
root=$work/root
mkdir -p "$root" "$work/local/libexec"
dpkg-deb -x "$helper" "$root"
dpkg-deb -x "$dev" "$root"
# Built with Debian's hardening flags: immediate binding.
for program in usr/libexec/quillfen-helper usr/bin/quillfen-codesign usr/bin/quillfen-helper-client; do
    readelf -d "$root/$program" | grep -q "FLAGS.*BIND_NOW" || fail "$program is not linked with -z now"
done
grep -qx "ExecStart=/usr/libexec/quillfen-helper" "$root/lib/systemd/system/quillfen-helper.service" ||
    fail "the installed unit does not start /usr/libexec/quillfen-helper"
cp "$root/usr/libexec/quillfen-helper" "$work/local/libexec/"
unshare --mount --propagation private sh -eu -c '
    mount --bind "$1/usr/libexec" /usr/libexec
    mount --bind "$2" /usr/local
    # verify also asks man(1) for the page that Documentation= names: the installed one.
    MANPATH="$1/usr/share/man" systemd-analyze verify "$1/lib/systemd/system/quillfen-helper.service"
    MANPATH="$1/usr/share/man" systemd-analyze verify "$3/contrib/quillfen-helper.service"
' verify "$root" "$work/local" "$source_dir" >"$work/verify.log" 2>&1 ||
    fail "systemd-analyze verify: $(cat "$work/verify.log")"

# -- the example of quillfen-helper-client(3), built against the unpacked dev package
# with CMake (static library) and with pkg-config, made to run a tool the root holds
apps=""
if [ "$with_library" = yes ]; then
    mkdir -p "$work/app"
    awk '/^# EXEMPLE/ { inside = 1; next } inside && /^```/ { fences++; if (fences == 2) exit; next }
         inside && fences == 1' "$source_dir/docs/man/quillfen-helper-client.3.scd" |
        sed -e 's/\\\\n/\\n/' -e 's|"/usr/bin/uname", {"-a"}|"/usr/bin/quillfen-codesign", {"--version"}|' \
            >"$work/app/main.cpp"
    grep -q quillfen-codesign "$work/app/main.cpp" || fail "the page's example changed shape"
    cat >"$work/app/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(app LANGUAGES CXX)
find_package(QuillfenHelperClient REQUIRED)
add_executable(app-cmake main.cpp)
target_link_libraries(app-cmake PRIVATE QuillfenHelper::client)
CMAKE
    if cmake -S "$work/app" -B "$work/app/build" -DCMAKE_PREFIX_PATH="$root/usr" >"$work/app.log" 2>&1 &&
        cmake --build "$work/app/build" >>"$work/app.log" 2>&1; then
        apps="$work/app/build/app-cmake"
    else
        fail "the example does not build with CMake: $(cat "$work/app.log")"
    fi
    pc_dir=$root/usr/lib/x86_64-linux-gnu/pkgconfig
    # shellcheck disable=SC2046
    if g++ -std=c++20 -o "$work/app/app-pkg-config" "$work/app/main.cpp" \
        $(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs quillfen-helper-client) >"$work/app.log" 2>&1; then
        apps="$apps $work/app/app-pkg-config"
    else
        fail "the example does not build with pkg-config: $(cat "$work/app.log")"
    fi
fi

# -- run the installed daemon in the unpacked tree; /proc of that pid namespace, for the
# installer, which a sanitizer build instruments and whose leak check reads /proc/self/task
# shellcheck disable=SC2086
if ! unshare --mount --pid --fork --kill-child --mount-proc --propagation private \
    sh -eu "$source_dir/tests/package/run_installed.sh" "$helper" "$dev" "$pki" "$installer" \
    "$work/run" $apps \
    >"$work/run.log" 2>&1; then
    fail "installed daemon: $(cat "$work/run.log")"
fi

finish
echo "Debian packages: ok"
