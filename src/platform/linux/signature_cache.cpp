// Why a remembered verification stays sound: verifying a block reads nothing but the block's
// bytes, the anchors (fixed when the binary is built) and the current time. Same bytes (the
// same SHA-256) and same anchors give the same CMS signature, the same chain and the same
// leaf usage; only the dates can turn, so they are judged again on every use. The digest of
// the signed bytes is not part of this: it is compared against the file on every use.
#include "platform/linux/signature_cache.h"

#include <algorithm>

#include "daemon/constants.h"

namespace quillfen::platform {

bool isChainValidNow(const STACK_OF(X509) * chain) {
    const int count = chain == nullptr ? 0 : sk_X509_num(chain);
    if (count < 1) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        X509* certificate = sk_X509_value(chain, i);
        // -1: before now (or equal), 1: after now, 0: unreadable time.
        if (X509_cmp_current_time(X509_get0_notBefore(certificate)) != -1 ||
            X509_cmp_current_time(X509_get0_notAfter(certificate)) != 1) {
            return false;
        }
    }
    return true;
}

const VerifiedBlock* findVerifiedBlock(SignatureCache* cache, const X509_STORE* anchors,
                                       const Sha256Digest& blockDigest) {
    if (cache->anchors != anchors) {
        return nullptr;
    }
    const auto found =
        std::find_if(cache->entries.begin(), cache->entries.end(),
                     [&](const VerifiedBlock& entry) { return entry.blockDigest == blockDigest; });
    if (found == cache->entries.end()) {
        return nullptr;
    }
    if (!isChainValidNow(found->chain.get())) {
        cache->entries.erase(found);
        return nullptr;
    }
    found->lastUse = ++cache->clock;
    return &*found;
}

void rememberVerifiedBlock(SignatureCache* cache, const X509_STORE* anchors,
                           const Sha256Digest& blockDigest, std::string content,
                           const STACK_OF(X509) * chain) {
    if (cache->anchors == nullptr) {
        cache->anchors = anchors;
    }
    if (cache->anchors != anchors || kSignatureCacheEntries == 0) {
        return;
    }
    X509StackPtr shared(X509_chain_up_ref(const_cast<STACK_OF(X509)*>(chain)));
    if (!shared) {
        return;
    }
    std::erase_if(cache->entries,
                  [&](const VerifiedBlock& entry) { return entry.blockDigest == blockDigest; });
    if (cache->entries.size() >= kSignatureCacheEntries) {
        cache->entries.erase(std::min_element(
            cache->entries.begin(), cache->entries.end(),
            [](const VerifiedBlock& a, const VerifiedBlock& b) { return a.lastUse < b.lastUse; }));
    }
    cache->entries.push_back(
        VerifiedBlock{blockDigest, std::move(content), std::move(shared), ++cache->clock});
}

}  // namespace quillfen::platform
