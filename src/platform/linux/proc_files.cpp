// Readers of the /proc/<pid> files that identify a process instance, its trace state and its
// mappings, and the pieces every /proc reader shares: one bounded read, one number parser.
#include "platform/linux/proc_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "util/unique_fd.h"

namespace quillfen::platform {
namespace {

// The status and stat files are a few hundred bytes to a few KiB; anything longer is not what
// we expect.
constexpr std::size_t kMaxProcFileSize = 16384;

// Reads the open file fd from its start a chunk at a time, handing each to `consume` until the
// end, or until `consume` returns false. Positioned reads: a held /proc file read again from
// offset 0 is made afresh by the kernel. 0 then; -errno when the file cannot be read, or -EIO
// when more than maxBytes come.
template <typename Consume>
int readBoundedFrom(int fd, std::span<char> chunk, std::size_t maxBytes, FileEnd end,
                    Consume&& consume) {
    std::size_t total = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(total));
        const int error = n < 0 ? errno : 0;
        if (error == EINTR) {
            continue;
        }
        if (n < 0) {
            return -error;
        }
        if (n == 0) {
            return 0;
        }
        total += static_cast<std::size_t>(n);
        if (total > maxBytes) {
            return -EIO;
        }
        if (!consume(std::string_view(chunk.data(), static_cast<std::size_t>(n))) ||
            (end == FileEnd::shortRead && static_cast<std::size_t>(n) < chunk.size())) {
            return 0;
        }
    }
}

// readBoundedFrom on the file `name` below dirFd, opened for this read alone; -errno when it
// cannot be opened.
template <typename Consume>
int readBounded(int dirFd, const char* name, std::span<char> chunk, std::size_t maxBytes,
                FileEnd end, Consume&& consume) {
    UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) {
        return -errno;
    }
    return readBoundedFrom(fd.get(), chunk, maxBytes, end, std::forward<Consume>(consume));
}

// The text before the next space; `rest` then starts after that space.
std::string_view takeField(std::string_view* rest) {
    const std::size_t space = rest->find(' ');
    const std::string_view field = rest->substr(0, space);
    rest->remove_prefix(space == std::string_view::npos ? rest->size() : space + 1);
    return field;
}

int listEntries(int dirFd, const std::function<bool(const char* name)>& visit, FileEnd end) {
    alignas(dirent64) std::array<char, 32768> buffer;
    for (;;) {
        const ssize_t n = ::getdents64(dirFd, buffer.data(), buffer.size());
        const int error = n < 0 ? errno : 0;
        if (error == EINTR) {
            continue;
        }
        if (n < 0) {
            return -error;
        }
        if (n == 0) {
            return 0;
        }
        for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
            at += entry->d_reclen;
            const std::string_view name = entry->d_name;
            if (name != "." && name != ".." && !visit(entry->d_name)) {
                return 0;
            }
        }
        // The kernel stops a pass only at an entry that does not fit; any entry fits in
        // sizeof(dirent64).
        if (end == FileEnd::shortRead &&
            buffer.size() - static_cast<std::size_t>(n) >= sizeof(dirent64)) {
            return 0;
        }
    }
}

}  // namespace

int forEachEntry(int dirFd, const std::function<bool(const char* name)>& visit) {
    return listEntries(dirFd, visit, FileEnd::emptyRead);
}

int forEachProcEntry(int dirFd, const std::function<bool(const char* name)>& visit) {
    return listEntries(dirFd, visit, FileEnd::shortRead);
}

ErrnoOr<std::string> readProcText(int dirFd, const char* name, std::size_t maxBytes, FileEnd end) {
    std::string text;
    std::array<char, 4096> chunk;
    const int read = readBounded(dirFd, name, chunk, maxBytes, end, [&text](std::string_view part) {
        text.append(part);
        return true;
    });
    if (read < 0) {
        return failedWith<std::string>(-read);
    }
    return ErrnoOr<std::string>{std::move(text), 0};
}

ErrnoOr<std::string> readHeldProcText(int dirFd, const char* name, UniqueFd* held,
                                      std::size_t maxBytes) {
    if (held == nullptr) {
        return readProcText(dirFd, name, maxBytes, FileEnd::shortRead);
    }
    if (!held->valid()) {
        held->reset(::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!held->valid()) {
            return failedWith<std::string>(errno);
        }
    }
    std::string text;
    std::array<char, 4096> chunk;
    const int read = readBoundedFrom(held->get(), chunk, maxBytes, FileEnd::shortRead,
                                     [&text](std::string_view part) {
                                         text.append(part);
                                         return true;
                                     });
    if (read < 0) {
        return failedWith<std::string>(-read);
    }
    return ErrnoOr<std::string>{std::move(text), 0};
}

int openHeldDirectory(int dirFd, const char* name, UniqueFd* held) {
    if (held->valid()) {
        return ::lseek(held->get(), 0, SEEK_SET) == 0 ? 0 : -errno;
    }
    held->reset(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return held->valid() ? 0 : -errno;
}

std::optional<std::string_view> lineValue(std::string_view text, std::string_view key,
                                          RepeatedKey repeated) {
    // The key is searched for in the whole text, and counts where a line begins: a status
    // text has some sixty lines, and comparing each with the key costs more than the search.
    std::optional<std::string_view> found;
    for (std::size_t at = text.find(key); at != std::string_view::npos;
         at = text.find(key, at + 1)) {
        if (at != 0 && text[at - 1] != '\n') {
            continue;
        }
        if (found) {
            return std::nullopt;
        }
        std::string_view line = text.substr(at + key.size());
        line = line.substr(0, line.find('\n'));
        while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) {
            line.remove_prefix(1);
        }
        if (repeated == RepeatedKey::firstLineCounts) {
            return line;
        }
        found = line;
    }
    return found;
}

std::optional<std::string_view> statField(std::string_view statText, int wanted) {
    // comm (field 2) may hold spaces and parentheses, so fields are counted from the last ')'.
    const std::size_t close = statText.rfind(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = statText.substr(close + 1);
    int field = 2;
    while (!rest.empty()) {
        if (rest.front() == ' ') {
            rest.remove_prefix(1);
            continue;
        }
        const std::size_t end = rest.find_first_of(" \n");
        const std::string_view token = rest.substr(0, end);
        if (token.empty()) {
            break;
        }
        if (++field == wanted) {
            return token;
        }
        if (end == std::string_view::npos || rest[end] == '\n') {
            break;
        }
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parseStartTime(std::string_view statText) {
    constexpr int kStartTimeField = 22;
    const std::optional<std::string_view> field = statField(statText, kStartTimeField);
    return field ? parseNumber<std::uint64_t>(*field) : std::nullopt;
}

ErrnoOr<std::uint64_t> readStartTime(int procDirFd, pid_t pid) {
    const std::string path = "task/" + std::to_string(pid) + "/stat";
    const ErrnoOr<std::string> text =
        readProcText(procDirFd, path.c_str(), kMaxProcFileSize, FileEnd::shortRead);
    if (!text.value) {
        return failedWith<std::uint64_t>(text.error);
    }
    const std::optional<std::uint64_t> startTime = parseStartTime(*text.value);
    return startTime ? ErrnoOr<std::uint64_t>{startTime, 0} : failedWith<std::uint64_t>(EIO);
}

int openProcessRef(pid_t pid, ProcessRef* process) {
    *process = ProcessRef{};
    process->pid = pid;
    const std::string procPath = "/proc/" + std::to_string(pid);
    const int procDir = ::open(procPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procDir < 0) {
        return -errno;
    }
    process->procDir.reset(procDir);
    const ErrnoOr<std::uint64_t> startTime = readStartTime(process->procDir.get(), pid);
    if (!startTime.value) {
        return -startTime.error;
    }
    process->startTime = *startTime.value;
    return 0;
}

std::optional<TaskStatus> parseTaskStatus(std::string_view statusText) {
    // Digits only, as the kernel writes them: no sign.
    const auto number = [](std::optional<std::string_view> value) -> std::optional<int> {
        if (!value || value->empty() || value->front() < '0' || value->front() > '9') {
            return std::nullopt;
        }
        return parseNumber<int>(*value);
    };
    const std::optional<int> tracerPid =
        number(lineValue(statusText, "TracerPid:", RepeatedKey::firstLineCounts));
    if (!tracerPid) {
        return std::nullopt;
    }
    TaskStatus status;
    status.tracerPid = static_cast<pid_t>(*tracerPid);
    if (const std::optional<std::string_view> seccomp =
            lineValue(statusText, "Seccomp:", RepeatedKey::firstLineCounts)) {
        const std::optional<int> mode = number(seccomp);
        if (!mode) {
            return std::nullopt;
        }
        status.seccompMode = *mode;
    }
    return status;
}

std::optional<GroupIds> parseGroupIds(std::string_view statusText) {
    // Numbers separated by tabs or spaces, as the kernel writes them; each one a gid.
    const auto numbers = [](std::string_view value) -> std::optional<std::vector<gid_t>> {
        std::vector<gid_t> ids;
        while (!value.empty()) {
            const std::size_t end = value.find_first_of("\t ");
            const std::string_view word = value.substr(0, end);
            if (!word.empty()) {
                if (word.front() < '0' || word.front() > '9') {
                    return std::nullopt;
                }
                const std::optional<gid_t> id = parseNumber<gid_t>(word);
                if (!id) {
                    return std::nullopt;
                }
                ids.push_back(*id);
            }
            value.remove_prefix(end == std::string_view::npos ? value.size() : end + 1);
        }
        return ids;
    };
    const std::optional<std::string_view> gidLine =
        lineValue(statusText, "Gid:", RepeatedKey::refused);
    const std::optional<std::string_view> groupsLine =
        lineValue(statusText, "Groups:", RepeatedKey::refused);
    if (!gidLine || !groupsLine) {
        return std::nullopt;
    }
    const std::optional<std::vector<gid_t>> gids = numbers(*gidLine);
    std::optional<std::vector<gid_t>> groups = numbers(*groupsLine);
    if (!gids || gids->size() != 4 || !groups) {
        return std::nullopt;
    }
    return GroupIds{(*gids)[0], (*gids)[1], (*gids)[2], std::move(*groups)};
}

std::optional<std::size_t> parseThreadCount(std::string_view statusText) {
    const std::optional<std::string_view> count =
        lineValue(statusText, "Threads:", RepeatedKey::firstLineCounts);
    if (!count || count->empty() || count->front() < '0' || count->front() > '9') {
        return std::nullopt;
    }
    return parseNumber<std::size_t>(*count);
}

ErrnoOr<std::vector<TaskStatus>> readThreadStatuses(ProcessRef* process,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    std::size_t limit) {
    const int procDirFd = process->procDir.get();
    // The process's own status is its first thread's. When it counts one thread, that one is
    // all there is: the kernel counts every thread of the group until it is reaped, the first
    // one included, and the count and the fields come from one read, so no thread can have
    // come between them. A thread started later is missed here as it would be by a listing,
    // and is seen by the next read.
    if (std::chrono::steady_clock::now() >= deadline) {
        return failedWith<std::vector<TaskStatus>>(ETIMEDOUT);
    }
    const ErrnoOr<std::string> ownText = readHeldProcText(
        procDirFd, "status", process->keepsFiles ? &process->status : nullptr, kMaxProcFileSize);
    if (!ownText.value) {
        return failedWith<std::vector<TaskStatus>>(ownText.error);
    }
    const std::string* own = &*ownText.value;
    std::optional<TaskStatus> first = parseTaskStatus(*own);
    if (!first) {
        return failedWith<std::vector<TaskStatus>>(EIO);
    }
    if (parseThreadCount(*own) == 1) {
        first->groups = parseGroupIds(*own);
        return ErrnoOr<std::vector<TaskStatus>>{std::vector<TaskStatus>{std::move(*first)}, 0};
    }
    UniqueFd ownTasks;
    UniqueFd* const tasks = process->keepsFiles ? &process->threads : &ownTasks;
    if (const int opened = openHeldDirectory(procDirFd, "task", tasks); opened != 0) {
        return failedWith<std::vector<TaskStatus>>(-opened);
    }
    const int taskFd = tasks->get();
    std::vector<TaskStatus> threads;
    int failure = 0;  // the errno that ends the listing, 0 while it goes on
    const int listed = forEachProcEntry(taskFd, [&](const char* name) {
        const std::optional<pid_t> tid = parseNumber<pid_t>(name);
        if (!tid) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            failure = ETIMEDOUT;
            return false;
        }
        const std::string path = std::string(name) + "/status";
        const ErrnoOr<std::string> read =
            readProcText(taskFd, path.c_str(), kMaxProcFileSize, FileEnd::shortRead);
        const int error = read.error;
        const std::optional<std::string>& text = read.value;
        if (!text) {
            // A thread that has ended since the directory was listed has nothing to say.
            if (error == ENOENT || error == ESRCH) {
                return true;
            }
            failure = error;
            return false;
        }
        std::optional<TaskStatus> status = parseTaskStatus(*text);
        if (!status) {
            failure = EIO;
            return false;
        }
        status->groups = parseGroupIds(*text);
        status->tid = *tid;
        threads.push_back(std::move(*status));
        return threads.size() <= limit;
    });
    const int listingError = listed < 0 ? -listed : failure;
    if (listingError != 0) {
        return failedWith<std::vector<TaskStatus>>(listingError);
    }
    if (threads.empty()) {
        return failedWith<std::vector<TaskStatus>>(ESRCH);
    }
    return ErrnoOr<std::vector<TaskStatus>>{std::move(threads), 0};
}

std::optional<Mapping> parseMapsLine(std::string_view line) {
    if (line.size() > kMaxMapsLineLength) {
        return std::nullopt;
    }
    std::string_view rest = line;
    const std::string_view range = takeField(&rest);
    const std::string_view perms = takeField(&rest);
    const std::string_view offset = takeField(&rest);
    const std::string_view device = takeField(&rest);
    const std::string_view inode = takeField(&rest);

    Mapping mapping;
    const std::size_t dash = range.find('-');
    const std::size_t colon = device.find(':');
    if (dash == std::string_view::npos || colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto start = parseNumber<std::uint64_t>(range.substr(0, dash), 16);
    const auto end = parseNumber<std::uint64_t>(range.substr(dash + 1), 16);
    const auto major = parseNumber<unsigned int>(device.substr(0, colon), 16);
    const auto minor = parseNumber<unsigned int>(device.substr(colon + 1), 16);
    const auto number = parseNumber<std::uint64_t>(inode, 10);
    if (!start || !end || *start >= *end || !major || !minor || !number ||
        !parseNumber<std::uint64_t>(offset, 16)) {
        return std::nullopt;
    }
    if (perms.size() != 4 || (perms[0] != 'r' && perms[0] != '-') ||
        (perms[1] != 'w' && perms[1] != '-') || (perms[2] != 'x' && perms[2] != '-') ||
        (perms[3] != 'p' && perms[3] != 's')) {
        return std::nullopt;
    }
    // The path is padded to a column; it cannot begin with a space (it is "/...", "[...]"
    // or a pseudo-file name such as "anon_inode:...").
    const std::size_t path = rest.find_first_not_of(' ');
    mapping.start = *start;
    mapping.end = *end;
    mapping.executable = perms[2] == 'x';
    mapping.device = makedev(*major, *minor);
    mapping.inode = static_cast<ino_t>(*number);
    mapping.path = path == std::string_view::npos ? std::string() : std::string(rest.substr(path));
    return mapping;
}

namespace {

// PROCMAP_QUERY, from the kernel's UAPI <linux/fs.h> (Linux 6.11); glibc 2.36's headers
// predate it. Every member is at a multiple of eight: one layout on every architecture.
struct ProcmapQuery {
    std::uint64_t size;         // in: sizeof the structure, for the kernel's versioning
    std::uint64_t queryFlags;   // in
    std::uint64_t queryAddr;    // in
    std::uint64_t vmaStart;     // out
    std::uint64_t vmaEnd;       // out
    std::uint64_t vmaFlags;     // out
    std::uint64_t vmaPageSize;  // out
    std::uint64_t vmaOffset;    // out
    std::uint64_t inode;        // out
    std::uint32_t devMajor;     // out
    std::uint32_t devMinor;     // out
    std::uint32_t vmaNameSize;  // in: the buffer's size; out: the name's, its NUL included
    std::uint32_t buildIdSize;  // in/out; 0: not asked for
    std::uint64_t vmaNameAddr;  // in
    std::uint64_t buildIdAddr;  // in
};
static_assert(sizeof(ProcmapQuery) == 104);
constexpr unsigned long kProcmapQuery = _IOWR('f', 17, ProcmapQuery);
constexpr std::uint64_t kQueryVmaExecutable = 0x04;
constexpr std::uint64_t kQueryCoveringOrNextVma = 0x10;

// Walks the executable mappings one ioctl each: the first one at or after the end of the
// last. The same facts as a line of maps (the kernel fills both from the same mapping, the
// name by the same rule), without formatting every mapping as text and parsing it back.
// 0, or -errno: -ENOTTY with nothing found when the kernel has no such query.
int queryExecutableMappings(int procDirFd, std::size_t limit, std::vector<Mapping>* mappings) {
    UniqueFd maps(::openat(procDirFd, "maps", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!maps.valid()) {
        return -errno;
    }
    std::array<char, kMaxMapsLineLength> name{};
    for (std::uint64_t address = 0;;) {
        ProcmapQuery query{};
        query.size = sizeof(query);
        query.queryFlags = kQueryVmaExecutable | kQueryCoveringOrNextVma;
        query.queryAddr = address;
        query.vmaNameSize = static_cast<std::uint32_t>(name.size());
        query.vmaNameAddr = reinterpret_cast<std::uintptr_t>(name.data());
        if (::ioctl(maps.get(), kProcmapQuery, &query) != 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            // ENOENT: no mapping beyond. ENOTTY: a kernel before 6.11, or a file that is not
            // the kernel's maps.
            return error == ENOENT ? 0 : -error;
        }
        if (query.vmaStart >= query.vmaEnd || query.vmaEnd <= address) {
            return -EIO;
        }
        Mapping mapping;
        mapping.start = query.vmaStart;
        mapping.end = query.vmaEnd;
        mapping.executable = true;
        mapping.inode = static_cast<ino_t>(query.inode);
        mapping.device = makedev(query.devMajor, query.devMinor);
        if (query.vmaNameSize > 0) {
            mapping.path.assign(name.data(), ::strnlen(name.data(), query.vmaNameSize));
        }
        mappings->push_back(std::move(mapping));
        if (mappings->size() > limit) {
            return 0;
        }
        address = query.vmaEnd;
    }
}

}  // namespace

ErrnoOr<std::vector<Mapping>> readExecutableMappings(int procDirFd, std::size_t limit,
                                                     MapsSource source) {
    using Mappings = std::vector<Mapping>;
    Mappings mappings;
    if (source == MapsSource::kernelQuery) {
        const int queried = queryExecutableMappings(procDirFd, limit, &mappings);
        if (queried == 0) {
            return ErrnoOr<Mappings>{std::move(mappings), 0};
        }
        // Without the query, the text says the same.
        if (queried != -ENOTTY || !mappings.empty()) {
            return failedWith<Mappings>(-queried);
        }
    }
    std::string pending;  // the start of a line whose line feed has not been read yet
    bool malformed = false;
    bool enough = false;
    std::array<char, 65536> chunk;
    const int read = readBounded(
        procDirFd, "maps", chunk, kMaxMapsBytes, FileEnd::emptyRead, [&](std::string_view part) {
            pending.append(part);
            std::size_t begin = 0;
            for (std::size_t end = pending.find('\n'); end != std::string::npos;
                 begin = end + 1, end = pending.find('\n', begin)) {
                std::optional<Mapping> mapping =
                    parseMapsLine(std::string_view(pending).substr(begin, end - begin));
                if (!mapping) {
                    malformed = true;
                    return false;
                }
                if (mapping->executable) {
                    mappings.push_back(std::move(*mapping));
                    if (mappings.size() > limit) {
                        enough = true;
                        return false;
                    }
                }
            }
            pending.erase(0, begin);
            malformed = pending.size() > kMaxMapsLineLength;
            return !malformed;
        });
    if (enough) {
        return ErrnoOr<Mappings>{std::move(mappings), 0};
    }
    if (read < 0) {
        return failedWith<Mappings>(-read);
    }
    // Every line the kernel writes ends with a line feed: anything else was cut short.
    if (malformed || !pending.empty()) {
        return failedWith<Mappings>(EIO);
    }
    return ErrnoOr<Mappings>{std::move(mappings), 0};
}

}  // namespace quillfen::platform
