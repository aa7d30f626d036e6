#!/bin/sh
# Each tool's --help against its manual page: usage on standard output with status 0,
# every usage line in the page's synopsis, the same options, and for the client the same
# exit statuses; the library's page against its header; the daemon's page against the
# daemon's constants. Usage: man_pages_test.sh SOURCE_DIR BIN_DIR
set -eu
source_dir=$1
bin=$2
pages=$source_dir/docs/man
. "$(dirname "$0")/../support/shell_support.sh"
scratch_dir

# The text of a page without scdoc's markup, on one line.
plain() { sed -e 's/\\\(.\)/\1/g' "$1" | tr -d '*_' | tr -s ' \t\n' '   '; }
# One section ("# NAME" up to the next heading) of a page.
section() { awk -v name="# $2" '/^# / { inside = ($0 == name); next } inside' "$1"; }
options() { grep -o -- '--[a-z][a-z-]*' | sort -u; }

# check_tool TOOL PAGE
check_tool() {
    tool=$1
    page=$pages/$2.scd
    status=0
    "$bin/$tool" --help >"$work/$tool.help" 2>"$work/$tool.err" || status=$?
    [ "$status" -eq 0 ] || fail "$tool --help exited $status"
    [ ! -s "$work/$tool.err" ] || fail "$tool --help wrote on standard error: $(cat "$work/$tool.err")"
    "$bin/$tool" --version >"$work/$tool.version" 2>&1 || fail "$tool --version failed"
    grep -q "^$tool .*1\$" "$work/$tool.version" || fail "$tool --version: $(cat "$work/$tool.version")"

    section "$page" SYNOPSIS >"$work/$tool.synopsis"
    synopsis=$(plain "$work/$tool.synopsis")
    lines=0
    while IFS= read -r line; do
        lines=$((lines + 1))
        case " $synopsis " in
            *" $line "*) ;;
            *) fail "$2 synopsis lacks the usage line '$line'" ;;
        esac
    done <<USAGE
$(awk -v tool="$tool" '{ sub(/^(usage|utilisation) :/, ""); sub(/^ +/, "");
                         if (index($0, tool " ") == 1) print }' "$work/$tool.help" | tr -s ' ')
USAGE
    [ "$lines" -gt 0 ] || fail "$tool --help shows no usage line"
    [ "$(options <"$work/$tool.help")" = "$(plain "$page" | options)" ] ||
        fail "$tool: options of --help ($(options <"$work/$tool.help" | tr '\n' ' ')) and of $2 ($(plain "$page" | options | tr '\n' ' ')) differ"
}

check_tool quillfen-codesign quillfen-codesign.1
check_tool quillfen-helper-check quillfen-helper-check.8
# The client answers --help itself once it is built on the library.
if [ -f "$source_dir/include/quillfen/helper_client.h" ]; then
    check_tool quillfen-helper-client quillfen-helper-client.1
    statuses() { grep -o '\b12[4-8]\b' | sort -u; }
    [ "$(statuses <"$work/quillfen-helper-client.help")" = \
        "$(section "$pages/quillfen-helper-client.1.scd" "STATUT DE SORTIE" | statuses)" ] ||
        fail "the client's exit statuses differ between --help and its page"

    # Every call and every kind of failure of the header has its place in the page.
    header=$source_dir/include/quillfen/helper_client.h
    page3=$(plain "$pages/quillfen-helper-client.3.scd")
    for call in $(sed -n 's/.*QUILLFEN_CLIENT_API [^(]* \([a-z][A-Za-z]*\)(.*/\1/p' "$header"); do
        case $page3 in *"$call("*) ;; *) fail "quillfen-helper-client(3) lacks $call()" ;; esac
    done
    for kind in $(awk '/enum class FailureKind/,/};/' "$header" | sed -n 's/^ *\([a-z][A-Za-z]*\),$/\1/p'); do
        case $page3 in *"FailureKind::$kind"*) ;; *) fail "quillfen-helper-client(3) lacks FailureKind::$kind" ;; esac
    done
else
    echo "quillfen-helper-client: not yet built on the library, its page not checked"
fi

# The daemon takes no arguments; its page names its socket as the daemon does.
socket=$(sed -n 's/.*kSocketPath = "\(.*\)";/\1/p' "$source_dir/src/base/constants.h")
if [ -z "$socket" ] || ! grep -qF "$socket" "$pages/quillfen-helper.8.scd"; then
    fail "quillfen-helper(8) does not name the socket '$socket'"
fi

# Every page renders without a warning from man.
for scd in "$pages"/*.scd; do
    scdoc <"$scd" >"$work/page" || fail "scdoc refused $scd"
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$work/page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$(basename "$scd"): $warnings"
done

finish
echo "manual pages agree with the tools: ok"
