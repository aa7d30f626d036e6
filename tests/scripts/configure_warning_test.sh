#!/bin/sh
# The warning that the production daemon trusts nothing: given by a production configure
# without an anchor, and by no other (the demo and the test scripts pass
# QUILLFEN_DEVELOPMENT_BUILD=ON). Usage: configure_warning_test.sh SOURCE_DIR ANCHOR_PEM
set -eu
source_dir=$1
anchor=$2
. "$(dirname "$0")/../support/shell_support.sh"
scratch_dir
warning="QUILLFEN_TRUST_ANCHOR is not set"

# check NAME EXPECTED(warns|quiet) CMAKE_ARGS...
check() {
    name=$1
    expected=$2
    shift 2
    if ! cmake -S "$source_dir" -B "$work/$name" -DBUILD_TESTING=OFF "$@" >"$work/$name.log" 2>&1; then
        fail "$name: configure failed"
        cat "$work/$name.log" >&2
        return
    fi
    if grep -q "$warning" "$work/$name.log"; then actual=warns; else actual=quiet; fi
    if [ "$actual" != "$expected" ]; then
        fail "$name: $actual, expected $expected"
    fi
}

check production-without-anchor warns
check production-with-anchor quiet -DQUILLFEN_TRUST_ANCHOR="$anchor"
check development quiet -DQUILLFEN_DEVELOPMENT_BUILD=ON

# And the scripts that build for the demo and the tests do pass the option.
for script in scripts/demo.sh scripts/test.sh; do
    if ! grep -q -- "-DQUILLFEN_DEVELOPMENT_BUILD=ON" "$source_dir/$script"; then
        fail "$script configures without QUILLFEN_DEVELOPMENT_BUILD=ON"
    fi
done
finish
echo "no-anchor warning only in a production build: ok"
