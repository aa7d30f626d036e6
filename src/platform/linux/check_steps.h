// Recording the caller check's steps for whoever passed a CheckSteps (platform/security.h):
// the finding's text is made only then, so that the daemon, which passes none, pays one test.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/security.h"

namespace quillfen::platform {

// Appends one record when steps is given; finding() makes its text. Returns status, so that a
// refusal is recorded and returned on one line.
template <typename Finding>
OSStatus noteStep(CheckSteps* steps, std::string_view name, OSStatus status, Finding&& finding) {
    if (steps != nullptr) {
#ifdef QUILLFEN_STEP_TIMING
        if (steps->times != nullptr) {
            markCheckStep(steps->times, name);
            return status;
        }
#endif
        steps->steps.push_back(CheckStep{name, status, std::forward<Finding>(finding)()});
    }
    return status;
}

// A point of the timing build alone, where the check has no step of its own to record: without
// the option it is empty, and costs the daemon nothing.
inline void timeStep([[maybe_unused]] CheckSteps* steps, [[maybe_unused]] std::string_view name) {
#ifdef QUILLFEN_STEP_TIMING
    if (steps != nullptr && steps->times != nullptr) {
        markCheckStep(steps->times, name);
    }
#endif
}

// The target of a link in /proc (the executable, a mapped file) for a finding, or "?" when it
// cannot be read.
std::string procLinkText(int dirFd, const std::string& name);

// The type of the file system behind fd, as a finding names it ("système de fichiers ext2/3/4
// (0xef53)").
std::string fileSystemText(int fd);

// A file's owner, group and mode, as a finding shows them: "uid 0, gid 4242, mode 02755".
std::string ownershipText(const struct stat& st);

}  // namespace quillfen::platform
