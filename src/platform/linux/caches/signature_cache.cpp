// Why a remembered verification stays sound: verifying a block reads nothing but the block's
// bytes, the anchors (fixed when the binary is built) and the current time. Same bytes (the
// same SHA-256) and same anchors give the same CMS signature, the same chain and the same
// leaf usage; only the dates can turn, so they are judged again on every use. The digest of
// the signed bytes is not part of this: it is compared against the file on every use. A kept
// chain rests on the same ground one step down: building it reads the signer's certificate,
// the certificates carried, the anchors and the time, and nothing else
// (docs/caller-check-caches.md).
#include "platform/linux/caches/signature_cache.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <limits>

#include "base/constants.h"

namespace quillfen::platform {

namespace {

std::optional<std::time_t> secondsOf(const ASN1_TIME* time) {
    struct tm broken {};
    if (time == nullptr || ASN1_TIME_to_tm(time, &broken) != 1) {
        return std::nullopt;
    }
    return ::timegm(&broken);
}

}  // namespace

std::optional<ValidityWindow> chainValidity(const STACK_OF(X509) * chain) {
    const int count = chain == nullptr ? 0 : sk_X509_num(chain);
    if (count < 1) {
        return std::nullopt;
    }
    ValidityWindow window{std::numeric_limits<std::time_t>::min(),
                          std::numeric_limits<std::time_t>::max()};
    for (int i = 0; i < count; ++i) {
        const X509* certificate = sk_X509_value(chain, i);
        const std::optional<std::time_t> notBefore = secondsOf(X509_get0_notBefore(certificate));
        const std::optional<std::time_t> notAfter = secondsOf(X509_get0_notAfter(certificate));
        if (!notBefore || !notAfter) {
            return std::nullopt;
        }
        window.from = std::max(window.from, *notBefore);
        window.until = std::min(window.until, *notAfter);
    }
    return window;
}

namespace {

bool withinDates(const ValidityWindow& valid) {
    const std::time_t now = std::time(nullptr);
    return valid.from <= now && now < valid.until;
}

// Takes a cache for anchors, the first ones it is used with.
bool keepsFor(SignatureCache* cache, const X509_STORE* anchors) {
    if (cache->anchors == nullptr) {
        cache->anchors = anchors;
    }
    return cache->anchors == anchors;
}

// Room for one more in entries of at most bound: the least recently used goes.
template <typename Entry>
void makeRoom(std::vector<Entry>* entries, std::size_t bound) {
    if (!entries->empty() && entries->size() >= bound) {
        entries->erase(
            std::min_element(entries->begin(), entries->end(),
                             [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; }));
    }
}

// The entry whose `field` is key, while its dates hold now: one whose dates have turned
// is dropped. Entries kept for other anchors are never found.
template <typename Entry>
Entry* findWithinDates(SignatureCache* cache, std::vector<Entry>* entries,
                       Sha256Digest Entry::*field, const X509_STORE* anchors,
                       const Sha256Digest& key) {
    if (cache->anchors != anchors) {
        return nullptr;
    }
    const auto found = std::find_if(entries->begin(), entries->end(),
                                    [&](const Entry& entry) { return entry.*field == key; });
    if (found == entries->end()) {
        return nullptr;
    }
    // The dates, judged again against now: read from the certificates once, when the entry
    // was remembered, since they are part of the same bytes.
    if (!withinDates(found->valid)) {
        entries->erase(found);
        return nullptr;
    }
    found->lastUse = ++cache->clock;
    return &*found;
}

}  // namespace

const VerifiedBlock* findVerifiedBlock(SignatureCache* cache, const X509_STORE* anchors,
                                       const Sha256Digest& blockDigest) {
    return findWithinDates(cache, &cache->entries, &VerifiedBlock::blockDigest, anchors,
                           blockDigest);
}

void rememberVerifiedBlock(SignatureCache* cache, const X509_STORE* anchors,
                           const Sha256Digest& blockDigest, std::string content,
                           const STACK_OF(X509) * chain) {
    if (!keepsFor(cache, anchors) || kSignatureCacheEntries == 0) {
        return;
    }
    X509StackPtr shared(X509_chain_up_ref(const_cast<STACK_OF(X509)*>(chain)));
    if (!shared) {
        return;
    }
    std::erase_if(cache->entries,
                  [&](const VerifiedBlock& entry) { return entry.blockDigest == blockDigest; });
    makeRoom(&cache->entries, kSignatureCacheEntries);
    // A chain whose dates do not read gets a window that holds no moment: never served.
    const ValidityWindow valid = chainValidity(chain).value_or(ValidityWindow{1, 0});
    cache->entries.push_back(
        VerifiedBlock{blockDigest, std::move(content), std::move(shared), valid, ++cache->clock});
}

const VerifiedChain* findVerifiedChain(SignatureCache* cache, const X509_STORE* anchors,
                                       const Sha256Digest& key) {
    return findWithinDates(cache, &cache->chains, &VerifiedChain::key, anchors, key);
}

void rememberVerifiedChain(SignatureCache* cache, const X509_STORE* anchors,
                           const Sha256Digest& key, const STACK_OF(X509) * chain) {
    if (!keepsFor(cache, anchors) || kSignatureChainCacheEntries == 0) {
        return;
    }
    X509StackPtr shared(X509_chain_up_ref(const_cast<STACK_OF(X509)*>(chain)));
    if (!shared) {
        return;
    }
    std::erase_if(cache->chains, [&](const VerifiedChain& entry) { return entry.key == key; });
    makeRoom(&cache->chains, kSignatureChainCacheEntries);
    const ValidityWindow valid = chainValidity(chain).value_or(ValidityWindow{1, 0});
    cache->chains.push_back(VerifiedChain{key, std::move(shared), valid, ++cache->clock});
}

X509Ptr decodedCertificate(SignatureCache* cache, const std::uint8_t* der, std::size_t length) {
    Sha256Digest digest{};
    unsigned int size = 0;
    if (length > static_cast<std::size_t>(std::numeric_limits<long>::max()) ||
        EVP_Digest(der, length, digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != digest.size()) {
        ERR_clear_error();
        return nullptr;
    }
    const auto found =
        std::find_if(cache->certificates.begin(), cache->certificates.end(),
                     [&](const DecodedCertificate& entry) { return entry.der == digest; });
    if (found != cache->certificates.end() && X509_up_ref(found->certificate.get()) == 1) {
        found->lastUse = ++cache->clock;
        return X509Ptr(found->certificate.get());
    }
    const unsigned char* cursor = der;
    X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(length)));
    if (!certificate || cursor != der + length) {
        ERR_clear_error();
        return nullptr;
    }
    if (kDecodedCertificateEntries > 0 && X509_up_ref(certificate.get()) == 1) {
        makeRoom(&cache->certificates, kDecodedCertificateEntries);
        cache->certificates.push_back(
            DecodedCertificate{digest, X509Ptr(certificate.get()), ++cache->clock});
    }
    return certificate;
}

}  // namespace quillfen::platform
