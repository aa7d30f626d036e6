// Verified signature blocks, remembered by the SHA-256 of their bytes, so that a client seen
// before costs one hash of its block instead of CMS decoding and three ECDSA verifications;
// and verified signer chains, remembered by the SHA-256 of their certificates, so that a new
// block of a known signer costs its CMS signature but not its chain.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/signing/code_signature.h"
#include "util/openssl_owners.h"

namespace quillfen::platform {

// The seconds since the epoch from which, and until which (excluded), every certificate of
// a chain is within its dates.
struct ValidityWindow {
    std::time_t from = 0;
    std::time_t until = 0;
};

// One block that verified: the record it signs, the chain built for its signer, and when
// that chain is within its dates, read from its certificates once.
struct VerifiedBlock {
    Sha256Digest blockDigest{};
    std::string content;
    X509StackPtr chain;
    ValidityWindow valid;
    std::uint64_t lastUse = 0;
};

// One signer's chain that verified to the anchors, leaf usage included: kept by the SHA-256 of
// the certificates it was built from (signerChainKey), so that a block seen for the first
// time by a known signer costs its own CMS signature only.
struct VerifiedChain {
    Sha256Digest key{};
    X509StackPtr chain;
    ValidityWindow valid;
    std::uint64_t lastUse = 0;
};

// A certificate decoded from a block, kept by the SHA-256 of its DER: decoding its key costs
// more than the rest of a block's parse.
struct DecodedCertificate {
    Sha256Digest der{};
    X509Ptr certificate;
    std::uint64_t lastUse = 0;
};

// Blocks bounded by kSignatureCacheEntries, chains by kSignatureChainCacheEntries, decoded
// certificates by kDecodedCertificateEntries; the least recently used goes first. Valid for one
// anchor store only (the first one it is used with), since the outcome depends on it.
struct SignatureCache {
    const X509_STORE* anchors = nullptr;
    std::vector<VerifiedBlock> entries;
    std::vector<VerifiedChain> chains;
    std::vector<DecodedCertificate> certificates;
    std::uint64_t clock = 0;
};

// When every certificate of the chain is valid, as the X.509 rules judge dates: from the
// latest notBefore (the moment itself included) until the earliest notAfter (excluded).
// Nothing when the chain is empty or a date does not read.
std::optional<ValidityWindow> chainValidity(const STACK_OF(X509) * chain);

// The block verified earlier against anchors whose chain is still within its dates, or null.
// A block whose chain went out of its dates is forgotten, so it is verified afresh.
const VerifiedBlock* findVerifiedBlock(SignatureCache* cache, const X509_STORE* anchors,
                                       const Sha256Digest& blockDigest);

// Remembers a block that verified against anchors; the chain's certificates are shared.
void rememberVerifiedBlock(SignatureCache* cache, const X509_STORE* anchors,
                           const Sha256Digest& blockDigest, std::string content,
                           const STACK_OF(X509) * chain);

// The chain verified earlier against anchors from the certificates that key names, still
// within its dates, or null. One that went out of its dates is forgotten.
const VerifiedChain* findVerifiedChain(SignatureCache* cache, const X509_STORE* anchors,
                                       const Sha256Digest& key);

// Remembers a chain that verified against anchors, leaf usage included; its certificates are
// shared.
void rememberVerifiedChain(SignatureCache* cache, const X509_STORE* anchors,
                           const Sha256Digest& key, const STACK_OF(X509) * chain);

// The certificate whose DER is der[0, length): d2i_X509 of exactly those bytes, kept for the
// next block that carries them, or decoded now and kept. Null when the bytes are not exactly
// one certificate or memory runs out.
X509Ptr decodedCertificate(SignatureCache* cache, const std::uint8_t* der, std::size_t length);

}  // namespace quillfen::platform
