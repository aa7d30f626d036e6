// The signature appended to a signed executable (docs/signature-format.md): reading and
// verifying it (code_signature.cpp), and writing it (code_signer.cpp).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/security.h"
#include "util/openssl_owners.h"

namespace quillfen::platform {

inline constexpr std::size_t kSignatureTrailerSize = 32;
inline constexpr std::string_view kSignatureMagic = "~QuillfenSig~v1\n";
inline constexpr std::uint64_t kSignatureFormatVersion = 1;
// Bounds the CMS block, so a hostile trailer costs at most this much memory.
inline constexpr std::uint64_t kMaxSignatureBlockSize = 65536;
// How much of a file's end a verification reads at once: the trailer, and a block of usual
// size (a chain of three certificates and the record come to under 2 KiB).
inline constexpr std::uint64_t kSignatureTailRead = 8192;
inline constexpr std::size_t kMaxSigningIdentifierLength = 255;
// Chains are leaf, intermediate and anchor; a little room beyond that, no more.
inline constexpr int kMaxChainDepth = 6;

using Sha256Digest = std::array<std::uint8_t, 32>;

// Where the signature sits in a file: the signed bytes [0, signedLength), then the CMS
// block of blockLength bytes, then the trailer.
struct SignatureLayout {
    std::uint64_t signedLength = 0;
    std::uint64_t blockLength = 0;
};

// The record that the CMS block signs.
struct SignatureRecord {
    std::string identifier;
    std::uint64_t signedLength = 0;
    Sha256Digest digest{};
};

// The outcome of every step of reading or verifying a signature, and of the whole: status 0
// with no reason, or a refusal status with a short French reason.
struct Verdict {
    OSStatus status = kStatusSignatureFailed;
    std::string reason;
};

// A verdict and, when its status is 0, what was read or verified.
struct SignatureCheck : Verdict {
    SignatureRecord record;
    // Verified: the chain leaf first, ending in the anchor. Read only: the certificates the
    // block carries, in their order.
    X509StackPtr chain;
};

// The certificates of a trust-anchor PEM text; an empty or unreadable text trusts nothing.
X509StorePtr makeTrustAnchorStore(std::string_view pem);

// Reads the trailer of the file behind fd (fileSize bytes long) and bounds-checks it.
// Status 0 with *layout set, kStatusUnsigned (no trailer) or kStatusSignatureFailed.
Verdict locateSignature(int fd, std::uint64_t fileSize, SignatureLayout* layout);

// The signed record's encoding: version, signed length, digest, identifier (see the doc).
bool isValidSigningIdentifier(std::string_view identifier);
std::string encodeSignatureRecord(const SignatureRecord& record);
std::optional<SignatureRecord> decodeSignatureRecord(std::string_view bytes);

// SHA-256 of the first length bytes of fd, read in bounded chunks. False on a read error or
// a file shorter than length.
bool hashSignedBytes(int fd, std::uint64_t length, Sha256Digest* digest);

struct VerificationCaches;

// Verifies the signature of the file behind fd against anchors; see SignatureCheck. With
// caches, what earlier checks proved is reused where it still holds (verification_caches.h).
SignatureCheck verifyCodeSignature(int fd, X509_STORE* anchors,
                                   VerificationCaches* caches = nullptr);

// What the daemon decides about an executable's own signature, and what quillfen-codesign
// verify reports: the signature verified against anchors, then, when requirement is not
// null, the requirement judged on the verified facts only (kStatusRequirementFailed).
SignatureCheck verifySignedCode(int fd, X509_STORE* anchors, const Requirement* requirement,
                                VerificationCaches* caches = nullptr);

// Parses the signature without judging its trust or digest, for display.
SignatureCheck readCodeSignature(int fd);

// Borrowed pointers to the certificates of a chain, in order.
std::vector<X509*> chainPositions(const STACK_OF(X509) * chain);

// The values of one attribute (a NID such as NID_organizationalUnitName) in a certificate's
// subject, in their order, as UTF-8 whatever string type the certificate uses; an entry that
// does not convert is an empty optional. No subject, or no such attribute, gives none.
std::vector<std::optional<std::string>> subjectAttributeValues(const X509* certificate, int nid);

// What signing needs.
struct SigningIdentity {
    std::string identifier;
    EvpPkeyPtr key;
    X509Ptr certificate;
    X509StackPtr intermediates;  // may be empty, never null
};

EvpPkeyPtr readPrivateKeyFile(const std::string& path);
// Every certificate in a PEM file, in order; null when the file holds none.
X509StackPtr readCertificateFile(const std::string& path);

// Signs the file at path in place, replacing any signature it has: writes the signed copy to
// a temporary file in the same directory, then renames it over path, keeping the mode.
// False with *error set when anything fails; the file is then left as it was.
bool signCodeFile(const std::string& path, const SigningIdentity& identity, std::string* error);

}  // namespace quillfen::platform
