# Sourced by the shell tests: `. "$(dirname "$0")/../support/shell_support.sh"`. A test calls
# fail for each fault it finds, so that it reports all of them, and ends with finish.
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
finish() {
    [ "$failures" -eq 0 ] || exit 1
}

# Sets work to a fresh folder, removed when the test exits, also when it is interrupted.
scratch_dir() {
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    trap 'exit 1' INT TERM
}
