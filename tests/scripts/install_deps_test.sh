#!/bin/sh
# scripts/install-deps.sh against a package lock that another run holds: it must wait,
# say for what, and give up after its time-out; and it must say what apt-get is doing,
# keep apt-get's output in a log that a failure names, and leave no log once done. Runs in
# a private mount namespace with an empty dpkg database (so every package looks missing)
# and a stand-in apt-get that records its arguments and talks as apt-get does; the host's
# package state is never touched.
# Usage: install_deps_test.sh SOURCE_DIR
set -eu
source_dir=$1
. "$(dirname "$0")/../support/shell_support.sh"
scratch_dir

mkdir "$work/bin"
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/sh
echo "$*" >>"$APT_LOG"
echo "stand-in apt-get $1 output"
echo "pmstatus:cmake:0.0000:Preparing to configure cmake" >&3
echo "pmstatus:cmake:5.0000:Installing cmake" >&3
echo "pmstatus:scdoc:55.5000:Installing scdoc" >&3
if [ "$1" = "${APT_FAIL:-}" ]; then
    echo "E: stand-in $1 failure" >&2
    exit 100
fi
STUB
chmod 0755 "$work/bin/apt-get"

# Holds a POSIX write lock on $1 for $2 seconds, as dpkg and apt take theirs.
cat >"$work/hold-lock.pl" <<'PERL'
use Fcntl qw(F_SETLK F_WRLCK SEEK_SET);
open(my $file, ">>", $ARGV[0]) or die "open $ARGV[0]: $!";
# struct flock on x86_64: type, whence, start, length, pid.
my $lock = pack("s s x4 q q i x4", F_WRLCK, SEEK_SET, 0, 0, 0);
fcntl($file, F_SETLK, $lock) or die "lock: $!";
$| = 1;
print "locked\n";
sleep $ARGV[1];
PERL

# run_case NAME HOLD_SECONDS TIMEOUT [FAILING_COMMAND]: runs install-deps.sh with the
# front-end lock held for HOLD_SECONDS (0: not held), apt-get failing at FAILING_COMMAND
# (update, install); leaves its status, stderr, apt-get calls and TMPDIR in $work/NAME.*
run_case() {
    mkdir "$work/$1.tmp"
    unshare --mount --propagation private sh -eu -c '
        work=$1; source_dir=$2; name=$3; hold=$4; timeout=$5; failing=$6
        for dir in /var/lib/dpkg /var/lib/apt/lists /var/cache/apt/archives; do
            mount -t tmpfs quillfen-test "$dir"
        done
        : >/var/lib/dpkg/status
        if [ "$hold" -gt 0 ]; then
            perl "$work/hold-lock.pl" /var/lib/dpkg/lock-frontend "$hold" >"$work/$name.lock" &
            holder=$!
            for _ in $(seq 100); do [ -s "$work/$name.lock" ] && break; sleep 0.05; done
            [ -s "$work/$name.lock" ] || { echo "could not take the lock" >&2; exit 1; }
        fi
        status=0
        APT_LOG="$work/$name.apt" APT_FAIL=$failing TMPDIR="$work/$name.tmp" \
            QUILLFEN_APT_LOCK_TIMEOUT=$timeout PATH="$work/bin:$PATH" \
            "$source_dir/scripts/install-deps.sh" build 2>"$work/$name.err" || status=$?
        echo "$status" >"$work/$name.status"
        if [ "$hold" -gt 0 ]; then kill "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true; fi
    ' run-case "$work" "$source_dir" "$1" "$2" "$3" "${4:-}"
    touch "$work/$1.apt"
}

expect_status() { [ "$(cat "$work/$1.status")" = "$2" ] || fail "$1: status $(cat "$work/$1.status"), expected $2"; }
expect_err() { grep -qF -- "$2" "$work/$1.err" || fail "$1: stderr lacks '$2': $(cat "$work/$1.err")"; }
expect_no_err() { ! grep -qF -- "$2" "$work/$1.err" || fail "$1: stderr has '$2'"; }

# A lock that stays held: bounded wait, the holder named, no apt-get run.
run_case held 60 2
expect_status held 1
expect_err held "install-deps: waiting for /var/lib/dpkg/lock-frontend, held by process"
expect_err held "(perl)"
expect_err held "gave up after 2 s: /var/lib/dpkg/lock-frontend is still held"
[ ! -s "$work/held.apt" ] || fail "held: apt-get ran while the lock was held"
[ -z "$(ls "$work/held.tmp")" ] || fail "held: left $(ls "$work/held.tmp")"

# A lock released in time: one wait, then update and install.
run_case released 2 60
expect_status released 0
expect_err released "install-deps: waiting for /var/lib/dpkg/lock-frontend"
grep -q "^update" "$work/released.apt" || fail "released: no apt-get update"
grep -q "^install .*-o DPkg::Lock::Timeout=" "$work/released.apt" ||
    fail "released: install without a lock time-out: $(cat "$work/released.apt")"

# No lock: no wait. Each step said as it starts, the progress once per tenth, no log left.
run_case free 0 60
expect_status free 0
expect_no_err free "waiting for"
grep -q "^install " "$work/free.apt" || fail "free: no apt-get install"
expect_err free "install-deps: apt-get update
"
expect_err free "install-deps: apt-get install, installing 0%: Preparing to configure cmake
install-deps: apt-get install, installing 55%: Installing scdoc
install-deps: done"
expect_no_err free "Installing cmake"
expect_no_err free "stand-in apt-get"
[ -z "$(ls "$work/free.tmp")" ] || fail "free: left $(ls "$work/free.tmp")"

# A failing apt-get: the message names the log, which holds all that apt-get wrote.
for failing in update install; do
    run_case "fails-$failing" 0 60 "$failing"
    expect_status "fails-$failing" 1
    log=$(ls "$work/fails-$failing.tmp"/quillfen-install-deps.* 2>/dev/null || true)
    if [ -z "$log" ]; then
        fail "fails-$failing: no log kept"
        continue
    fi
    expect_err "fails-$failing" "install-deps: apt-get $failing failed with status 100; its whole output is in $log"
    grep -qx "stand-in apt-get $failing output" "$log" || fail "fails-$failing: log lacks the output"
    grep -qx "E: stand-in $failing failure" "$log" || fail "fails-$failing: log lacks the error"
done
grep -q "^install " "$work/fails-update.apt" && fail "fails-update: installed after a failed update"

finish
echo "install-deps waits for held package locks and reports what apt-get does: ok"
