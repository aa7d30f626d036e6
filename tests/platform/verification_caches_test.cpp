// What the caller check keeps between connections: verified signature blocks and chains, file
// digests guarded by leases, and the rule that says on which devices a lease guards a file's bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/constants.h"
#include "platform/linux/cached_verification.h"
#include "platform/linux/caches/block_device_rule.h"
#include "platform/linux/signing/certificates.h"
#include "platform/linux/signing/code_signature.h"
#include "platform/linux/signing/code_signer.h"
#include "platform/linux/verification_caches.h"
#include "support/test_files.h"

namespace quillfen::platform {
namespace {

using quillfen::testing::readFile;
using quillfen::testing::TempDir;
using quillfen::testing::writeFile;

std::string pki(std::string_view stem, std::string_view ext) {
    return std::string(QUILLFEN_PKI_DIR) + "/" + std::string(stem) + "." + std::string(ext);
}

X509StorePtr testAnchors() {
    const std::optional<std::string> pem = readFile(pki("root", "pem"));
    return makeTrustAnchorStore(pem ? *pem : "");
}

// Signed by leaf, the block carrying the certificates of intermediates besides the leaf's.
bool signAs(const std::string& path, std::string_view leaf,
            const std::vector<std::string_view>& intermediates = {"intermediate"}) {
    SigningIdentity identity;
    identity.identifier = "quillfen";
    identity.key = readPrivateKeyFile(pki(leaf, "key"));
    X509StackPtr leafCerts = readCertificateFile(pki(leaf, "pem"));
    identity.intermediates.reset(sk_X509_new_null());
    if (!leafCerts || !identity.key || !identity.intermediates) {
        return false;
    }
    identity.certificate.reset(sk_X509_shift(leafCerts.get()));
    for (const std::string_view stem : intermediates) {
        X509StackPtr more = readCertificateFile(pki(stem, "pem"));
        while (more && sk_X509_num(more.get()) > 0) {
            sk_X509_push(identity.intermediates.get(), sk_X509_shift(more.get()));
        }
    }
    return signCodeFile(path, identity).status == kStatusSuccess;
}

Sha256Digest sha256(std::string_view bytes) {
    Sha256Digest digest{};
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return digest;
}

// The digest through the cache, as a check takes it: with the file's fstat.
bool digestThroughCache(DigestCache* cache, int fd, std::uint64_t length, Sha256Digest* digest) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && digestSignedBytes(cache, fd, st, length, digest);
}

SignatureCheck verifyPath(const std::string& path, X509_STORE* anchors,
                          VerificationCaches* caches) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid()) << path;
    return verifyCodeThroughCaches(fd.get(), anchors,
                                   caches != nullptr ? &caches->signatures : nullptr,
                                   caches != nullptr ? &caches->digests : nullptr);
}

std::string payload(char fill) {
    return "\x7f"
           "ELF " +
           std::string(6000, fill);
}

// A directory on tmpfs, where leases guard a file's bytes.
struct ShmDir {
    std::string path;
    ShmDir() {
        char name[] = "/dev/shm/quillfen-cache-test.XXXXXX";
        if (::mkdtemp(name) != nullptr) {
            path = name;
        }
    }
    ~ShmDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string file(std::string_view name) const { return path + "/" + std::string(name); }
};

class SignatureCacheTest : public ::testing::Test {
  protected:
    TempDir dir_;
    X509StorePtr anchors_ = testAnchors();
    VerificationCaches caches_;
};

TEST_F(SignatureCacheTest, SameBlockGivesTheSameOutcomeAndTheDigestIsStillCompared) {
    const std::string path = dir_.file("program");
    ASSERT_TRUE(writeFile(path, payload('a')));
    ASSERT_TRUE(signAs(path, "leaf"));
    const SignatureCheck first = verifyPath(path, anchors_.get(), &caches_);
    ASSERT_EQ(first.status, kStatusSuccess) << first.reason;
    ASSERT_EQ(caches_.signatures.entries.size(), 1u);

    const SignatureCheck again = verifyPath(path, anchors_.get(), &caches_);
    ASSERT_EQ(again.status, kStatusSuccess) << again.reason;
    EXPECT_EQ(again.record.identifier, first.record.identifier);
    EXPECT_EQ(again.record.digest, first.record.digest);
    ASSERT_EQ(sk_X509_num(again.chain.get()), sk_X509_num(first.chain.get()));
    for (int i = 0; i < sk_X509_num(first.chain.get()); ++i) {
        EXPECT_EQ(
            X509_cmp(sk_X509_value(again.chain.get(), i), sk_X509_value(first.chain.get(), i)), 0);
    }

    // The same block in front of other bytes of the same length: the block is known, the
    // bytes are not what it signs.
    std::string bytes = readFile(path).value_or("");
    ASSERT_FALSE(bytes.empty());
    bytes[10] = 'b';
    const std::string other = dir_.file("other");
    ASSERT_TRUE(writeFile(other, bytes));
    const SignatureCheck modified = verifyPath(other, anchors_.get(), &caches_);
    EXPECT_EQ(modified.status, kStatusSignatureFailed);
    EXPECT_EQ(modified.reason, "contenu modifié après signature");
    EXPECT_EQ(caches_.signatures.entries.size(), 1u);
}

// A file verified once and unchanged since is judged by the block that verified, without
// reading the file: a descriptor opened O_PATH, through which nothing can be read, shows it.
// Only while the lease holds, the entry names the block, and the record names the kept digest.
TEST_F(SignatureCacheTest, AKeptFileIsJudgedByItsVerifiedBlockWhileItsLeaseHolds) {
    const ShmDir shm;
    ASSERT_FALSE(shm.path.empty());
    caches_.digests.leaseSignal = installLeaseBreakHandler();
    ASSERT_NE(caches_.digests.leaseSignal, 0);
    const std::string path = shm.file("program");
    ASSERT_TRUE(writeFile(path, payload('k')));
    ASSERT_TRUE(signAs(path, "leaf"));
    ASSERT_EQ(verifyPath(path, anchors_.get(), &caches_).status, kStatusSuccess);
    tidyDigestCache(&caches_.digests);
    ASSERT_EQ(caches_.digests.entries.size(), 1u);
    DigestEntry& entry = caches_.digests.entries.front();
    ASSERT_TRUE(entry.block);
    const Sha256Digest block = *entry.block;

    const auto throughPath = [&] {
        UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
        EXPECT_TRUE(fd.valid());
        return verifyCodeThroughCaches(fd.get(), anchors_.get(), &caches_.signatures,
                                       &caches_.digests);
    };
    const SignatureCheck kept = throughPath();
    ASSERT_EQ(kept.status, kStatusSuccess) << kept.reason;
    EXPECT_EQ(kept.record.identifier, "quillfen");
    EXPECT_EQ(sk_X509_num(kept.chain.get()), 3);
    // As the caller check takes it, with the requirement judged on the kept facts; nothing
    // once the file would have to be read.
    RequirementRef satisfied;
    RequirementRef other;
    ASSERT_EQ(createRequirementWithString("identifier quillfen", &satisfied), kStatusSuccess);
    ASSERT_EQ(createRequirementWithString("identifier other", &other), kStatusSuccess);
    const auto keptThroughPath = [&](const Requirement* requirement) {
        UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
        struct stat st {};
        EXPECT_EQ(::fstat(fd.get(), &st), 0);
        return keptSignedCode(fd.get(), st, anchors_.get(), requirement, &caches_.signatures,
                              &caches_.digests);
    };
    const std::optional<SignatureCheck> judged = keptThroughPath(satisfied.get());
    ASSERT_TRUE(judged);
    EXPECT_EQ(judged->status, kStatusSuccess);
    const std::optional<SignatureCheck> unmet = keptThroughPath(other.get());
    ASSERT_TRUE(unmet);
    EXPECT_EQ(unmet->status, kStatusRequirementFailed);

    // Another block named by the entry: the file is read, which O_PATH cannot.
    entry.block = sha256("another block");
    EXPECT_FALSE(keptThroughPath(satisfied.get()));
    EXPECT_NE(throughPath().status, kStatusSuccess);
    ASSERT_EQ(verifyPath(path, anchors_.get(), &caches_).status, kStatusSuccess);
    ASSERT_EQ(caches_.digests.entries.size(), 1u);
    EXPECT_EQ(caches_.digests.entries.front().block, block);

    // A kept digest that is not the record's: refused, whichever way it is judged.
    caches_.digests.entries.front().digest = sha256("other bytes");
    EXPECT_NE(throughPath().status, kStatusSuccess);
    EXPECT_EQ(verifyPath(path, anchors_.get(), &caches_).reason, "contenu modifié après signature");

    // A writer breaks the lease: the file is judged afresh, and its new bytes are refused.
    ASSERT_TRUE(writeFile(path, payload('k')));
    ASSERT_TRUE(signAs(path, "leaf"));
    ASSERT_EQ(verifyPath(path, anchors_.get(), &caches_).status, kStatusSuccess);
    {
        UniqueFd writer(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(writer.valid());
        ASSERT_EQ(::pwrite(writer.get(), "X", 1, 8), 1);
    }
    EXPECT_FALSE(keptThroughPath(satisfied.get()));
    EXPECT_NE(throughPath().status, kStatusSuccess);
    EXPECT_EQ(verifyPath(path, anchors_.get(), &caches_).reason, "contenu modifié après signature");
}

// A block is remembered only once every step has passed, the leaf's usage included: one
// refused at any step is refused again, by the same step, at its next connection.
TEST_F(SignatureCacheTest, RefusalsAreNotKeptAndOtherAnchorsAreNotServed) {
    const struct {
        const char* what;
        std::string_view leaf;
    } refused[] = {
        {"a signer that no anchor vouches for", "untrusted-leaf"},
        {"a leaf whose extended usage is not code signing", "leaf-server-eku"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_.file(std::string(c.leaf));
        ASSERT_TRUE(writeFile(path, payload('u')));
        ASSERT_TRUE(signAs(path, c.leaf));
        const SignatureCheck first = verifyPath(path, anchors_.get(), &caches_);
        EXPECT_EQ(first.status, kStatusSignatureFailed);
        const SignatureCheck next = verifyPath(path, anchors_.get(), &caches_);
        EXPECT_EQ(next.status, kStatusSignatureFailed);
        EXPECT_EQ(next.reason, first.reason);
        EXPECT_TRUE(caches_.signatures.entries.empty());
    }

    const std::string good = dir_.file("good");
    ASSERT_TRUE(writeFile(good, payload('g')));
    ASSERT_TRUE(signAs(good, "leaf"));
    ASSERT_EQ(verifyPath(good, anchors_.get(), &caches_).status, kStatusSuccess);
    const X509StorePtr none = makeTrustAnchorStore("");
    EXPECT_EQ(verifyPath(good, none.get(), &caches_).status, kStatusSignatureFailed);
}

X509StackPtr chainOf(std::string_view leaf) {
    X509StackPtr chain = readCertificateFile(pki(leaf, "pem"));
    for (const std::string_view stem : {"intermediate", "root"}) {
        X509StackPtr more = readCertificateFile(pki(stem, "pem"));
        while (chain && more && sk_X509_num(more.get()) > 0) {
            sk_X509_push(chain.get(), sk_X509_shift(more.get()));
        }
    }
    return chain;
}

TEST_F(SignatureCacheTest, ChainOutOfItsDatesIsForgottenAtItsNextUse) {
    const X509StackPtr current = chainOf("leaf");
    const X509StackPtr expired = chainOf("leaf-expired");
    ASSERT_TRUE(current && expired);
    const std::time_t now = std::time(nullptr);
    const std::optional<ValidityWindow> currentWindow = chainValidity(current.get());
    const std::optional<ValidityWindow> expiredWindow = chainValidity(expired.get());
    ASSERT_TRUE(currentWindow && expiredWindow);
    EXPECT_TRUE(currentWindow->from <= now && now < currentWindow->until);
    EXPECT_LE(expiredWindow->until, now);
    EXPECT_FALSE(chainValidity(nullptr));
    // The window is the certificates' own dates, narrowed: the expired leaf's notAfter ends it.
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(sk_X509_value(expired.get(), 0)),
                                   expiredWindow->until),
              0);

    SignatureCache& cache = caches_.signatures;
    const Sha256Digest block = sha256("block");
    rememberVerifiedBlock(&cache, anchors_.get(), block, "record", expired.get());
    ASSERT_EQ(cache.entries.size(), 1u);
    EXPECT_EQ(findVerifiedBlock(&cache, anchors_.get(), block), nullptr);
    EXPECT_TRUE(cache.entries.empty());
}

TEST_F(SignatureCacheTest, HoldsAtMostItsBoundAndDropsTheLeastRecentlyUsed) {
    const X509StackPtr chain = chainOf("leaf");
    ASSERT_TRUE(chain);
    SignatureCache& cache = caches_.signatures;
    const Sha256Digest first = sha256("0");
    for (std::size_t i = 0; i < kSignatureCacheEntries + 5; ++i) {
        rememberVerifiedBlock(&cache, anchors_.get(), sha256(std::to_string(i)), "record",
                              chain.get());
        // The first one stays in use all along.
        EXPECT_NE(findVerifiedBlock(&cache, anchors_.get(), first), nullptr) << i;
    }
    EXPECT_EQ(cache.entries.size(), kSignatureCacheEntries);
    EXPECT_EQ(findVerifiedBlock(&cache, anchors_.get(), sha256("1")), nullptr);
    EXPECT_NE(findVerifiedBlock(&cache, anchors_.get(),
                                sha256(std::to_string(kSignatureCacheEntries + 4))),
              nullptr);
}

// The key under which the chain of path's signer is kept.
std::optional<Sha256Digest> chainKeyOf(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    SignatureLayout layout;
    std::vector<std::uint8_t> block;
    CmsPtr cms;
    std::string content;
    Sha256Digest key{};
    if (!fd.valid() || statSignedFile(fd.get(), &st).status != kStatusSuccess ||
        readSignatureBlock(fd.get(), st, &layout, &block).status != kStatusSuccess ||
        openSignedBlock(block, &cms, &content).status != kStatusSuccess ||
        !signerChainKey(cms.get(), nullptr, &key)) {
        return std::nullopt;
    }
    return key;
}

// A new block of a signer seen before gets the kept chain (the same certificates, shared), and
// its own CMS signature is verified all the same: a block whose signature is not the leaf key's
// is refused although its certificates are those of the kept chain.
TEST_F(SignatureCacheTest, ANewBlockOfAKnownSignerTakesItsChainAndItsSignatureIsStillVerified) {
    const std::string first = dir_.file("first");
    const std::string second = dir_.file("second");
    ASSERT_TRUE(writeFile(first, payload('1')) && writeFile(second, payload('2')));
    ASSERT_TRUE(signAs(first, "leaf") && signAs(second, "leaf"));
    const SignatureCheck kept = verifyPath(first, anchors_.get(), &caches_);
    ASSERT_EQ(kept.status, kStatusSuccess) << kept.reason;
    ASSERT_EQ(caches_.signatures.chains.size(), 1u);
    const SignatureCheck known = verifyPath(second, anchors_.get(), &caches_);
    ASSERT_EQ(known.status, kStatusSuccess) << known.reason;
    EXPECT_EQ(caches_.signatures.entries.size(), 2u);
    EXPECT_EQ(caches_.signatures.chains.size(), 1u);
    ASSERT_EQ(sk_X509_num(known.chain.get()), 3);
    EXPECT_EQ(sk_X509_value(known.chain.get(), 1), sk_X509_value(kept.chain.get(), 1));

    // The last byte of the block is the last of the signature value (DER, nothing after it).
    std::string bytes = readFile(second).value_or("");
    ASSERT_GT(bytes.size(), kSignatureTrailerSize);
    bytes[bytes.size() - kSignatureTrailerSize - 1] ^= 0x01;
    const std::string forged = dir_.file("forged");
    ASSERT_TRUE(writeFile(forged, bytes));
    const SignatureCheck refused = verifyPath(forged, anchors_.get(), &caches_);
    EXPECT_EQ(refused.status, kStatusSignatureFailed);
    EXPECT_EQ(refused.reason, "signature CMS invalide");
}

// Certificates that differ from a kept chain's in any way get a chain of their own, judged
// afresh: the same outcome and reason as with no cache at all, and never the kept chain.
TEST_F(SignatureCacheTest, OtherCertificatesThanAKeptChainsAreJudgedAfresh) {
    const std::string keptPath = dir_.file("kept");
    ASSERT_TRUE(writeFile(keptPath, payload('k')));
    ASSERT_TRUE(signAs(keptPath, "leaf"));
    ASSERT_EQ(verifyPath(keptPath, anchors_.get(), &caches_).status, kStatusSuccess);
    ASSERT_EQ(caches_.signatures.chains.size(), 1u);

    const struct {
        const char* what;
        std::string_view leaf;
        std::vector<std::string_view> intermediates;
        bool verifies;
    } cases[] = {
        // Its namesake under a root that no build trusts.
        {"the same leaf with another intermediate", "leaf", {"untrusted-intermediate"}, false},
        {"the same leaf with no intermediate", "leaf", {}, false},
        {"an expired leaf under the kept intermediate", "leaf-expired", {"intermediate"}, false},
        {"another team's leaf under the kept intermediate",
         "leaf-wrong-team",
         {"intermediate"},
         true},
        {"the same leaf, another certificate carried too",
         "leaf",
         {"intermediate", "untrusted-intermediate"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_.file(std::string(c.leaf) + "-" + c.what);
        ASSERT_TRUE(writeFile(path, payload('o')));
        ASSERT_TRUE(signAs(path, c.leaf, c.intermediates));
        const SignatureCheck fresh = verifyPath(path, anchors_.get(), nullptr);
        const SignatureCheck cached = verifyPath(path, anchors_.get(), &caches_);
        EXPECT_EQ(fresh.status == kStatusSuccess, c.verifies) << fresh.reason;
        EXPECT_EQ(cached.status, fresh.status);
        EXPECT_EQ(cached.reason, fresh.reason);
        if (c.verifies && cached.status == kStatusSuccess) {
            const X509StackPtr leaf = readCertificateFile(pki(c.leaf, "pem"));
            ASSERT_TRUE(leaf);
            EXPECT_EQ(X509_cmp(sk_X509_value(cached.chain.get(), 0), sk_X509_value(leaf.get(), 0)),
                      0);
        }
    }
}

// A chain kept while its certificates were within their dates (planted here for a leaf that
// expired since) is judged against the dates at its next use: refused as a fresh verification
// refuses it, and forgotten.
TEST_F(SignatureCacheTest, AKeptChainOutOfItsDatesIsRefusedAndForgotten) {
    const std::string path = dir_.file("expired");
    ASSERT_TRUE(writeFile(path, payload('e')));
    ASSERT_TRUE(signAs(path, "leaf-expired"));
    const std::optional<Sha256Digest> key = chainKeyOf(path);
    const X509StackPtr expired = chainOf("leaf-expired");
    ASSERT_TRUE(key && expired);
    rememberVerifiedChain(&caches_.signatures, anchors_.get(), *key, expired.get());
    ASSERT_EQ(caches_.signatures.chains.size(), 1u);

    const SignatureCheck fresh = verifyPath(path, anchors_.get(), nullptr);
    ASSERT_EQ(fresh.status, kStatusSignatureFailed);
    const SignatureCheck cached = verifyPath(path, anchors_.get(), &caches_);
    EXPECT_EQ(cached.status, kStatusSignatureFailed);
    EXPECT_EQ(cached.reason, fresh.reason);
    EXPECT_TRUE(caches_.signatures.chains.empty());
    EXPECT_TRUE(caches_.signatures.entries.empty());
}

// A block taken apart gives its certificates' DER as the block carries them, and without them
// the same record and signer as the whole block.
TEST_F(SignatureCacheTest, ASplitBlockHoldsItsCertificatesAndTheRestVerifiesAsTheWhole) {
    const std::string path = dir_.file("split");
    ASSERT_TRUE(writeFile(path, payload('s')));
    ASSERT_TRUE(signAs(path, "leaf"));
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    SignatureLayout layout;
    std::vector<std::uint8_t> block;
    ASSERT_TRUE(fd.valid() && ::fstat(fd.get(), &st) == 0);
    ASSERT_EQ(readSignatureBlock(fd.get(), st, &layout, &block).status, kStatusSuccess);
    CmsPtr whole;
    std::string wholeContent;
    ASSERT_EQ(openSignedBlock(block, &whole, &wholeContent).status, kStatusSuccess);

    SplitBlock split;
    ASSERT_TRUE(splitSignatureBlock(block, &split));
    const X509StackPtr carried(CMS_get1_certs(whole.get()));
    ASSERT_EQ(split.certificates.size(), static_cast<std::size_t>(sk_X509_num(carried.get())));
    X509StackPtr decoded(sk_X509_new_null());
    for (std::size_t i = 0; i < split.certificates.size(); ++i) {
        const auto [offset, length] = split.certificates[i];
        unsigned char* der = nullptr;
        const int size = i2d_X509(sk_X509_value(carried.get(), static_cast<int>(i)), &der);
        const OpenSslBytesPtr owner(der);
        ASSERT_EQ(
            std::vector<std::uint8_t>(block.begin() + offset, block.begin() + offset + length),
            std::vector<std::uint8_t>(der, der + size));
        X509Ptr certificate =
            decodedCertificate(&caches_.signatures, block.data() + offset, length);
        ASSERT_TRUE(certificate);
        sk_X509_push(decoded.get(), certificate.release());
    }
    EXPECT_LT(split.rest.size(), block.size());
    CmsPtr rest;
    std::string restContent;
    ASSERT_EQ(openSplitBlock(split, decoded.get(), &rest, &restContent).status, kStatusSuccess);
    EXPECT_EQ(restContent, wholeContent);
    Sha256Digest wholeKey{}, restKey{};
    ASSERT_TRUE(signerChainKey(whole.get(), nullptr, &wholeKey));
    ASSERT_TRUE(signerChainKey(rest.get(), decoded.get(), &restKey));
    EXPECT_EQ(restKey, wholeKey);
    // Without the certificates the rest names no signer.
    CmsPtr bare;
    EXPECT_EQ(openSplitBlock(split, nullptr, &bare, &restContent).reason, "signature CMS invalide");
}

// Every block altered by one byte (its lengths, tags and certificates included), one byte
// longer or shorter, or with its certificates field twice, gets, through the caches that hold the
// unaltered block's chain and certificates, the verdict and reason it gets with no cache: whatever
// the split does not take is taken whole.
TEST_F(SignatureCacheTest, EveryBlockAlteredByOneByteGetsTheVerdictItGetsWithNoCache) {
    const std::string path = dir_.file("original");
    ASSERT_TRUE(writeFile(path, payload('a')));
    ASSERT_TRUE(signAs(path, "leaf"));
    ASSERT_EQ(verifyPath(path, anchors_.get(), &caches_).status, kStatusSuccess);
    const std::string original = readFile(path).value_or("");
    SignatureLayout layout;
    {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(locateSignature(fd.get(), original.size(), &layout).status, kStatusSuccess);
    }
    const auto judgedAlike = [&](const std::string& bytes, const std::string& what) {
        const std::string altered = dir_.file("altered");
        ASSERT_TRUE(writeFile(altered, bytes));
        const SignatureCheck fresh = verifyPath(altered, anchors_.get(), nullptr);
        const SignatureCheck cached = verifyPath(altered, anchors_.get(), &caches_);
        ::unlink(altered.c_str());
        ASSERT_EQ(cached.status, fresh.status) << what;
        ASSERT_EQ(cached.reason, fresh.reason) << what;
    };
    for (std::uint64_t at = layout.signedLength; at < layout.signedLength + layout.blockLength;
         ++at) {
        for (const unsigned char mask : {0x01, 0x80}) {
            std::string bytes = original;
            bytes[at] = static_cast<char>(bytes[at] ^ mask);
            judgedAlike(bytes, "byte " + std::to_string(at) + " ^ " + std::to_string(mask));
        }
    }
    // The trailer's first 8 bytes are the block's length, big-endian.
    const auto withBlock = [&](const std::string& block) {
        std::string bytes = original.substr(0, layout.signedLength) + block +
                            original.substr(original.size() - kSignatureTrailerSize);
        for (std::size_t i = 0; i < 8; ++i) {
            bytes[bytes.size() - kSignatureTrailerSize + i] =
                static_cast<char>((block.size() >> (8 * (7 - i))) & 0xff);
        }
        return bytes;
    };
    const std::string block = original.substr(layout.signedLength, layout.blockLength);
    judgedAlike(withBlock(block), "the block as it is");
    judgedAlike(withBlock(block + '\0'), "a byte after the block");
    judgedAlike(withBlock(block.substr(0, block.size() - 1)), "the block's last byte cut");

    // The certificates field twice: a block that OpenSSL refuses whole, whose rest without the
    // first would read the second as its certificates. The three headers around it have
    // two-byte lengths here: ContentInfo at 0, [0] after the 11 bytes of the content type,
    // SignedData right after.
    SplitBlock split;
    ASSERT_TRUE(splitSignatureBlock(std::vector<std::uint8_t>(block.begin(), block.end()), &split));
    ASSERT_FALSE(split.certificates.empty());
    const std::size_t fieldStart = split.certificates.front().first - 4;
    const std::size_t fieldEnd = split.certificates.back().first + split.certificates.back().second;
    ASSERT_EQ(static_cast<unsigned char>(block[fieldStart]), 0xa0);
    std::string twice = block.substr(0, fieldEnd) + block.substr(fieldStart);
    for (const std::size_t header : {std::size_t{0}, std::size_t{15}, std::size_t{19}}) {
        ASSERT_EQ(static_cast<unsigned char>(twice[header + 1]), 0x82) << header;
        const std::size_t length = (static_cast<unsigned char>(twice[header + 2]) << 8 |
                                    static_cast<unsigned char>(twice[header + 3])) +
                                   (fieldEnd - fieldStart);
        twice[header + 2] = static_cast<char>(length >> 8);
        twice[header + 3] = static_cast<char>(length & 0xff);
    }
    judgedAlike(withBlock(twice), "the certificates field twice");
    EXPECT_LE(caches_.signatures.certificates.size(), kDecodedCertificateEntries);
}

TEST_F(SignatureCacheTest, KeepsAtMostItsBoundOfChainsAndDropsTheLeastRecentlyUsed) {
    const X509StackPtr chain = chainOf("leaf");
    ASSERT_TRUE(chain);
    SignatureCache& cache = caches_.signatures;
    const Sha256Digest first = sha256("0");
    for (std::size_t i = 0; i < kSignatureChainCacheEntries + 3; ++i) {
        rememberVerifiedChain(&cache, anchors_.get(), sha256(std::to_string(i)), chain.get());
        EXPECT_NE(findVerifiedChain(&cache, anchors_.get(), first), nullptr) << i;
    }
    EXPECT_EQ(cache.chains.size(), kSignatureChainCacheEntries);
    EXPECT_EQ(findVerifiedChain(&cache, anchors_.get(), sha256("1")), nullptr);
    const X509StorePtr others = makeTrustAnchorStore("");
    EXPECT_EQ(findVerifiedChain(&cache, others.get(), first), nullptr);
}

// Decoded certificates: at most their bound, however many distinct ones blocks carry, the one in
// use kept; bytes that are not exactly one certificate are not one.
TEST_F(SignatureCacheTest, KeepsAtMostItsBoundOfDecodedCertificates) {
    const X509StackPtr leaf = readCertificateFile(pki("leaf", "pem"));
    const EvpPkeyPtr key = readPrivateKeyFile(pki("intermediate", "key"));
    ASSERT_TRUE(leaf && key);
    const auto derOf = [](X509* certificate) {
        unsigned char* der = nullptr;
        const int size = i2d_X509(certificate, &der);
        const OpenSslBytesPtr owner(der);
        return std::vector<std::uint8_t>(der, der + std::max(size, 0));
    };
    const std::vector<std::uint8_t> first = derOf(sk_X509_value(leaf.get(), 0));
    SignatureCache& cache = caches_.signatures;
    X509* kept = decodedCertificate(&cache, first.data(), first.size()).get();
    for (long serial = 1; serial <= static_cast<long>(kDecodedCertificateEntries) + 4; ++serial) {
        X509Ptr other(X509_dup(sk_X509_value(leaf.get(), 0)));
        ASSERT_TRUE(other);
        ASN1_INTEGER_set(X509_get_serialNumber(other.get()), serial);
        ASSERT_GT(X509_sign(other.get(), key.get(), EVP_sha256()), 0);
        const std::vector<std::uint8_t> der = derOf(other.get());
        EXPECT_TRUE(decodedCertificate(&cache, der.data(), der.size()));
        EXPECT_EQ(decodedCertificate(&cache, first.data(), first.size()).get(), kept);
    }
    EXPECT_EQ(cache.certificates.size(), kDecodedCertificateEntries);

    std::vector<std::uint8_t> longer = first;
    longer.push_back(0);
    EXPECT_FALSE(decodedCertificate(&cache, longer.data(), longer.size()));
    EXPECT_FALSE(decodedCertificate(&cache, first.data(), first.size() - 1));
}

class DigestCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path.empty());
        cache_.leaseSignal = installLeaseBreakHandler();
        ASSERT_NE(cache_.leaseSignal, 0);
    }

    Sha256Digest digestOf(const std::string& path, std::uint64_t length) {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(fd.valid()) << path;
        Sha256Digest digest{};
        EXPECT_TRUE(digestThroughCache(&cache_, fd.get(), length, &digest));
        return digest;
    }

    ShmDir dir_;
    DigestCache cache_;
};

TEST_F(DigestCacheTest, KeptWhileTheLeaseHoldsAndDroppedWhenAWriterComes) {
    const std::string path = dir_.file("file");
    ASSERT_TRUE(writeFile(path, "abcdef"));
    EXPECT_EQ(digestOf(path, 4), sha256("abcd"));
    ASSERT_EQ(cache_.entries.size(), 1u);
    EXPECT_TRUE(holdsReadLease(cache_.entries.front()));
    EXPECT_NE(::fcntl(cache_.entries.front().file.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(digestOf(path, 4), sha256("abcd"));
    // Another length of the same file is hashed anew.
    EXPECT_EQ(digestOf(path, 6), sha256("abcdef"));

    // This process's own open for writing breaks the lease too; the handler releases it
    // while the open waits, and the open goes on.
    {
        UniqueFd writer(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(writer.valid());
        ASSERT_EQ(::pwrite(writer.get(), "X", 1, 0), 1);
        ASSERT_EQ(cache_.entries.size(), 1u);
        EXPECT_FALSE(holdsReadLease(cache_.entries.front()));
        // Open for writing meanwhile: no lease can be had, the digest is not kept.
        EXPECT_EQ(digestOf(path, 6), sha256("Xbcdef"));
        EXPECT_TRUE(cache_.entries.empty());
    }
    EXPECT_EQ(digestOf(path, 6), sha256("Xbcdef"));
    EXPECT_EQ(cache_.entries.size(), 1u);
}

TEST_F(DigestCacheTest, NothingIsKeptWhileASharedWritableMappingLives) {
    const std::string path = dir_.file("file");
    ASSERT_TRUE(writeFile(path, "abcdef"));
    void* map = MAP_FAILED;
    {
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        map = ::mmap(nullptr, 6, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        ASSERT_NE(map, MAP_FAILED);
    }
    // Its descriptor is closed; the mapping still writes to the file.
    EXPECT_EQ(digestOf(path, 6), sha256("abcdef"));
    EXPECT_TRUE(cache_.entries.empty());
    static_cast<char*>(map)[0] = 'M';
    EXPECT_EQ(digestOf(path, 6), sha256("Mbcdef"));
    ASSERT_EQ(::munmap(map, 6), 0);
    EXPECT_EQ(digestOf(path, 6), sha256("Mbcdef"));
    EXPECT_EQ(cache_.entries.size(), 1u);
}

TEST_F(DigestCacheTest, TruncateBreaksTheLease) {
    const std::string path = dir_.file("file");
    ASSERT_TRUE(writeFile(path, "abcdef"));
    EXPECT_EQ(digestOf(path, 6), sha256("abcdef"));
    ASSERT_EQ(::truncate(path.c_str(), 3), 0);
    ASSERT_EQ(cache_.entries.size(), 1u);
    EXPECT_FALSE(holdsReadLease(cache_.entries.front()));
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    Sha256Digest digest{};
    EXPECT_FALSE(digestThroughCache(&cache_, fd.get(), 6, &digest));
}

TEST_F(DigestCacheTest, SweepDropsBrokenLeasesAndDeletedFiles) {
    const std::string broken = dir_.file("broken");
    const std::string deleted = dir_.file("deleted");
    const std::string kept = dir_.file("kept");
    for (const std::string& path : {broken, deleted, kept}) {
        ASSERT_TRUE(writeFile(path, path));
        digestOf(path, 1);
    }
    ASSERT_EQ(cache_.entries.size(), 3u);
    ASSERT_TRUE(writeFile(broken, "changed"));
    ASSERT_EQ(::unlink(deleted.c_str()), 0);
    tidyDigestCache(&cache_);
    ASSERT_EQ(cache_.entries.size(), 1u);
    EXPECT_TRUE(holdsReadLease(cache_.entries.front()));
    EXPECT_EQ(digestOf(kept, 1), sha256(kept.substr(0, 1)));
}

// A tidy takes the word of the check just before for an entry it found sound, and only its:
// broken or deleted after that check, the entry goes at the next tidy at the latest, and a
// check that finds its file unlinked never vouches for it.
TEST_F(DigestCacheTest, AnEntryFoundSoundBeforeItBrokeGoesAtTheNextTidy) {
    const std::string broken = dir_.file("broken");
    const std::string deleted = dir_.file("deleted");
    for (const std::string& path : {broken, deleted}) {
        ASSERT_TRUE(writeFile(path, path));
        digestOf(path, 1);
    }
    tidyDigestCache(&cache_);
    // Found sound by a check, as a kept client's digest is.
    for (const std::string& path : {broken, deleted}) {
        EXPECT_EQ(digestOf(path, 1), sha256(path.substr(0, 1)));
    }
    ASSERT_EQ(cache_.entries.size(), 2u);
    UniqueFd stillOpen(::open(deleted.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(stillOpen.valid());
    struct stat gone {};
    ASSERT_EQ(::fstat(stillOpen.get(), &gone), 0);
    ASSERT_TRUE(writeFile(broken, "changed"));
    ASSERT_EQ(::unlink(deleted.c_str()), 0);
    // A check of the deleted file, through a descriptor opened before: still its digest, and
    // the file seen unlinked.
    Sha256Digest digest{};
    EXPECT_TRUE(digestThroughCache(&cache_, stillOpen.get(), 1, &digest));
    tidyDigestCache(&cache_);
    for (const DigestEntry& entry : cache_.entries) {
        EXPECT_NE(entry.inode, gone.st_ino);
    }
    tidyDigestCache(&cache_);
    EXPECT_TRUE(cache_.entries.empty());
}

TEST_F(DigestCacheTest, HoldsAtMostItsBoundOfDescriptors) {
    for (std::size_t i = 0; i < kDigestCacheEntries + 3; ++i) {
        const std::string path = dir_.file("file" + std::to_string(i));
        ASSERT_TRUE(writeFile(path, std::to_string(i)));
        EXPECT_EQ(digestOf(path, 1), sha256(std::to_string(i).substr(0, 1)));
    }
    EXPECT_EQ(cache_.entries.size(), kDigestCacheEntries);
}

// tmpfs may give a number to two live files (it wraps at 2^32 unless mounted inode64), so
// there a kept digest is reused only for a file with the entry's own file handle. Two files
// with one number take 2^32 creations to make; the entry's handle is set to another file's
// instead, and its digest to one the file does not have, which a reuse would return.
TEST_F(DigestCacheTest, TrimKeepsTheMostRecentlyUsedAndItsCapacityHoldsAfterwards) {
    std::vector<std::string> paths;
    for (int i = 0; i < 7; ++i) {
        paths.push_back(dir_.file("file" + std::to_string(i)));
        ASSERT_TRUE(writeFile(paths.back(), std::to_string(i)));
    }
    // Which of the files have an entry, by their inode.
    const auto keptFiles = [this, &paths] {
        std::vector<int> kept;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            struct stat st {};
            ::stat(paths[i].c_str(), &st);
            if (std::any_of(cache_.entries.begin(), cache_.entries.end(),
                            [&](const DigestEntry& e) { return e.inode == st.st_ino; })) {
                kept.push_back(static_cast<int>(i));
            }
        }
        return kept;
    };
    for (int i = 0; i < 5; ++i) {
        digestOf(paths[i], 1);
    }
    digestOf(paths[1], 1);  // used again: now the most recent, the fifth next
    trimDigestCache(&cache_, 2);
    EXPECT_EQ(keptFiles(), (std::vector<int>{1, 4}));
    // The capacity stays: a new file evicts the least recently used of the two.
    EXPECT_EQ(digestOf(paths[5], 1), sha256("5"));
    EXPECT_EQ(keptFiles(), (std::vector<int>{1, 5}));
    // Nothing kept at all: every file is hashed and no descriptor stays.
    trimDigestCache(&cache_, 0);
    EXPECT_TRUE(cache_.entries.empty());
    EXPECT_EQ(digestOf(paths[6], 1), sha256("6"));
    EXPECT_TRUE(cache_.entries.empty());
}

TEST_F(DigestCacheTest, OnTmpfsTheNumberAloneDoesNotNameTheFile) {
    const std::string path = dir_.file("file");
    const std::string other = dir_.file("other");
    ASSERT_TRUE(writeFile(path, "abcdef"));
    ASSERT_TRUE(writeFile(other, "ghijkl"));
    EXPECT_EQ(digestOf(path, 6), sha256("abcdef"));
    tidyDigestCache(&cache_);
    ASSERT_EQ(cache_.entries.size(), 1u);
    DigestEntry& entry = cache_.entries.front();
    ASSERT_TRUE(entry.admitted);
    ASSERT_FALSE(entry.handle.empty());
    const std::string ownHandle = entry.handle;
    entry.digest = sha256("reused");
    EXPECT_EQ(digestOf(path, 6), sha256("reused"));

    UniqueFd otherFd(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(otherFd.valid());
    DigestCache otherCache;
    otherCache.leaseSignal = cache_.leaseSignal;
    Sha256Digest unused{};
    ASSERT_TRUE(digestThroughCache(&otherCache, otherFd.get(), 6, &unused));
    tidyDigestCache(&otherCache);
    ASSERT_EQ(otherCache.entries.size(), 1u);
    ASSERT_NE(otherCache.entries.front().handle, ownHandle);
    entry.handle = otherCache.entries.front().handle;
    EXPECT_EQ(digestOf(path, 6), sha256("abcdef"));
    ASSERT_EQ(cache_.entries.size(), 1u);
}

// Runs the child (traced since its PTRACE_TRACEME, stopped by its SIGSTOP) until its first
// pread of `length` bytes from offset 0 has returned, runs `meanwhile` while it is stopped
// there, and lets it go on untraced. False when it ended before such a read, or could not be
// traced: it is reaped then, its wait status in *status.
bool runUntilFirstRead(pid_t child, std::uint64_t length, const std::function<void()>& meanwhile,
                       int* status) {
    const auto end = [child, status] {
        ::kill(child, SIGKILL);  // not reaped yet, so still this child
        ::waitpid(child, status, 0);
        return false;
    };
    if (::waitpid(child, status, 0) != child) {
        return end();
    }
    if (!WIFSTOPPED(*status)) {
        return false;
    }
    if (::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) !=
        0) {
        return end();
    }
    bool inRead = false;
    int pass = 0;  // a signal that stopped the child, handed on as it resumes
    for (;;) {
        if (::ptrace(PTRACE_SYSCALL, child, nullptr, pass) != 0 ||
            ::waitpid(child, status, 0) != child) {
            return end();
        }
        if (!WIFSTOPPED(*status)) {
            return false;
        }
        pass = 0;
        if (WSTOPSIG(*status) != (SIGTRAP | 0x80)) {
            pass = WSTOPSIG(*status);
            continue;
        }
        __ptrace_syscall_info info{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof(info), &info) <= 0) {
            return end();
        }
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            inRead = info.entry.nr == SYS_pread64 && info.entry.args[2] == length &&
                     info.entry.args[3] == 0;
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && inRead) {
            meanwhile();
            return ::ptrace(PTRACE_DETACH, child, nullptr, 0) == 0 || end();
        }
    }
}

// The lease is taken before the first byte is hashed, so a writer who comes while the bytes
// are read finds it and breaks it, and the digest is not kept. Taken after the hash, a write
// made in between would pass unseen and the digest of bytes the file no longer has would be
// kept. The child that hashes is stopped by this test right after it has read the file.
TEST_F(DigestCacheTest, AWriteWhileTheBytesAreHashedIsNeverKept) {
    const std::string path = dir_.file("file");
    ASSERT_TRUE(writeFile(path, "abcdef"));
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            ::_exit(3);
        }
        ::raise(SIGSTOP);
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        Sha256Digest hashed{};
        Sha256Digest reused{};
        Sha256Digest now{};
        const bool read = digestThroughCache(&cache_, fd.get(), 6, &hashed) &&
                          digestThroughCache(&cache_, fd.get(), 6, &reused) &&
                          hashSignedBytes(fd.get(), 6, &now);
        ::_exit(!read ? 2 : reused == now ? 0 : 1);
    }
    int writeError = 0;
    int status = 0;
    const bool stopped = runUntilFirstRead(
        child, 6,
        [&] {
            // Without waiting: the child, stopped, could not release its lease for the kernel.
            UniqueFd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            writeError = writer.valid() ? 0 : errno;
            if (writer.valid()) {
                EXPECT_EQ(::pwrite(writer.get(), "X", 1, 0), 1);
            }
        },
        &status);
    ASSERT_TRUE(stopped) << "the child ended before it read the file, wait status " << status;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(writeError, EWOULDBLOCK) << "the file was not leased while it was hashed";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a digest of other bytes than the file's was kept";
}

// A kept digest is its file's by the device and the inode number together: two file systems
// may each have a file of the same number. An entry moved to another device, or to another
// number, stands for such another file; its digest, set to one this file does not have, is
// what a reuse would return.
TEST_F(DigestCacheTest, AKeptDigestIsFoundByItsDeviceAndInodeNumberBoth) {
    const std::string path = dir_.file("file");
    ASSERT_TRUE(writeFile(path, "abcdef"));
    const struct {
        const char* what;
        dev_t deviceShift;
        ino_t inodeShift;
        bool reused;
    } cases[] = {
        {"the entry of this very file", 0, 0, true},
        {"the same number on another device", 1, 0, false},
        {"another number on the same device", 0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cache_.entries.clear();
        EXPECT_EQ(digestOf(path, 6), sha256("abcdef"));
        tidyDigestCache(&cache_);
        ASSERT_EQ(cache_.entries.size(), 1u);
        DigestEntry& entry = cache_.entries.front();
        ASSERT_TRUE(entry.admitted);
        entry.digest = sha256("another file's");
        entry.device += c.deviceShift;
        entry.inode += c.inodeShift;

        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        ASSERT_EQ(::fstat(fd.get(), &st), 0);
        EXPECT_EQ(findLeasedEntry(&cache_, fd.get(), st, true) != nullptr, c.reused);
        EXPECT_EQ(isDigestKept(cache_, st.st_dev, st.st_ino), c.reused);
        EXPECT_EQ(digestOf(path, 6), c.reused ? sha256("another file's") : sha256("abcdef"));
    }
}

TEST_F(DigestCacheTest, NothingIsKeptWithoutTheHandler) {
    cache_.leaseSignal = 0;
    const std::string path = dir_.file("file");
    ASSERT_TRUE(writeFile(path, "abc"));
    EXPECT_EQ(digestOf(path, 3), sha256("abc"));
    EXPECT_TRUE(cache_.entries.empty());
}

// A fake /sys and /dev: one block device, as the kernel and udev lay it out.
struct FakeDevice {
    std::string name;
    unsigned int major = 0;
    unsigned int minor = 0;
    std::string removable = "0";  // empty: no such attribute
    std::string partitionOf{};    // the whole disk's name, for a partition
    std::vector<std::string> slaves{};
    bool loopDirectory = false;
    enum Node { Block, Regular, OtherNumber, None } node = Block;
    mode_t mode = 0600;
    uid_t uid = 0;
    gid_t gid = 0;
};

class FakeTree {
  public:
    explicit FakeTree(const TempDir& dir) : sys_(dir.file("sys")), dev_(dir.file("dev")) {
        std::filesystem::create_directories(sys_ + "/dev/block");
        std::filesystem::create_directories(dev_);
    }

    void add(const FakeDevice& device) {
        const std::string dir = deviceDir(device);
        std::filesystem::create_directories(dir);
        const std::string number =
            std::to_string(device.major) + ":" + std::to_string(device.minor);
        writeFile(dir + "/dev", number + "\n");
        writeFile(dir + "/uevent", "MAJOR=" + std::to_string(device.major) +
                                       "\nMINOR=" + std::to_string(device.minor) +
                                       "\nDEVNAME=" + device.name + "\n");
        if (!device.removable.empty() && device.partitionOf.empty()) {
            writeFile(dir + "/removable", device.removable + "\n");
        }
        if (!device.partitionOf.empty()) {
            writeFile(dir + "/partition", "1\n");
        }
        if (device.loopDirectory) {
            std::filesystem::create_directories(dir + "/loop");
        }
        std::filesystem::create_directories(dir + "/slaves");
        for (const std::string& slave : device.slaves) {
            std::filesystem::create_directory_symlink(dirs_.at(slave), dir + "/slaves/" + slave);
        }
        std::filesystem::create_directory_symlink(dir, sys_ + "/dev/block/" + number);
        const std::string node = dev_ + "/" + device.name;
        switch (device.node) {
            case FakeDevice::Block:
            case FakeDevice::OtherNumber:
                ::mknod(node.c_str(), S_IFBLK | device.mode,
                        device.node == FakeDevice::Block
                            ? makedev(device.major, device.minor)
                            : makedev(device.major, device.minor + 99));
                break;
            case FakeDevice::Regular:
                writeFile(node, "");
                break;
            case FakeDevice::None:
                break;
        }
        if (device.node != FakeDevice::None) {
            ::chmod(node.c_str(), device.mode);
            ::chown(node.c_str(), device.uid, device.gid);
        }
        dirs_[device.name] = dir;
    }

    bool judge(unsigned int major, unsigned int minor) const {
        return isRootOnlyBlockDevice(makedev(major, minor), sys_, dev_);
    }

  private:
    std::string deviceDir(const FakeDevice& device) const {
        if (!device.partitionOf.empty()) {
            return dirs_.at(device.partitionOf) + "/" + device.name;
        }
        return sys_ + "/devices/" + device.name;
    }

    std::string sys_;
    std::string dev_;
    std::map<std::string, std::string> dirs_;
};

struct DeviceCase {
    const char* name;
    std::vector<FakeDevice> devices;  // the last one is judged
    bool admitted;
};

const FakeDevice kDisk{"vda", 254, 0};
const FakeDevice kOtherDisk{"vdb", 254, 16};
const FakeDevice kRemovableDisk{"sdc", 8, 32, "1"};
const FakeDevice kLoop{"loop0", 7, 0};

FakeDevice with(FakeDevice device, const std::function<void(FakeDevice&)>& change) {
    change(device);
    return device;
}

const DeviceCase kDeviceCases[] = {
    {"Disk", {kDisk}, true},
    {"DiskNodeGroupWritableByRoot", {with(kDisk, [](FakeDevice& d) { d.mode = 0660; })}, true},
    {"DiskNodeGroupWritableByDiskGroup",
     {with(kDisk, [](FakeDevice& d) { d.mode = 0660, d.gid = 6; })},
     false},
    {"DiskNodeWritableByOthers", {with(kDisk, [](FakeDevice& d) { d.mode = 0602; })}, false},
    {"DiskNodeOwnedByAUser", {with(kDisk, [](FakeDevice& d) { d.uid = 1000; })}, false},
    {"DiskWithoutNode", {with(kDisk, [](FakeDevice& d) { d.node = FakeDevice::None; })}, false},
    {"NodeIsAPlainFile", {with(kDisk, [](FakeDevice& d) { d.node = FakeDevice::Regular; })}, false},
    {"NodeOfAnotherDevice",
     {with(kDisk, [](FakeDevice& d) { d.node = FakeDevice::OtherNumber; })},
     false},
    {"RemovableDisk", {kRemovableDisk}, false},
    {"DiskThatDoesNotSayIfRemovable",
     {with(kDisk, [](FakeDevice& d) { d.removable = ""; })},
     false},
    {"Loop", {kLoop}, false},
    {"LoopKnownByItsLoopDirectory",
     {with(kDisk, [](FakeDevice& d) { d.loopDirectory = true; })},
     false},
    {"NetworkBlockDevice", {FakeDevice{"nbd0", 43, 0}}, false},
    {"UserSpaceBlockDevice", {FakeDevice{"ublkb0", 259, 3}}, false},
    {"Zram", {FakeDevice{"zram0", 252, 0}}, false},
    {"PartitionOfDisk", {kDisk, FakeDevice{"vda1", 254, 1, "", "vda"}}, true},
    {"PartitionOfRemovableDisk", {kRemovableDisk, FakeDevice{"sdc1", 8, 33, "", "sdc"}}, false},
    {"PartitionOfLoop", {kLoop, FakeDevice{"loop0p1", 259, 0, "", "loop0"}}, false},
    {"PartitionWithWritableNode",
     {kDisk, FakeDevice{"vda1", 254, 1, "", "vda", {}, false, FakeDevice::Block, 0666}},
     false},
    {"DeviceMapperOnDisk", {kDisk, FakeDevice{"dm-0", 253, 0, "0", "", {"vda"}}}, true},
    {"DeviceMapperOnLoop", {kLoop, FakeDevice{"dm-0", 253, 0, "0", "", {"loop0"}}}, false},
    {"DeviceMapperOnNothingKnown", {FakeDevice{"dm-0", 253, 0}}, false},
    {"DeviceMapperOnDeviceMapperOnPartition",
     {kDisk, FakeDevice{"vda1", 254, 1, "", "vda"}, FakeDevice{"dm-0", 253, 0, "0", "", {"vda1"}},
      FakeDevice{"dm-1", 253, 1, "0", "", {"dm-0"}}},
     true},
    {"MirrorOnTwoDisks",
     {kDisk, kOtherDisk, FakeDevice{"md0", 9, 0, "0", "", {"vda", "vdb"}}},
     true},
    {"MirrorWithOneRemovableDisk",
     {kDisk, kRemovableDisk, FakeDevice{"md0", 9, 0, "0", "", {"vda", "sdc"}}},
     false},
};

void PrintTo(const DeviceCase& c, std::ostream* out) {
    *out << c.name;
}

class BlockDeviceRule : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(BlockDeviceRule, AdmitsOnlyStoresThatOnlyRootCanWrite) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "making device nodes needs root";
    }
    const DeviceCase& c = GetParam();
    TempDir dir;
    FakeTree tree(dir);
    for (const FakeDevice& device : c.devices) {
        tree.add(device);
    }
    const FakeDevice& judged = c.devices.back();
    EXPECT_EQ(tree.judge(judged.major, judged.minor), c.admitted);
}

INSTANTIATE_TEST_SUITE_P(Devices, BlockDeviceRule, ::testing::ValuesIn(kDeviceCases),
                         [](const ::testing::TestParamInfo<DeviceCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(BlockDeviceRule, RefusesUnknownAndAnonymousDevices) {
    TempDir dir;
    FakeTree tree(dir);
    EXPECT_FALSE(tree.judge(254, 0));
    EXPECT_FALSE(isRootOnlyBlockDevice(makedev(0, 42)));
}

TEST(FileSystemRule, AdmitsTmpfsAndRefusesProcAndPipes) {
    ShmDir shm;
    ASSERT_FALSE(shm.path.empty());
    ASSERT_TRUE(writeFile(shm.file("f"), "x"));
    UniqueFd onTmpfs(::open(shm.file("f").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(isLeaseGuardedFileSystem(onTmpfs.get()));
    UniqueFd onProc(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(isLeaseGuardedFileSystem(onProc.get()));
}

TEST(KeptDescriptorBudget, StaysWithinItsShareAndLeavesTheUsualLimitsUnchanged) {
    std::vector<rlim_t> limits{RLIM_INFINITY};
    for (rlim_t limit = 0; limit <= 4096; ++limit) {
        limits.push_back(limit);
    }
    for (const rlim_t limit : limits) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        const std::size_t budget = keptDescriptorBudget(limit);
        if (limit != RLIM_INFINITY) {
            // What one check and one exec need at once is never given to the caches.
            EXPECT_LE(budget + kReservedDescriptors, std::max<rlim_t>(limit, kReservedDescriptors));
            EXPECT_LE(static_cast<double>(budget),
                      kKeptDescriptorShare * static_cast<double>(limit));
        }
        const KeptCapacities split = splitKeptDescriptors(budget);
        EXPECT_LE(split.diagnostics + split.digests + split.systemDirectories + split.systemFiles +
                      split.systemWatches + split.peer,
                  budget);
        EXPECT_TRUE(split.peer == 0 || split.peer == kKeptPeerDescriptors);
        EXPECT_LE(split.diagnostics, 1u);
        EXPECT_LE(split.digests, kDigestCacheEntries);
        EXPECT_LE(split.systemDirectories, kMaxSystemDirectories);
        EXPECT_LE(split.systemFiles, kMaxSystemFiles);
        if (limit <= kReservedDescriptors) {
            EXPECT_EQ(budget, 0u);
        }
        // A limit that leaves room for everything gives every cache its whole bound.
        if (limit >= 1024) {
            EXPECT_EQ(split.diagnostics, 1u);
            EXPECT_EQ(split.digests, kDigestCacheEntries);
            EXPECT_EQ(split.systemDirectories, kMaxSystemDirectories);
            EXPECT_EQ(split.systemFiles, kMaxSystemFiles);
            EXPECT_EQ(split.systemWatches, kSystemWatchDescriptors);
            EXPECT_EQ(split.peer, kKeptPeerDescriptors);
        }
    }
}

// A regular file of root's found by its canonical path through root's directories.
std::optional<std::string> systemProgram() {
    std::error_code error;
    const std::string path = std::filesystem::canonical("/bin/sh", error).string();
    struct stat st {};
    if (error || ::stat(path.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        return std::nullopt;
    }
    return path;
}

TEST(VerificationCachesTrim, DropsWhatHoldsMoreThanItsPartAndTheCheckStillWorksWithNone) {
    const std::optional<std::string> program = systemProgram();
    if (!program) {
        GTEST_SKIP() << "no system program at /bin/sh";
    }
    struct stat st {};
    ASSERT_EQ(::stat(program->c_str(), &st), 0);
    ShmDir dir;
    ASSERT_FALSE(dir.path.empty());
    const VerificationCachesRef caches = makeVerificationCaches();
    ASSERT_TRUE(caches->diagnostics.socket.valid());
    {
        SystemWalk walk = beginSystemWalk(&caches->systemFiles);
        ASSERT_TRUE(walkSystemFile(&walk, *program, st));
    }
    ASSERT_GE(caches->systemFiles.directories.size(), 2u);
    ASSERT_EQ(caches->systemFiles.files.size(), 1u);
    // Watched after the check, as after a reply.
    EXPECT_FALSE(caches->systemFiles.watches.events.valid());
    tidyVerificationCaches(caches.get());
    ASSERT_TRUE(caches->systemFiles.watches.events.valid());
    ASSERT_TRUE(caches->systemFiles.watches.mounts.valid());

    // No room for the watches: they go, what they watched stays and is asked by name again.
    KeptCapacities unwatched;
    unwatched.systemWatches = 0;
    trimVerificationCaches(caches.get(), unwatched);
    EXPECT_FALSE(caches->systemFiles.watches.events.valid());
    EXPECT_FALSE(caches->systemFiles.watches.mounts.valid());
    ASSERT_EQ(caches->systemFiles.files.size(), 1u);
    for (int round = 0; round < 2; ++round) {
        SystemWalk walk = beginSystemWalk(&caches->systemFiles);
        EXPECT_TRUE(isKnownSystemFile(&walk, *program, st));
        EXPECT_FALSE(caches->systemFiles.files.begin()->second.confirmedUnderWatch);
    }
    EXPECT_FALSE(caches->systemFiles.watches.events.valid());
    for (int i = 0; i < 3; ++i) {
        const std::string path = dir.file("file" + std::to_string(i));
        ASSERT_TRUE(writeFile(path, "x"));
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        Sha256Digest digest{};
        ASSERT_TRUE(digestThroughCache(&caches->digests, fd.get(), 1, &digest));
    }
    ASSERT_EQ(caches->digests.entries.size(), 3u);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const UniqueFd ours(pair[0]);
    const UniqueFd theirs(pair[1]);
    AuditToken token{};
    socklen_t length = sizeof(token);
    ASSERT_EQ(getPeerToken(ours.get(), token.data(), &length, caches.get()), 0);
    ASSERT_TRUE(caches->peer.procDir.valid());

    // One directory fewer than held: the system-file cache goes whole; two digests are dropped.
    KeptCapacities some;
    some.digests = 1;
    some.systemDirectories = caches->systemFiles.directories.size() - 1;
    trimVerificationCaches(caches.get(), some);
    EXPECT_TRUE(caches->systemFiles.directories.empty());
    EXPECT_TRUE(caches->systemFiles.files.empty());
    EXPECT_EQ(caches->digests.entries.size(), 1u);
    EXPECT_TRUE(caches->diagnostics.socket.valid());
    EXPECT_TRUE(caches->peer.procDir.valid());

    trimVerificationCaches(caches.get(), KeptCapacities{0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(caches->digests.entries.empty());
    EXPECT_FALSE(caches->diagnostics.socket.valid());
    EXPECT_FALSE(caches->peer.procDir.valid());
    // With no room the walk goes uncached, and judges as before.
    SystemWalk walk = beginSystemWalk(&caches->systemFiles);
    EXPECT_TRUE(walkSystemFile(&walk, *program, st));
    EXPECT_TRUE(caches->systemFiles.directories.empty());
    EXPECT_TRUE(caches->systemFiles.files.empty());
    // The peer token asks through a socket of its own, and keeps none; of its process, nothing
    // outlives the connection.
    length = sizeof(token);
    EXPECT_EQ(getPeerToken(ours.get(), token.data(), &length, caches.get()), 0);
    EXPECT_EQ(token[5], static_cast<std::uint32_t>(::getpid()));
    EXPECT_FALSE(caches->diagnostics.socket.valid());
    EXPECT_FALSE(caches->peer.pidfd.valid());
    tidyVerificationCaches(caches.get());
    EXPECT_FALSE(caches->peer.procDir.valid());
}

// A check that ran out of descriptors runs again with nothing kept: of its process too, whose
// files are then opened for each read alone, so that the run needs no more than before; the
// next connection keeps it again.
TEST(VerificationCachesDrop, KeepsNothingOfThePeerUntilTheConnectionIsOver) {
    const VerificationCachesRef caches = makeVerificationCaches();
    if (!caches->pidfsNamesProcesses) {
        GTEST_SKIP() << "this kernel's pidfds are not on pidfs (Linux 6.9 and later)";
    }
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const UniqueFd ours(pair[0]);
    const UniqueFd theirs(pair[1]);
    const auto check = [&] {
        fitVerificationCaches(caches.get());
        AuditToken token{};
        socklen_t length = sizeof(token);
        EXPECT_EQ(getPeerToken(ours.get(), token.data(), &length, caches.get()), 0);
        EXPECT_TRUE(caches->peer.procDir.valid());
    };
    check();
    EXPECT_TRUE(caches->peer.keepsFiles);
    EXPECT_TRUE(caches->peer.pidfd.valid());

    dropVerificationCaches(caches.get());
    EXPECT_FALSE(caches->peer.procDir.valid());
    check();
    EXPECT_FALSE(caches->peer.keepsFiles);
    EXPECT_FALSE(caches->peer.pidfd.valid());
    tidyVerificationCaches(caches.get());
    EXPECT_FALSE(caches->peer.procDir.valid());

    check();
    EXPECT_TRUE(caches->peer.keepsFiles);
    EXPECT_TRUE(caches->peer.pidfd.valid());
}

TEST(VerificationCachesTrim, FitsToTheSoftLimitAsItIsAtEachCall) {
    const VerificationCachesRef caches = makeVerificationCaches();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const rlimit low{64, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    fitVerificationCaches(caches.get());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    const KeptCapacities atLow = splitKeptDescriptors(keptDescriptorBudget(64));
    EXPECT_EQ(caches->digests.capacity, atLow.digests);
    EXPECT_EQ(caches->systemFiles.maxDirectories, atLow.systemDirectories);
    EXPECT_EQ(caches->systemFiles.maxFiles, atLow.systemFiles);
    EXPECT_EQ(caches->systemFiles.mayWatch, atLow.systemWatches > 0);
    EXPECT_LT(caches->digests.capacity, kDigestCacheEntries);

    fitVerificationCaches(caches.get());
    const KeptCapacities now = splitKeptDescriptors(keptDescriptorBudget(saved.rlim_cur));
    EXPECT_EQ(caches->digests.capacity, now.digests);
    EXPECT_EQ(caches->systemFiles.maxFiles, now.systemFiles);
}

}  // namespace
}  // namespace quillfen::platform
