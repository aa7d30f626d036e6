// The code-signing requirement language: compiling a requirement text, and deciding
// whether it holds for one verified signature.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/requirement.h"

namespace quillfen::platform {

// Limits that keep hostile text from exhausting the stack or the heap: longer text, or
// deeper nesting of parentheses and negations, does not compile.
inline constexpr std::size_t kMaxRequirementTextLength = 65536;
inline constexpr int kMaxRequirementNesting = 64;

// What a requirement is evaluated against: facts of a signature that has verified.
struct SigningFacts {
    std::string_view identifier;
    // The verified chain, leaf first, ending in the trust anchor.
    const std::vector<X509*>& chain;
};

// True when the compiled requirement holds for these facts.
bool requirementHolds(const Requirement& requirement, const SigningFacts& facts);

}  // namespace quillfen::platform
