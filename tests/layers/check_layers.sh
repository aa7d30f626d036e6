#!/bin/sh
# The layers of src/, bottom up, and what each may include: a file includes headers of its
# own layer or of lower ones only. The build links each library with those below it, but
# every library sees the whole of src/, so an upward include of a header-only item would
# build silently; this catches it. Usage: check_layers.sh SOURCE_DIR
set -eu
root=${1:?usage: check_layers.sh SOURCE_DIR}
cd "$root"

# The layer of a file of src/, by its path: 0 base, 1 util, 2 text, 3 the signing library
# with the seam's status values and requirement and the Linux /proc readers and system-call
# shim, 4 the caches, 5 verification through the caches, 6 the rest of the Linux stand-in
# (running code, socket holder, guest lookup, peer token, process tree), 7 the seams,
# 8 the subsystems, 9 daemon start-up. The client library is apart ("client").
layer_of() {
    case $1 in
        src/base/*) echo 0 ;;
        src/util/*) echo 1 ;;
        src/text/*) echo 2 ;;
        src/platform/os_status.h | src/platform/requirement.h) echo 3 ;;
        src/platform/linux/signing/*) echo 3 ;;
        src/platform/linux/proc_files.* | src/platform/linux/syscalls.h) echo 3 ;;
        src/platform/linux/caches/*) echo 4 ;;
        src/platform/linux/cached_verification.*) echo 5 ;;
        src/platform/linux/*) echo 6 ;;
        src/platform/security.h | src/platform/process_control.h) echo 7 ;;
        src/protocol/* | src/caller/* | src/exec/*) echo 8 ;;
        src/daemon/*) echo 9 ;;
        src/client/*) echo client ;;
        *) echo unknown ;;
    esac
}

# Where an include of `name` from `file` resolves: below src/, below include/ (the client
# library's public header), or beside the file.
resolve() {
    if [ -f "src/$2" ]; then
        echo "src/$2"
    elif [ -f "include/$2" ]; then
        echo "include/$2"
    else
        echo "$(dirname "$1")/$2"
    fi
}

# Whether a file of the given layer may include the resolved header.
may_include() {
    file=$1 from=$2 to=$3
    target=$(layer_of "$to")
    case $from in
        client)
            # The client library sees base, util and text, its own files and its header.
            case $to in src/base/* | src/util/* | src/text/* | src/client/* | include/*) return 0 ;; esac
            return 1 ;;
        unknown)
            return 0 ;;
    esac
    case $to in
        src/*) ;;
        *) return 0 ;;  # a system or generated header, or one beside the file
    esac
    # Nothing but the platform itself reaches into the Linux stand-in.
    case $to in src/platform/linux/*) [ "$from" -le 7 ] || return 1 ;; esac
    [ "$target" = client ] && return 1
    [ "$target" = unknown ] && return 0
    # The Linux files above the caches implement the seams, and so include them.
    if [ "$from" -eq 6 ] && [ "$target" -eq 7 ]; then
        return 0
    fi
    [ "$target" -le "$from" ]
}

# Tools and test support: the folders each may include from src/.
allowed_for_tool() {
    case $1 in
        tools/codesign/*)
            case $2 in src/base/* | src/util/* | src/platform/os_status.h | src/platform/requirement.h | \
                src/platform/linux/signing/*) return 0 ;; esac ;;
        tools/check/*)
            # The diagnosis tool runs the daemon's own caller check: the subsystem and the seam
            # it goes through, never the Linux stand-in behind it.
            case $2 in src/base/* | src/util/* | src/caller/* | src/platform/security.h | \
                src/platform/os_status.h | src/platform/requirement.h) return 0 ;; esac ;;
        tools/client/*)
            case $2 in src/base/* | src/util/* | src/text/* | include/*) return 0 ;; esac ;;
        tests/support/*)
            case $2 in src/base/* | src/util/* | src/text/*) return 0 ;; esac ;;
    esac
    case $2 in src/* | include/*) return 1 ;; esac
    return 0
}

failures=0
report() {
    echo "$1: includes $2, $3" >&2
    failures=$((failures + 1))
}

for file in $(find src tools tests/support -name '*.cpp' -o -name '*.h' | sort); do
    from=$(layer_of "$file")
    for name in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file"); do
        to=$(resolve "$file" "$name")
        case $file in
            tools/* | tests/support/*)
                allowed_for_tool "$file" "$to" || report "$file" "$name" "which this tool may not use" ;;
            *)
                if ! may_include "$file" "$from" "$to"; then
                    case $to in
                        src/platform/linux/*)
                            report "$file" "$name" "the Linux stand-in, which only src/platform/ sees" ;;
                        *) report "$file" "$name" "of layer $(layer_of "$to") above its own ($from)" ;;
                    esac
                fi ;;
        esac
    done
done

if [ "$failures" -ne 0 ]; then
    echo "$failures include(s) against the layers" >&2
    exit 1
fi
echo "every include follows the layers"
