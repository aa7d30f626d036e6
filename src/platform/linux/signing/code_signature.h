// The signature appended to a signed executable (docs/signature-format.md): its format, and
// reading and verifying it with CMS and the X.509 chain rules. It knows no cache: what the
// daemon keeps between checks is built above it (cached_verification.h).
#pragma once

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os_status.h"
#include "platform/requirement.h"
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

// A check that carries only the verdict.
SignatureCheck checkOf(Verdict verdict);

// pread of exactly size bytes; a short file counts as a failure.
bool readExactly(int fd, std::uint64_t offset, void* buffer, std::size_t size);

// The trailer's fields, judged against the file's size.
Verdict parseTrailer(const std::uint8_t* trailer, std::uint64_t fileSize, SignatureLayout* layout);

// The fstat of the file to verify, which must be a regular file.
Verdict statSignedFile(int fd, struct stat* st);

// The same judgement on a stat the caller has already taken of the file.
Verdict judgeSignedFileType(const struct stat& st);

// The first steps that reading and verifying share, once the file (st: its fstat) is known to
// be a regular file: its trailer and the bytes of its block.
Verdict readSignatureBlock(int fd, const struct stat& st, SignatureLayout* layout,
                           std::vector<std::uint8_t>* block);

// Steps 2 and 3 of verifying: the CMS signature over the record, the signer's chain to an
// anchor and the leaf's right to sign code. Their outcome depends only on the block's bytes,
// the anchors and the time. The record's bytes in *content and the chain in *chain.
Verdict verifySignatureBlock(const std::vector<std::uint8_t>& block, X509_STORE* anchors,
                             std::string* content, X509StackPtr* chain);

// verifySignatureBlock in its two halves, for a caller that keeps chain verdicts. The first
// parses the block and checks the CMS signature over the record by the signer's key (the
// record's bytes in *content); the second builds the signer's chain to an anchor and judges
// the leaf's right to sign code, an outcome that depends only on the certificates, the
// anchors and the time.
Verdict openSignedBlock(const std::vector<std::uint8_t>& block, CmsPtr* cms, std::string* content);
// carried: the certificates the block carries, in its order; null to take them from cms.
Verdict verifySignerChain(CMS_ContentInfo* cms, const STACK_OF(X509) * carried, X509_STORE* anchors,
                          X509StackPtr* chain);

// The SHA-256 of what the signer's chain is built from: the signer's certificate, then every
// certificate the block carries (certificates, or null to take them from cms), in order, each
// DER encoding behind its length. False when a certificate does not encode or OpenSSL fails.
bool signerChainKey(CMS_ContentInfo* cms, const STACK_OF(X509) * certificates, Sha256Digest* key);

// A block taken apart so that its certificates need not be decoded again (decoding a
// certificate's key is most of what parsing a block costs): the block without its
// certificates field, and where each certificate's DER lies in the block, in order.
struct SplitBlock {
    std::vector<std::uint8_t> rest;
    std::vector<std::pair<std::size_t, std::size_t>> certificates;  // offset, length
};

// Takes a block apart as above. False for any block that is not plain DER of the usual shape
// (ContentInfo, SignedData, then certificates that are all plain certificates): such a block
// is verified whole.
bool splitSignatureBlock(const std::vector<std::uint8_t>& block, SplitBlock* split);

// openSignedBlock on a split block, given the decoded certificates (each the d2i_X509 of its
// DER, in the block's order): the same outcome as on the whole block.
Verdict openSplitBlock(const SplitBlock& split, STACK_OF(X509) * certificates, CmsPtr* cms,
                       std::string* content);

// Step 4: the record that the block signs, which must describe exactly the bytes before it.
Verdict decodeSignedRecord(std::string_view content, const SignatureLayout& layout,
                           SignatureRecord* record);

// Step 5, once the signed bytes are hashed: their digest (nothing when they could not be
// read) must be the record's.
Verdict judgeSignedDigest(const std::optional<Sha256Digest>& digest, const SignatureRecord& record);

// The SHA-256 of a buffer; false when OpenSSL fails.
bool sha256Of(const std::vector<std::uint8_t>& bytes, Sha256Digest* digest);

// Verifies the signature of the file behind fd against anchors; see SignatureCheck.
SignatureCheck verifyCodeSignature(int fd, X509_STORE* anchors);

// The requirement judged on the facts of a verified check (kStatusRequirementFailed when it
// does not hold); a refused check, or a null requirement, passes through unchanged.
SignatureCheck judgeRequirement(SignatureCheck check, const Requirement* requirement);

// What quillfen-codesign verify reports: the signature verified against anchors, then, when
// requirement is not null, the requirement judged on the verified facts only.
SignatureCheck verifySignedCode(int fd, X509_STORE* anchors, const Requirement* requirement);

// Parses the signature without judging its trust or digest, for display.
SignatureCheck readCodeSignature(int fd);

}  // namespace quillfen::platform
