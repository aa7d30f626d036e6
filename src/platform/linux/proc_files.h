// Readers of the /proc/<pid> files that identify a process instance and its trace state.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quillfen::platform {

// The start time (field 22, in clock ticks since boot) from the text of /proc/<pid>/stat.
std::optional<std::uint64_t> parseStartTime(std::string_view statText);

// The start time read through an open /proc/<pid> directory. On failure errno says why
// (EIO for a line that does not parse).
std::optional<std::uint64_t> readStartTime(int procDirFd);

// The TracerPid of the process behind an open /proc/<pid> directory: 0 when not traced.
std::optional<pid_t> readTracerPid(int procDirFd);

// What one thread's status file says of who else may act for it.
struct TaskStatus {
    pid_t tracerPid = 0;  // 0 when not traced
    int seccompMode = 0;  // 0 none, 1 strict, 2 filter
};

// The TracerPid and Seccomp fields of the text of /proc/<pid>/task/<tid>/status; nothing when
// TracerPid is missing or either field is malformed. A kernel built without seccomp writes no
// Seccomp field: no filter then.
std::optional<TaskStatus> parseTaskStatus(std::string_view statusText);

// The status of every thread of the process behind an open /proc/<pid> directory, read through
// its task directory. A thread that ends meanwhile is left out; nothing when the directory
// cannot be read, holds no thread, a status does not parse, or the deadline passes (errno
// ETIMEDOUT then).
std::optional<std::vector<TaskStatus>> readThreadStatuses(
    int procDirFd, std::chrono::steady_clock::time_point deadline);

}  // namespace quillfen::platform
