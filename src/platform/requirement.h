// A compiled code-signing requirement, as the target platform's SecRequirementRef: made from
// its text once at start-up, judged against each caller's verified signature.
#pragma once

#include <memory>
#include <string_view>

#include "platform/os_status.h"

namespace quillfen::platform {

struct Requirement;
struct RequirementDeleter {
    void operator()(const Requirement* requirement) const noexcept;
};
using RequirementRef = std::unique_ptr<const Requirement, RequirementDeleter>;

// Stand-in for SecRequirementCreateWithString(text, 0, &requirement).
OSStatus createRequirementWithString(std::string_view text, RequirementRef* requirement);

}  // namespace quillfen::platform
