// Readers of the /proc/<pid> files that identify a process instance, its trace state and its
// mappings, and the pieces every /proc reader shares: one bounded read, one number parser.
#pragma once

#include <sys/types.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/errno_or.h"
#include "util/unique_fd.h"

namespace quillfen::platform {

// A process may have up to vm.max_map_count (65530 by default) mappings, each with a path
// of up to PATH_MAX: more than this is not a client of ours, and is refused.
inline constexpr std::size_t kMaxMapsBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxMapsLineLength = 8192;

// How the end of a file shows: only as a read that returns nothing, or also as one that
// returns less than asked. The latter holds for a /proc file that the kernel writes as one
// record (stat, status, fdinfo: it makes the whole text, then hands out what is asked, so a
// short read has handed out the rest), for a sysfs attribute and for a file that nobody is
// writing; not for maps or a children list, which the kernel hands out a record at a time,
// as many whole records as fit.
enum class FileEnd { emptyRead, shortRead };

// The whole of the file `name` below dirFd (opened without following a link), read until
// `end` shows; the errno of the failure when it cannot be opened or read, EIO when it is
// longer than maxBytes.
ErrnoOr<std::string> readProcText(int dirFd, const char* name, std::size_t maxBytes, FileEnd end);

// Hands the name of every entry of the directory open as dirFd ("." and ".." left out) to
// `visit`, until it returns false, straight from getdents64: a /proc directory is listed
// without a directory stream's own system calls. 0, or -errno when the directory cannot be
// read.
int forEachEntry(int dirFd, const std::function<bool(const char* name)>& visit);

// forEachEntry for a /proc/<pid>/task or fd directory, which the kernel lists in one pass at
// each read until the buffer is full or nothing is left: a read that leaves room for another
// entry ends the listing, without the read that would return nothing.
int forEachProcEntry(int dirFd, const std::function<bool(const char* name)>& visit);

// The number that `digits` spells in `base`, the whole of it; nothing when it is empty, holds
// anything else, or does not fit T.
template <typename T>
std::optional<T> parseNumber(std::string_view digits, int base = 10) {
    T value{};
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, value, base);
    if (digits.empty() || ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

// Whether a key may stand on more than one line of a text.
enum class RepeatedKey { firstLineCounts, refused };

// The value of the line that begins with `key` (e.g. "flags:"), without its leading blanks;
// nothing when no line has the key, or more than one has it and `repeated` refuses that.
std::optional<std::string_view> lineValue(std::string_view text, std::string_view key,
                                          RepeatedKey repeated);

// Field `field` (3 or more: those after the command name) of the text of /proc/<pid>/stat;
// nothing when the text has fewer fields.
std::optional<std::string_view> statField(std::string_view statText, int field);

// The start time (field 22, in clock ticks since boot) from the text of /proc/<pid>/stat.
std::optional<std::uint64_t> parseStartTime(std::string_view statText);

// The start time of process `pid`, read through its open /proc/<pid> directory from its
// first thread's stat (task/<pid>/stat): the same field as the process's own stat, which the
// kernel makes by summing over every thread, milliseconds for a caller with 20,000 of them.
// On failure the errno of the read (EIO for a line that does not parse).
ErrnoOr<std::uint64_t> readStartTime(int procDirFd, pid_t pid);

// One process instance as the caller check holds it: its pid, its start time (which tells it
// from a later process given the same pid) and its /proc directory (bound to the instance it
// was opened for, whoever has the pid later). While the caches keep the process (keepsFiles),
// the files below that directory whose every read shows the process as it is at that read
// (its status, its thread and descriptor tables, one descriptor's fdinfo) are opened on first use
// and kept, read again from offset 0 each time; nothing tied to its memory, its executable or its
// namespaces is kept, since an exec or an unshare changes those. The pidfd and its pidfs inode,
// where the daemon has them, tell a later connection of the same process from one of any other (see
// verification_caches.h).
struct ProcessRef {
    pid_t pid = 0;
    std::uint64_t startTime = 0;
    UniqueFd procDir;
    // Whether status, task, fd and fdinfo stay open between reads (while the caches keep the
    // process); each is opened for its read alone otherwise.
    bool keepsFiles = false;
    UniqueFd status;          // "status"
    UniqueFd threads;         // "task"
    UniqueFd descriptors;     // "fd"
    UniqueFd descriptorInfo;  // "fdinfo/<descriptorNumber>"
    std::string descriptorNumber;
    UniqueFd pidfd;
    std::uint64_t pidfsInode = 0;  // 0: not known, and the process is not kept
};

// Opens /proc/<pid> into *process and reads the start time through it (readStartTime): 0, or
// -errno of the call that failed (EIO for a stat line that does not parse).
int openProcessRef(pid_t pid, ProcessRef* process);

// The whole of the file `name` below dirFd, read from its start through *held, which is
// opened first when it holds nothing and is kept open afterwards (or, with held null, opened
// for this read alone): for a /proc file that the kernel writes as one record at each read
// from the start (status, fdinfo). Errors as readProcText's.
ErrnoOr<std::string> readHeldProcText(int dirFd, const char* name, UniqueFd* held,
                                      std::size_t maxBytes);

// A thread's group credentials, from the Gid and Groups lines of its status file.
struct GroupIds {
    gid_t real = 0;
    gid_t effective = 0;
    gid_t saved = 0;
    std::vector<gid_t> supplementary;
};

// What one thread's status file says of who else may act for it.
struct TaskStatus {
    pid_t tracerPid = 0;  // 0 when not traced
    int seccompMode = 0;  // 0 none, 1 strict, 2 filter
    // Nothing when the Gid or Groups line is missing or malformed (readThreadStatuses fills it).
    std::optional<GroupIds> groups;
    pid_t tid = 0;  // from its task directory's name; 0 for a process's only thread
};

// The TracerPid and Seccomp fields of the text of /proc/<pid>/task/<tid>/status; nothing when
// TracerPid is missing or either field is malformed. A kernel built without seccomp writes no
// Seccomp field: no filter then.
std::optional<TaskStatus> parseTaskStatus(std::string_view statusText);

// The Gid line (real, effective, saved and file-system IDs) and the Groups line of a status
// text; nothing when either is missing or malformed. Credentials are per thread.
std::optional<GroupIds> parseGroupIds(std::string_view statusText);

// The Threads field of a process's status text: how many threads its group has; nothing when
// the field is missing or malformed.
std::optional<std::size_t> parseThreadCount(std::string_view statusText);

// The directory `name` below dirFd through *held: opened into it when it holds nothing, else
// rewound to its start, from where the kernel lists a /proc directory afresh (a task or fd
// directory shows the threads or descriptors there at that read). 0, or -errno.
int openHeldDirectory(int dirFd, const char* name, UniqueFd* held);

// The status of every thread of `process`. A process whose own status (held while it
// keepsFiles) counts one thread is that thread (its task directory is not listed then); any
// other is read through its task directory, where a thread that ends meanwhile is left out. The
// errno of the failure when the files cannot be read, ESRCH when no thread is found, EIO when a
// status does not parse, ETIMEDOUT when the deadline passes. Reading stops at the first thread
// beyond `limit`: more than `limit` come back only when there are too many.
ErrnoOr<std::vector<TaskStatus>> readThreadStatuses(
    ProcessRef* process, std::chrono::steady_clock::time_point deadline,
    std::size_t limit = std::numeric_limits<std::size_t>::max());

// One line of /proc/<pid>/maps.
struct Mapping {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool executable = false;
    dev_t device = 0;  // of the file's superblock; 0 without a file
    ino_t inode = 0;   // 0 without a file
    // As the kernel shows it: empty for an unnamed anonymous mapping, "[heap]" or "[vdso]"
    // for named ones, the file's path (possibly with " (deleted)") otherwise. Never trusted
    // to name the file: the file is opened through /proc/<pid>/map_files.
    std::string path;
};

// One line, without its line feed; nothing when any field is malformed.
std::optional<Mapping> parseMapsLine(std::string_view line);

// How the executable mappings are asked for: the kernel's PROCMAP_QUERY on the maps file
// (Linux 6.11 and later), falling back to its text where the kernel lacks the query; or the
// text alone, which keeps that path in the tests.
enum class MapsSource { kernelQuery, text };

// The executable mappings of the process behind an open /proc/<pid> directory, read once and
// bounded; the errno of the failure when the file cannot be read, is too long or has a line
// that does not parse (EIO for what the kernel would not write).
// Reading stops at the first executable mapping beyond `limit`: more than `limit` come back
// only when there are too many. The kernel's query does not list the [vsyscall] page, which
// lies outside the process's own address space and is the kernel's (the text does).
ErrnoOr<std::vector<Mapping>> readExecutableMappings(
    int procDirFd, std::size_t limit = std::numeric_limits<std::size_t>::max(),
    MapsSource source = MapsSource::kernelQuery);

}  // namespace quillfen::platform
