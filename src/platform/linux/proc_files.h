// Readers of the /proc/<pid> files that identify a process instance and its trace state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillfen::platform {

// The start time (field 22, in clock ticks since boot) from the text of /proc/<pid>/stat.
std::optional<std::uint64_t> parseStartTime(std::string_view statText);

// The start time read through an open /proc/<pid> directory. On failure errno says why
// (EIO for a line that does not parse).
std::optional<std::uint64_t> readStartTime(int procDirFd);

// The TracerPid of the process behind an open /proc/<pid> directory: 0 when not traced.
std::optional<pid_t> readTracerPid(int procDirFd);

}  // namespace quillfen::platform
