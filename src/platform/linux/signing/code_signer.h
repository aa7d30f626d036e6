// Writing the signature appended to an executable: quillfen-codesign and the tests sign
// with it, the daemon never does.
#pragma once

#include <string>

#include "platform/linux/signing/code_signature.h"
#include "util/openssl_owners.h"

namespace quillfen::platform {

// What signing needs.
struct SigningIdentity {
    std::string identifier;
    EvpPkeyPtr key;
    X509Ptr certificate;
    X509StackPtr intermediates;  // may be empty, never null
};

// Signs the file at path in place, replacing any signature it has: writes the signed copy to
// a temporary file in the same directory, then renames it over path, keeping the mode.
// Status 0, or kStatusInternalError with the reason (an existing signature that cannot be read:
// that reading's status); the file is then left as it was.
Verdict signCodeFile(const std::string& path, const SigningIdentity& identity);

}  // namespace quillfen::platform
