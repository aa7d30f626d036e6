// Reading and verifying the signature appended to an executable. Every length in the file is
// hostile until proven otherwise: cheap bounds checks come first, hashing comes last.
#include "platform/code_signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "platform/verification_caches.h"

namespace quillfen::platform {
namespace {

// Big enough to hash at disk speed, small enough that a check costs little memory.
constexpr std::size_t kHashChunkSize = 1 << 20;

constexpr std::uint32_t kRecordVersion = 1;
constexpr std::size_t kRecordFixedSize = 4 + 8 + 32 + 1;

std::uint64_t loadBigEndian(const std::uint8_t* bytes, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

void storeBigEndian(std::uint64_t value, std::size_t size, std::string* out) {
    for (std::size_t i = size; i-- > 0;) {
        out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

// pread of exactly size bytes; a short file counts as a failure.
bool readExactly(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

SignatureCheck refuse(OSStatus status, std::string reason) {
    ERR_clear_error();
    SignatureCheck check;
    check.status = status;
    check.reason = std::move(reason);
    return check;
}

// Reads and parses the CMS block, and checks its shape: signed data that encapsulates a
// record, with exactly one signer. Nothing here depends on trust yet.
CmsPtr parseSignatureBlock(const std::vector<std::uint8_t>& block, std::string* reason) {
    const unsigned char* cursor = block.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(block.size())));
    if (!cms) {
        *reason = "bloc de signature mal formé";
        return nullptr;
    }
    if (cursor != block.data() + block.size()) {
        *reason = "octets en trop dans le bloc de signature";
        return nullptr;
    }
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
        OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_pkcs7_data) {
        *reason = "bloc de signature d'un type inattendu";
        return nullptr;
    }
    ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
    if (content == nullptr || *content == nullptr) {
        *reason = "bloc de signature sans contenu";
        return nullptr;
    }
    if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) {
        *reason = "le bloc de signature doit avoir exactement un signataire";
        return nullptr;
    }
    return cms;
}

std::string_view contentOf(CMS_ContentInfo* cms) {
    const ASN1_OCTET_STRING* content = *CMS_get0_content(cms);
    return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(content)),
            static_cast<std::size_t>(ASN1_STRING_length(content))};
}

bool fileSizeOf(int fd, std::uint64_t* size, SignatureCheck* failure) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *failure = refuse(kStatusSignatureFailed, "fichier illisible");
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *failure = refuse(kStatusUnsigned, "pas un fichier ordinaire");
        return false;
    }
    *size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

// Checks the CMS signature over the record, and returns the record it signs. Trust in the
// signer's certificate is judged apart, by buildTrustedChain.
bool verifyCmsSignature(CMS_ContentInfo* cms, std::string* content, std::string* reason) {
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out) {
        *reason = "mémoire insuffisante";
        return false;
    }
    // OpenSSL would judge the signer for S/MIME use here; code signing is judged below.
    if (CMS_verify(cms, nullptr, nullptr, nullptr, out.get(),
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        *reason = "signature CMS invalide";
        return false;
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    if (length < 0 || contentOf(cms) != std::string_view(data, static_cast<std::size_t>(length))) {
        *reason = "contenu signé incohérent";
        return false;
    }
    content->assign(data, static_cast<std::size_t>(length));
    return true;
}

// Builds the signer's chain to one of the anchors with the X.509 rules (dates, CA
// constraints, path length), for any purpose: the leaf's usage is checked apart.
X509StackPtr buildTrustedChain(CMS_ContentInfo* cms, X509_STORE* anchors, std::string* reason) {
    X509* signer = nullptr;
    CMS_SignerInfo* info = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    CMS_SignerInfo_get0_algs(info, nullptr, &signer, nullptr, nullptr);
    if (signer == nullptr || anchors == nullptr) {
        *reason = "certificat du signataire absent";
        return nullptr;
    }
    X509StackPtr carried(CMS_get1_certs(cms));
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), anchors, signer, carried.get()) != 1) {
        *reason = "mémoire insuffisante";
        return nullptr;
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_ANY);
    X509_VERIFY_PARAM_set_depth(param, kMaxChainDepth);
    if (X509_verify_cert(ctx.get()) != 1) {
        *reason = std::string("chaîne de certificats refusée : ") +
                  X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
        return nullptr;
    }
    X509StackPtr chain(X509_STORE_CTX_get1_chain(ctx.get()));
    if (!chain || sk_X509_num(chain.get()) < 1) {
        *reason = "chaîne de certificats vide";
        return nullptr;
    }
    return chain;
}

// A leaf that names its uses must allow signatures and, if it lists extended uses, code
// signing; one that names none is accepted, as X.509 reads an absent extension.
bool leafMaySignCode(X509* leaf, std::string* reason) {
    const std::uint32_t flags = X509_get_extension_flags(leaf);
    if ((flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE) == 0) {
        *reason = "le certificat du signataire n'autorise pas la signature";
        return false;
    }
    if ((flags & EXFLAG_XKUSAGE) != 0 && (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) == 0) {
        *reason = "le certificat du signataire n'autorise pas la signature de code";
        return false;
    }
    return true;
}

}  // namespace

X509StorePtr makeTrustAnchorStore(std::string_view pem) {
    X509StorePtr store(X509_STORE_new());
    if (!store) {
        return nullptr;
    }
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    if (pem.empty() || pem.size() > INT_MAX) {
        return store;
    }
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    while (bio) {
        X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!certificate) {
            break;
        }
        X509_STORE_add_cert(store.get(), certificate.get());
    }
    // The end of the text leaves a "no start line" error behind.
    ERR_clear_error();
    return store;
}

OSStatus locateSignature(int fd, std::uint64_t fileSize, SignatureLayout* layout,
                         std::string* reason) {
    if (fileSize < kSignatureTrailerSize) {
        *reason = "aucune signature";
        return kStatusUnsigned;
    }
    std::uint8_t trailer[kSignatureTrailerSize];
    if (!readExactly(fd, fileSize - kSignatureTrailerSize, trailer, sizeof(trailer))) {
        *reason = "fin du fichier illisible";
        return kStatusSignatureFailed;
    }
    if (std::memcmp(trailer + 16, kSignatureMagic.data(), kSignatureMagic.size()) != 0) {
        *reason = "aucune signature";
        return kStatusUnsigned;
    }
    if (loadBigEndian(trailer + 8, 8) != kSignatureFormatVersion) {
        *reason = "version de signature inconnue";
        return kStatusSignatureFailed;
    }
    const std::uint64_t blockLength = loadBigEndian(trailer, 8);
    if (blockLength == 0 || blockLength > kMaxSignatureBlockSize) {
        *reason = "longueur du bloc de signature hors limites";
        return kStatusSignatureFailed;
    }
    if (blockLength > fileSize - kSignatureTrailerSize) {
        *reason = "bloc de signature plus long que le fichier";
        return kStatusSignatureFailed;
    }
    layout->blockLength = blockLength;
    layout->signedLength = fileSize - kSignatureTrailerSize - blockLength;
    return kStatusSuccess;
}

bool isValidSigningIdentifier(std::string_view identifier) {
    return !identifier.empty() && identifier.size() <= kMaxSigningIdentifierLength &&
           std::all_of(identifier.begin(), identifier.end(),
                       [](char c) { return c >= 0x21 && c <= 0x7e; });
}

std::string encodeSignatureRecord(const SignatureRecord& record) {
    std::string bytes;
    storeBigEndian(kRecordVersion, 4, &bytes);
    storeBigEndian(record.signedLength, 8, &bytes);
    bytes.append(reinterpret_cast<const char*>(record.digest.data()), record.digest.size());
    storeBigEndian(record.identifier.size(), 1, &bytes);
    bytes += record.identifier;
    return bytes;
}

std::optional<SignatureRecord> decodeSignatureRecord(std::string_view bytes) {
    if (bytes.size() < kRecordFixedSize) {
        return std::nullopt;
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (loadBigEndian(data, 4) != kRecordVersion) {
        return std::nullopt;
    }
    SignatureRecord record;
    record.signedLength = loadBigEndian(data + 4, 8);
    std::memcpy(record.digest.data(), data + 12, record.digest.size());
    const std::size_t identifierLength = data[44];
    if (bytes.size() != kRecordFixedSize + identifierLength) {
        return std::nullopt;
    }
    record.identifier.assign(bytes.substr(kRecordFixedSize));
    if (!isValidSigningIdentifier(record.identifier)) {
        return std::nullopt;
    }
    return record;
}

bool hashSignedBytes(int fd, std::uint64_t length, Sha256Digest* digest) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return false;
    }
    // Not zero-filled: only the bytes that pread returns are hashed, and for a large
    // executable that saves clearing a megabyte on every connection.
    const std::size_t chunkSize =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, kHashChunkSize));
    const auto chunk = std::make_unique_for_overwrite<std::uint8_t[]>(chunkSize);
    std::uint64_t offset = 0;
    while (offset < length) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, chunkSize));
        const ssize_t n = ::pread(fd, chunk.get(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        if (EVP_DigestUpdate(ctx.get(), chunk.get(), static_cast<std::size_t>(n)) != 1) {
            return false;
        }
        offset += static_cast<std::uint64_t>(n);
    }
    unsigned int size = 0;
    return EVP_DigestFinal_ex(ctx.get(), digest->data(), &size) == 1 && size == digest->size();
}

namespace {

// The first steps that reading and verifying share: the file, its trailer and the bytes of
// its block. False with *failure set when any of them fails.
bool readSignatureBlock(int fd, SignatureLayout* layout, std::vector<std::uint8_t>* block,
                        SignatureCheck* failure) {
    std::uint64_t fileSize = 0;
    if (!fileSizeOf(fd, &fileSize, failure)) {
        return false;
    }
    std::string reason;
    const OSStatus located = locateSignature(fd, fileSize, layout, &reason);
    if (located != kStatusSuccess) {
        *failure = refuse(located, reason);
        return false;
    }
    block->resize(layout->blockLength);
    if (!readExactly(fd, layout->signedLength, block->data(), block->size())) {
        *failure = refuse(kStatusSignatureFailed, "bloc de signature illisible");
        return false;
    }
    return true;
}

// The same, and the shape of the block. Null with *failure set when any of them fails.
CmsPtr openSignatureBlock(int fd, SignatureLayout* layout, SignatureCheck* failure) {
    std::vector<std::uint8_t> block;
    if (!readSignatureBlock(fd, layout, &block, failure)) {
        return nullptr;
    }
    std::string reason;
    CmsPtr cms = parseSignatureBlock(block, &reason);
    if (!cms) {
        *failure = refuse(kStatusSignatureFailed, reason);
    }
    return cms;
}

// Steps 2 and 3 of verifying: the CMS signature over the record, the signer's chain to an
// anchor and the leaf's right to sign code; their outcome is taken from cache when the same
// block verified before and its chain is still within its dates. The record's bytes in
// *content and the chain in *chain; false with *failure set on a refusal.
bool verifySignatureBlock(const std::vector<std::uint8_t>& block, X509_STORE* anchors,
                          SignatureCache* cache, std::string* content, X509StackPtr* chain,
                          SignatureCheck* failure) {
    Sha256Digest blockDigest{};
    unsigned int digestSize = 0;
    if (cache != nullptr && (EVP_Digest(block.data(), block.size(), blockDigest.data(), &digestSize,
                                        EVP_sha256(), nullptr) != 1 ||
                             digestSize != blockDigest.size())) {
        cache = nullptr;
    }
    if (cache != nullptr) {
        if (const VerifiedBlock* known = findVerifiedBlock(cache, anchors, blockDigest)) {
            chain->reset(X509_chain_up_ref(known->chain.get()));
            if (*chain) {
                *content = known->content;
                return true;
            }
        }
    }
    std::string reason;
    const CmsPtr cms = parseSignatureBlock(block, &reason);
    if (!cms || !verifyCmsSignature(cms.get(), content, &reason)) {
        *failure = refuse(kStatusSignatureFailed, reason);
        return false;
    }
    *chain = buildTrustedChain(cms.get(), anchors, &reason);
    if (!*chain || !leafMaySignCode(sk_X509_value(chain->get(), 0), &reason)) {
        *failure = refuse(kStatusSignatureFailed, reason);
        return false;
    }
    if (cache != nullptr) {
        rememberVerifiedBlock(cache, anchors, blockDigest, *content, chain->get());
    }
    return true;
}

}  // namespace

SignatureCheck verifyCodeSignature(int fd, X509_STORE* anchors, VerificationCaches* caches) {
    // 1. The trailer and its bounds (an unsigned or padded file stops here), and the block's
    // bytes; 2. the CMS signature over the record; 3. the signer's chain to an anchor, and the
    // leaf's right to sign code.
    SignatureCheck failure;
    SignatureLayout layout;
    std::vector<std::uint8_t> block;
    if (!readSignatureBlock(fd, &layout, &block, &failure)) {
        return failure;
    }
    std::string content;
    X509StackPtr chain;
    if (!verifySignatureBlock(block, anchors, caches != nullptr ? &caches->signatures : nullptr,
                              &content, &chain, &failure)) {
        return failure;
    }

    // 4. The record must describe exactly the bytes before the block.
    std::optional<SignatureRecord> record = decodeSignatureRecord(content);
    if (!record) {
        return refuse(kStatusSignatureFailed, "enregistrement signé mal formé");
    }
    if (record->signedLength != layout.signedLength) {
        return refuse(kStatusSignatureFailed, "longueur signée différente de celle du fichier");
    }

    // 5. Only now, with everything else proven, the costly part: hashing the signed bytes.
    Sha256Digest digest{};
    // The digest is kept only while a lease proves that the file has not changed since it was
    // hashed; it is compared with the record on every use all the same.
    if (!digestSignedBytes(caches != nullptr ? &caches->digests : nullptr, fd, layout.signedLength,
                           &digest)) {
        return refuse(kStatusSignatureFailed, "lecture du contenu signé impossible");
    }
    if (digest != record->digest) {
        return refuse(kStatusSignatureFailed, "contenu modifié après signature");
    }

    SignatureCheck check;
    check.status = kStatusSuccess;
    check.record = std::move(*record);
    check.chain = std::move(chain);
    return check;
}

SignatureCheck readCodeSignature(int fd) {
    SignatureCheck failure;
    SignatureLayout layout;
    const CmsPtr cms = openSignatureBlock(fd, &layout, &failure);
    if (!cms) {
        return failure;
    }
    std::optional<SignatureRecord> record = decodeSignatureRecord(contentOf(cms.get()));
    if (!record) {
        return refuse(kStatusSignatureFailed, "enregistrement signé mal formé");
    }
    SignatureCheck check;
    check.chain.reset(CMS_get1_certs(cms.get()));
    if (!check.chain) {
        check.chain.reset(sk_X509_new_null());
    }
    check.status = kStatusSuccess;
    check.record = std::move(*record);
    ERR_clear_error();
    return check;
}

std::vector<X509*> chainPositions(const STACK_OF(X509) * chain) {
    std::vector<X509*> positions;
    const int count = chain == nullptr ? 0 : sk_X509_num(chain);
    for (int i = 0; i < count; ++i) {
        positions.push_back(sk_X509_value(chain, i));
    }
    return positions;
}

}  // namespace quillfen::platform
