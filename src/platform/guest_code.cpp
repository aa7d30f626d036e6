// The guest lookup and validity check: from a peer token to the running process, and from
// that process to a verdict on its executable's signature and on the code it has loaded.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <optional>
#include <string>

#include "platform/code_signature.h"
#include "platform/code_signing.h"
#include "platform/proc_files.h"
#include "platform/requirement_language.h"
#include "platform/running_code.h"
#include "platform/trust_anchors.h"
#include "platform/unique_fd.h"

namespace quillfen::platform {

struct GuestAttributes {
    AuditToken token;
};

// The process pinned by its /proc directory (which stays bound to that process even if its
// pid is reused) and the executable it runs, opened through that directory.
struct Code {
    pid_t pid = 0;
    UniqueFd procDir;
    UniqueFd executable;
};

void GuestAttributesDeleter::operator()(const GuestAttributes* attributes) const noexcept {
    delete attributes;
}

void CodeDeleter::operator()(const Code* code) const noexcept {
    delete code;
}

namespace {

// Loaded once; the anchors are fixed when the binary is built.
X509_STORE* trustAnchorStore() {
    static const X509StorePtr store = makeTrustAnchorStore(embeddedTrustAnchorsPem());
    return store.get();
}

std::uint64_t tokenStartTime(const AuditToken& token) {
    return (static_cast<std::uint64_t>(token[6]) << 32) | token[7];
}

// kStatusSuccess when nobody traces the process, kStatusGuestInvalid when someone does,
// kStatusNoSuchCode when it is gone.
OSStatus checkNotTraced(const Code& code) {
    const std::optional<pid_t> tracer = readTracerPid(code.procDir.get());
    if (!tracer) {
        return kStatusNoSuchCode;
    }
    return *tracer == 0 ? kStatusSuccess : kStatusGuestInvalid;
}

}  // namespace

GuestAttributesRef makeGuestAuditAttributes(const AuditToken& token) {
    return GuestAttributesRef(new GuestAttributes{token});
}

OSStatus copyGuestWithAttributes(const GuestAttributes& attributes, CodeRef* code) {
    code->reset();
    const std::uint32_t pid = attributes.token[5];
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) {
        return kStatusNoSuchCode;
    }
    auto guest = std::make_unique<Code>();
    guest->pid = static_cast<pid_t>(pid);
    const std::string procPath = "/proc/" + std::to_string(pid);
    guest->procDir.reset(::open(procPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!guest->procDir.valid()) {
        return kStatusNoSuchCode;
    }
    // The pid may have been reused since the token was taken: only the start time tells.
    const std::optional<std::uint64_t> startTime = readStartTime(guest->procDir.get());
    if (!startTime || *startTime != tokenStartTime(attributes.token)) {
        return kStatusNoSuchCode;
    }
    guest->executable.reset(::openat(guest->procDir.get(), "exe", O_RDONLY | O_CLOEXEC));
    if (!guest->executable.valid()) {
        return kStatusNoSuchCode;
    }
    code->reset(guest.release());
    return kStatusSuccess;
}

OSStatus checkValidity(const Code& code, const Requirement& requirement,
                       VerificationCaches* caches) {
    // 1. A traced process runs whatever its tracer wants, whatever its file says.
    if (const OSStatus traced = checkNotTraced(code); traced != kStatusSuccess) {
        return traced;
    }

    // 2. Where the bytes come from: on FUSE or a network file system, what we read and hash
    // need not be what the kernel maps and runs.
    struct stat executable {};
    if (::fstat(code.executable.get(), &executable) != 0) {
        return kStatusNoSuchCode;
    }
    if (!isKernelServedFileSystem(code.executable.get())) {
        return kStatusSignatureNotVerifiable;
    }

    // 3. The executable's signature, verified against the build's anchors.
    const SignatureCheck signature =
        verifyCodeSignature(code.executable.get(), trustAnchorStore(), caches);
    if (signature.status != kStatusSuccess) {
        return signature.status;
    }

    // 4. The requirement, judged on the verified facts only.
    const std::vector<X509*> chain = chainPositions(signature.chain.get());
    const SigningFacts facts{signature.record.identifier, chain};
    if (!requirementHolds(requirement, facts)) {
        return kStatusRequirementFailed;
    }

    // 5. Everything else the process runs: no code written at run time, and only libraries
    // of the system or of the executable's own team.
    const X509* leaf = chain.empty() ? nullptr : chain.front();
    if (const OSStatus running =
            checkRunningCode(code.procDir.get(), executable, leaf, trustAnchorStore(), caches);
        running != kStatusSuccess) {
        return running;
    }

    // 6. Again after hashing, which takes long enough for a tracer to attach meanwhile.
    return checkNotTraced(code);
}

}  // namespace quillfen::platform
