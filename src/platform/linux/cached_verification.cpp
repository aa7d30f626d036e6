// Verifying a signature through what earlier checks proved: the cache of verified blocks
// spares CMS decoding and the chain, that of verified chains spares a new block of a known
// signer its chain, the leased digests spare hashing, and a file whose lease has held since it
// verified is not read again at all.
#include "platform/linux/cached_verification.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillfen::platform {
namespace {

// The block parsed and its CMS signature verified with its certificates taken from those
// decoded before (each kept by its DER), with *cms and *content set: the certificates the block
// carries, in order. Null when the block does not split or anything fails, for the block to be
// taken whole.
X509StackPtr decodedCertificatesOf(const std::vector<std::uint8_t>& block, SignatureCache* cache,
                                   CmsPtr* cms, std::string* content) {
    SplitBlock split;
    X509StackPtr certificates(sk_X509_new_null());
    if (!certificates || !splitSignatureBlock(block, &split)) {
        return nullptr;
    }
    for (const auto& [offset, length] : split.certificates) {
        X509Ptr certificate = decodedCertificate(cache, block.data() + offset, length);
        if (!certificate || sk_X509_push(certificates.get(), certificate.get()) <= 0) {
            return nullptr;
        }
        certificate.release();
    }
    if (openSplitBlock(split, certificates.get(), cms, content).status != kStatusSuccess) {
        cms->reset();
        return nullptr;
    }
    return certificates;
}

// Steps 2 and 3 of a block not seen before: the CMS signature over its record, always; the
// chain taken from the cache when the same certificates verified before against the same
// anchors and are still within their dates, built and remembered otherwise.
Verdict verifyThroughKeptChain(const std::vector<std::uint8_t>& block, X509_STORE* anchors,
                               SignatureCache* cache, std::string* content, X509StackPtr* chain) {
    CmsPtr cms;
    const X509StackPtr carried = decodedCertificatesOf(block, cache, &cms, content);
    if (!carried) {
        // Taken whole: whatever refuses the block says so here.
        if (Verdict opened = openSignedBlock(block, &cms, content);
            opened.status != kStatusSuccess) {
            return opened;
        }
    }
    Sha256Digest key{};
    const bool keyed = signerChainKey(cms.get(), carried.get(), &key);
    if (keyed) {
        if (const VerifiedChain* known = findVerifiedChain(cache, anchors, key)) {
            chain->reset(X509_chain_up_ref(known->chain.get()));
            if (*chain) {
                return Verdict{kStatusSuccess, {}};
            }
        }
    }
    Verdict trusted = verifySignerChain(cms.get(), carried.get(), anchors, chain);
    if (trusted.status == kStatusSuccess && keyed) {
        rememberVerifiedChain(cache, anchors, key, chain->get());
    }
    return trusted;
}

// Steps 2 and 3, taken from the cache when the same block verified before against the same
// anchors and its chain is still within its dates. *blockDigest: the block's key there.
Verdict verifyBlockThroughCache(const std::vector<std::uint8_t>& block, X509_STORE* anchors,
                                SignatureCache* cache, Sha256Digest* blockDigest,
                                std::string* content, X509StackPtr* chain) {
    if (cache != nullptr && !sha256Of(block, blockDigest)) {
        cache = nullptr;
    }
    if (cache != nullptr) {
        if (const VerifiedBlock* known = findVerifiedBlock(cache, anchors, *blockDigest)) {
            chain->reset(X509_chain_up_ref(known->chain.get()));
            if (*chain) {
                *content = known->content;
                return Verdict{kStatusSuccess, {}};
            }
        }
    }
    Verdict verified = cache != nullptr
                           ? verifyThroughKeptChain(block, anchors, cache, content, chain)
                           : verifySignatureBlock(block, anchors, content, chain);
    if (verified.status == kStatusSuccess && cache != nullptr) {
        rememberVerifiedBlock(cache, anchors, *blockDigest, *content, chain->get());
    }
    return verified;
}

// A file verified before and unchanged since: its digest entry's lease has held since before
// its bytes were hashed, and the trailer and block, read again under that lease, are the ones
// that verified; so the verification's outcome is that block's, taken from the cache (dates
// judged again), and its record must still name the kept digest. Nothing when any of that is
// not so: the whole verification is made then.
std::optional<SignatureCheck> keptVerification(int fd, const struct stat& st, X509_STORE* anchors,
                                               SignatureCache* signatures, DigestCache* digests) {
    const DigestEntry* entry = findLeasedEntry(digests, fd, st, true);
    if (entry == nullptr || !entry->block ||
        entry->fileSize != static_cast<std::uint64_t>(st.st_size)) {
        return std::nullopt;
    }
    const VerifiedBlock* known = findVerifiedBlock(signatures, anchors, *entry->block);
    if (known == nullptr) {
        return std::nullopt;
    }
    std::optional<SignatureRecord> record = decodeSignatureRecord(known->content);
    if (!record || record->signedLength != entry->length || record->digest != entry->digest) {
        return std::nullopt;
    }
    SignatureCheck check = checkOf(Verdict{kStatusSuccess, {}});
    check.chain.reset(X509_chain_up_ref(known->chain.get()));
    if (!check.chain) {
        return std::nullopt;
    }
    check.record = std::move(*record);
    return check;
}

// After a verification that succeeded with a digest entry: reads the trailer and the block
// again, now that the lease holds (the first read came before it was taken), and marks the
// entry with the block when they are what verified.
void noteVerifiedBlock(int fd, const struct stat& st, const SignatureLayout& layout,
                       const Sha256Digest& blockDigest, DigestCache* digests) {
    DigestEntry* entry = findLeasedEntry(digests, fd, st, false);
    if (entry == nullptr || entry->length != layout.signedLength) {
        return;
    }
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    struct stat held {};
    std::vector<std::uint8_t> tail(
        static_cast<std::size_t>(layout.blockLength + kSignatureTrailerSize));
    SignatureLayout again;
    if (::fstat(entry->file.get(), &held) != 0 ||
        static_cast<std::uint64_t>(held.st_size) != fileSize ||
        !readExactly(entry->file.get(), layout.signedLength, tail.data(), tail.size()) ||
        parseTrailer(tail.data() + layout.blockLength, fileSize, &again).status != kStatusSuccess ||
        again.signedLength != layout.signedLength || again.blockLength != layout.blockLength) {
        return;
    }
    tail.resize(static_cast<std::size_t>(layout.blockLength));
    Sha256Digest reread{};
    if (sha256Of(tail, &reread) && reread == blockDigest) {
        entry->block = blockDigest;
        entry->fileSize = fileSize;
    }
}

}  // namespace

SignatureCheck verifyCodeThroughCaches(int fd, X509_STORE* anchors, SignatureCache* signatures,
                                       DigestCache* digests) {
    struct stat st {};
    if (Verdict file = statSignedFile(fd, &st); file.status != kStatusSuccess) {
        return checkOf(std::move(file));
    }
    return verifyStattedCodeThroughCaches(fd, st, anchors, signatures, digests);
}

SignatureCheck verifyStattedCodeThroughCaches(int fd, const struct stat& st, X509_STORE* anchors,
                                              SignatureCache* signatures, DigestCache* digests) {
    // 1. The trailer and its bounds (an unsigned or padded file stops here), and the block's
    // bytes; 2. the CMS signature over the record; 3. the signer's chain to an anchor, and the
    // leaf's right to sign code.
    if (Verdict file = judgeSignedFileType(st); file.status != kStatusSuccess) {
        return checkOf(std::move(file));
    }
    if (signatures != nullptr && digests != nullptr) {
        if (std::optional<SignatureCheck> kept =
                keptVerification(fd, st, anchors, signatures, digests)) {
            return std::move(*kept);
        }
    }
    SignatureLayout layout;
    std::vector<std::uint8_t> block;
    if (Verdict read = readSignatureBlock(fd, st, &layout, &block); read.status != kStatusSuccess) {
        return checkOf(std::move(read));
    }
    SignatureCheck check;
    std::string content;
    Sha256Digest blockDigest{};
    if (Verdict verified = verifyBlockThroughCache(block, anchors, signatures, &blockDigest,
                                                   &content, &check.chain);
        verified.status != kStatusSuccess) {
        return checkOf(std::move(verified));
    }

    // 4. The record must describe exactly the bytes before the block.
    if (Verdict record = decodeSignedRecord(content, layout, &check.record);
        record.status != kStatusSuccess) {
        return checkOf(std::move(record));
    }

    // 5. Only now, with everything else proven, the costly part: hashing the signed bytes.
    // The digest is kept only while a lease proves that the file has not changed since it was
    // hashed; it is compared with the record on every use all the same.
    Sha256Digest digest{};
    const bool hashed = digestSignedBytes(digests, fd, st, layout.signedLength, &digest);
    if (Verdict signedBytes =
            judgeSignedDigest(hashed ? std::optional(digest) : std::nullopt, check.record);
        signedBytes.status != kStatusSuccess) {
        return checkOf(std::move(signedBytes));
    }

    if (signatures != nullptr && digests != nullptr) {
        noteVerifiedBlock(fd, st, layout, blockDigest, digests);
    }
    static_cast<Verdict&>(check) = Verdict{kStatusSuccess, {}};
    return check;
}

std::optional<SignatureCheck> keptSignedCode(int fd, const struct stat& st, X509_STORE* anchors,
                                             const Requirement* requirement,
                                             SignatureCache* signatures, DigestCache* digests) {
    if (signatures == nullptr || digests == nullptr ||
        judgeSignedFileType(st).status != kStatusSuccess) {
        return std::nullopt;
    }
    std::optional<SignatureCheck> kept = keptVerification(fd, st, anchors, signatures, digests);
    if (!kept) {
        return std::nullopt;
    }
    return judgeRequirement(std::move(*kept), requirement);
}

SignatureCheck verifySignedCodeThroughCaches(int fd, const struct stat& st, X509_STORE* anchors,
                                             const Requirement* requirement,
                                             SignatureCache* signatures, DigestCache* digests) {
    return judgeRequirement(verifyStattedCodeThroughCaches(fd, st, anchors, signatures, digests),
                            requirement);
}

}  // namespace quillfen::platform
