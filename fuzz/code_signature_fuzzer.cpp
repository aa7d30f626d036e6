// The signature reader and verifier on arbitrary files, held in a memfd as the verifier
// would hold an executable, against the committed test root (fuzz/anchor.pem).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/linux/signing/certificates.h"
#include "platform/linux/signing/code_signature.h"
#include "platform/linux/signing/trust_anchors.h"
#include "platform/requirement.h"
#include "util/unique_fd.h"
#include "util/write_all.h"

namespace {

using namespace quillfen::platform;
using quillfen::writeAll;
using quillfen::fuzz::require;

X509_STORE* anchors() {
    static const X509StorePtr store = makeTrustAnchorStore(embeddedTrustAnchorsPem());
    return store.get();
}

// Without its root the verifier would refuse every seed, and the fuzzing would never get
// past the chain.
bool holdsOneAnchor(X509_STORE* store) {
    return store != nullptr && sk_X509_OBJECT_num(X509_STORE_get0_objects(store)) == 1;
}

bool isKnownStatus(OSStatus status) {
    return status == kStatusSuccess || status == kStatusUnsigned ||
           status == kStatusSignatureFailed;
}

void checkOutcome(const SignatureCheck& check, std::size_t fileSize) {
    require(isKnownStatus(check.status), "a signature status of the platform");
    require((check.status == kStatusSuccess) == check.reason.empty(),
            "a reason exactly on failure");
    if (fileSize < kSignatureTrailerSize) {
        require(check.status == kStatusUnsigned, "a file shorter than a trailer is unsigned");
    }
    if (check.status == kStatusSuccess) {
        require(check.chain != nullptr, "a signature has its certificates");
        require(isValidSigningIdentifier(check.record.identifier), "a valid identifier");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool anchored = holdsOneAnchor(anchors());
    require(anchored, "the test root is the one anchor");
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The record decoder also sees raw bytes: whatever it accepts must encode back exactly.
    if (const auto record = decodeSignatureRecord(bytes)) {
        require(encodeSignatureRecord(*record) == bytes, "a decoded record encodes back");
    }

    quillfen::UniqueFd fd(::memfd_create("quillfen-fuzz", MFD_CLOEXEC));
    require(fd.valid(), "memfd_create");
    require(writeAll(fd.get(), bytes) == 0, "write to the memfd");
    const int descriptor = fd.get();
    // A descriptor leaked by the checks would take the lowest free slot.
    const int lowestFree = ::dup(descriptor);
    ::close(lowestFree);

    const SignatureCheck verified = verifyCodeSignature(descriptor, anchors());
    checkOutcome(verified, size);
    if (verified.status == kStatusSuccess) {
        require(sk_X509_num(verified.chain.get()) >= 1, "a verified chain has its leaf");
        require(verified.record.signedLength + kSignatureTrailerSize < size,
                "the signed bytes lie before block and trailer");
    }
    const SignatureCheck read = readCodeSignature(descriptor);
    checkOutcome(read, size);
    if (verified.status == kStatusSuccess) {
        require(read.status == kStatusSuccess &&
                    read.record.identifier == verified.record.identifier &&
                    read.record.signedLength == verified.record.signedLength &&
                    read.record.digest == verified.record.digest,
                "what verifies also reads, alike");
    }
    if (verified.status == kStatusUnsigned) {
        require(read.status == kStatusUnsigned, "unsigned for the reader too");
    }

    const int probe = ::dup(descriptor);
    require(probe == lowestFree, "no descriptor left open");
    ::close(probe);
    return 0;
}
