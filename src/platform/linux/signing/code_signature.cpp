// Reading and verifying the signature appended to an executable. Every length in the file is
// hostile until proven otherwise: cheap bounds checks come first, hashing comes last.
#include "platform/linux/signing/code_signature.h"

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
#include <optional>
#include <utility>

#include "platform/linux/signing/certificates.h"
#include "platform/linux/signing/requirement_language.h"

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

Verdict accept() {
    return Verdict{kStatusSuccess, {}};
}

// A refusal leaves no OpenSSL error behind for the next check to trip on.
Verdict refuse(OSStatus status, std::string reason) {
    ERR_clear_error();
    return Verdict{status, std::move(reason)};
}

Verdict refuse(std::string reason) {
    return refuse(kStatusSignatureFailed, std::move(reason));
}

// Reads and parses the CMS block, and checks its shape: signed data that encapsulates a
// record, with exactly one signer. Nothing here depends on trust yet.
Verdict parseSignatureBlock(const std::vector<std::uint8_t>& block, CmsPtr* parsed) {
    const unsigned char* cursor = block.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(block.size())));
    if (!cms) {
        return refuse("bloc de signature mal formé");
    }
    if (cursor != block.data() + block.size()) {
        return refuse("octets en trop dans le bloc de signature");
    }
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
        OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_pkcs7_data) {
        return refuse("bloc de signature d'un type inattendu");
    }
    ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
    if (content == nullptr || *content == nullptr) {
        return refuse("bloc de signature sans contenu");
    }
    if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) {
        return refuse("le bloc de signature doit avoir exactement un signataire");
    }
    *parsed = std::move(cms);
    return accept();
}

std::string_view contentOf(CMS_ContentInfo* cms) {
    const ASN1_OCTET_STRING* content = *CMS_get0_content(cms);
    return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(content)),
            static_cast<std::size_t>(ASN1_STRING_length(content))};
}

// Checks the CMS signature over the record, and returns the record it signs. Trust in the
// signer's certificate is judged apart, by buildTrustedChain.
Verdict verifyCmsSignature(CMS_ContentInfo* cms, STACK_OF(X509) * certificates,
                           std::string* content) {
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out) {
        return refuse("mémoire insuffisante");
    }
    // OpenSSL would judge the signer for S/MIME use here; code signing is judged below.
    if (CMS_verify(cms, certificates, nullptr, nullptr, out.get(),
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        return refuse("signature CMS invalide");
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    if (length < 0 || contentOf(cms) != std::string_view(data, static_cast<std::size_t>(length))) {
        return refuse("contenu signé incohérent");
    }
    content->assign(data, static_cast<std::size_t>(length));
    return accept();
}

// Builds the signer's chain to one of the anchors with the X.509 rules (dates, CA
// constraints, path length), for any purpose: the leaf's usage is checked apart.
Verdict buildTrustedChain(CMS_ContentInfo* cms, STACK_OF(X509) * carried, X509_STORE* anchors,
                          X509StackPtr* trusted) {
    X509* signer = nullptr;
    CMS_SignerInfo* info = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    CMS_SignerInfo_get0_algs(info, nullptr, &signer, nullptr, nullptr);
    if (signer == nullptr || anchors == nullptr) {
        return refuse("certificat du signataire absent");
    }
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), anchors, signer, carried) != 1) {
        return refuse("mémoire insuffisante");
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_ANY);
    X509_VERIFY_PARAM_set_depth(param, kMaxChainDepth);
    if (X509_verify_cert(ctx.get()) != 1) {
        return refuse(std::string("chaîne de certificats refusée : ") +
                      X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
    }
    X509StackPtr chain(X509_STORE_CTX_get1_chain(ctx.get()));
    if (!chain || sk_X509_num(chain.get()) < 1) {
        return refuse("chaîne de certificats vide");
    }
    *trusted = std::move(chain);
    return accept();
}

// A leaf that names its uses must allow signatures and, if it lists extended uses, code
// signing; one that names none is accepted, as X.509 reads an absent extension.
Verdict leafMaySignCode(X509* leaf) {
    const std::uint32_t flags = X509_get_extension_flags(leaf);
    if ((flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE) == 0) {
        return refuse("le certificat du signataire n'autorise pas la signature");
    }
    if ((flags & EXFLAG_XKUSAGE) != 0 && (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) == 0) {
        return refuse("le certificat du signataire n'autorise pas la signature de code");
    }
    return accept();
}

X509StackPtr carriedCertificates(CMS_ContentInfo* cms, const STACK_OF(X509) * certificates) {
    if (certificates != nullptr) {
        return X509StackPtr(X509_chain_up_ref(const_cast<STACK_OF(X509)*>(certificates)));
    }
    X509StackPtr carried(CMS_get1_certs(cms));
    if (!carried) {
        carried.reset(sk_X509_new_null());
    }
    return carried;
}

// One DER header at data[*pos] within [*pos, end): its tag (single-byte tags only), and the
// bounds of its contents. Definite, minimal lengths only: anything else is left to OpenSSL.
bool readDerHeader(const std::vector<std::uint8_t>& data, std::size_t* pos, std::size_t end,
                   std::uint8_t* tag, std::size_t* contentEnd) {
    if (end - *pos < 2 || (data[*pos] & 0x1f) == 0x1f) {
        return false;
    }
    *tag = data[*pos];
    std::size_t at = *pos + 1;
    std::size_t length = data[at++];
    if (length == 0x80) {
        return false;
    }
    if (length > 0x80) {
        const std::size_t bytes = length & 0x7f;
        if (bytes > 3 || end - at < bytes || data[at] == 0) {
            return false;
        }
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            length = (length << 8) | data[at++];
        }
        if (length < 0x80) {
            return false;
        }
    }
    if (end - at < length) {
        return false;
    }
    *pos = at;
    *contentEnd = at + length;
    return true;
}

void appendDerHeader(std::uint8_t tag, std::size_t length, std::vector<std::uint8_t>* out) {
    out->push_back(tag);
    if (length < 0x80) {
        out->push_back(static_cast<std::uint8_t>(length));
        return;
    }
    std::uint8_t bytes[sizeof(std::size_t)];
    std::size_t count = 0;
    for (std::size_t rest = length; rest != 0; rest >>= 8) {
        bytes[count++] = static_cast<std::uint8_t>(rest & 0xff);
    }
    out->push_back(static_cast<std::uint8_t>(0x80 | count));
    while (count > 0) {
        out->push_back(bytes[--count]);
    }
}

// The same, and the shape of the block.
Verdict openSignatureBlock(int fd, SignatureLayout* layout, CmsPtr* cms) {
    std::vector<std::uint8_t> block;
    struct stat st {};
    if (Verdict file = statSignedFile(fd, &st); file.status != kStatusSuccess) {
        return file;
    }
    if (Verdict read = readSignatureBlock(fd, st, layout, &block); read.status != kStatusSuccess) {
        return read;
    }
    return parseSignatureBlock(block, cms);
}

}  // namespace

SignatureCheck checkOf(Verdict verdict) {
    SignatureCheck check;
    static_cast<Verdict&>(check) = std::move(verdict);
    return check;
}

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

Verdict statSignedFile(int fd, struct stat* st) {
    if (::fstat(fd, st) != 0) {
        return refuse("fichier illisible");
    }
    return judgeSignedFileType(*st);
}

Verdict judgeSignedFileType(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) {
        return refuse(kStatusUnsigned, "pas un fichier ordinaire");
    }
    return accept();
}

Verdict parseTrailer(const std::uint8_t* trailer, std::uint64_t fileSize, SignatureLayout* layout) {
    if (std::memcmp(trailer + 16, kSignatureMagic.data(), kSignatureMagic.size()) != 0) {
        return refuse(kStatusUnsigned, "aucune signature");
    }
    if (loadBigEndian(trailer + 8, 8) != kSignatureFormatVersion) {
        return refuse("version de signature inconnue");
    }
    const std::uint64_t blockLength = loadBigEndian(trailer, 8);
    if (blockLength == 0 || blockLength > kMaxSignatureBlockSize) {
        return refuse("longueur du bloc de signature hors limites");
    }
    if (blockLength > fileSize - kSignatureTrailerSize) {
        return refuse("bloc de signature plus long que le fichier");
    }
    layout->blockLength = blockLength;
    layout->signedLength = fileSize - kSignatureTrailerSize - blockLength;
    return accept();
}

Verdict locateSignature(int fd, std::uint64_t fileSize, SignatureLayout* layout) {
    if (fileSize < kSignatureTrailerSize) {
        return refuse(kStatusUnsigned, "aucune signature");
    }
    std::uint8_t trailer[kSignatureTrailerSize];
    if (!readExactly(fd, fileSize - kSignatureTrailerSize, trailer, sizeof(trailer))) {
        return refuse("fin du fichier illisible");
    }
    return parseTrailer(trailer, fileSize, layout);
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

Verdict readSignatureBlock(int fd, const struct stat& st, SignatureLayout* layout,
                           std::vector<std::uint8_t>* block) {
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    if (fileSize < kSignatureTrailerSize) {
        return refuse(kStatusUnsigned, "aucune signature");
    }
    const std::uint64_t tailSize = std::min<std::uint64_t>(fileSize, kSignatureTailRead);
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(tailSize));
    if (!readExactly(fd, fileSize - tailSize, tail.data(), tail.size())) {
        return refuse("fin du fichier illisible");
    }
    if (Verdict located =
            parseTrailer(tail.data() + tail.size() - kSignatureTrailerSize, fileSize, layout);
        located.status != kStatusSuccess) {
        return located;
    }
    if (layout->blockLength + kSignatureTrailerSize <= tailSize) {
        const auto end = tail.end() - static_cast<std::ptrdiff_t>(kSignatureTrailerSize);
        block->assign(end - static_cast<std::ptrdiff_t>(layout->blockLength), end);
        return accept();
    }
    block->resize(layout->blockLength);
    if (!readExactly(fd, layout->signedLength, block->data(), block->size())) {
        return refuse("bloc de signature illisible");
    }
    return accept();
}

bool sha256Of(const std::vector<std::uint8_t>& bytes, Sha256Digest* digest) {
    unsigned int size = 0;
    return EVP_Digest(bytes.data(), bytes.size(), digest->data(), &size, EVP_sha256(), nullptr) ==
               1 &&
           size == digest->size();
}

Verdict openSignedBlock(const std::vector<std::uint8_t>& block, CmsPtr* cms, std::string* content) {
    if (Verdict parsed = parseSignatureBlock(block, cms); parsed.status != kStatusSuccess) {
        return parsed;
    }
    return verifyCmsSignature(cms->get(), nullptr, content);
}

Verdict openSplitBlock(const SplitBlock& split, STACK_OF(X509) * certificates, CmsPtr* cms,
                       std::string* content) {
    if (Verdict parsed = parseSignatureBlock(split.rest, cms); parsed.status != kStatusSuccess) {
        return parsed;
    }
    return verifyCmsSignature(cms->get(), certificates, content);
}

Verdict verifySignerChain(CMS_ContentInfo* cms, const STACK_OF(X509) * carried, X509_STORE* anchors,
                          X509StackPtr* chain) {
    const X509StackPtr untrusted = carriedCertificates(cms, carried);
    if (!untrusted) {
        return refuse("mémoire insuffisante");
    }
    if (Verdict trusted = buildTrustedChain(cms, untrusted.get(), anchors, chain);
        trusted.status != kStatusSuccess) {
        return trusted;
    }
    return leafMaySignCode(sk_X509_value(chain->get(), 0));
}

bool signerChainKey(CMS_ContentInfo* cms, const STACK_OF(X509) * certificates, Sha256Digest* key) {
    X509* signer = nullptr;
    CMS_SignerInfo* info = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    CMS_SignerInfo_get0_algs(info, nullptr, &signer, nullptr, nullptr);
    const X509StackPtr carried = carriedCertificates(cms, certificates);
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (signer == nullptr || !carried || !ctx ||
        EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        ERR_clear_error();
        return false;
    }
    // Each certificate's DER behind its length, the signer first, then the carried ones in
    // their order: exactly what the chain is built from.
    const auto add = [&](X509* certificate) {
        unsigned char* der = nullptr;
        const int length = i2d_X509(certificate, &der);
        const OpenSslBytesPtr owner(der);
        if (length <= 0) {
            return false;
        }
        const std::uint8_t size[4] = {
            static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
        return EVP_DigestUpdate(ctx.get(), size, sizeof(size)) == 1 &&
               EVP_DigestUpdate(ctx.get(), der, static_cast<std::size_t>(length)) == 1;
    };
    bool hashed = add(signer);
    const int count = sk_X509_num(carried.get());
    for (int i = 0; hashed && i < count; ++i) {
        hashed = add(sk_X509_value(carried.get(), i));
    }
    unsigned int size = 0;
    hashed =
        hashed && EVP_DigestFinal_ex(ctx.get(), key->data(), &size) == 1 && size == key->size();
    ERR_clear_error();
    return hashed;
}

bool splitSignatureBlock(const std::vector<std::uint8_t>& block, SplitBlock* split) {
    constexpr std::uint8_t kSequence = 0x30, kObject = 0x06, kExplicitZero = 0xa0;
    std::uint8_t tag = 0;
    std::size_t pos = 0, end = 0;
    // ContentInfo: the content type, then [0] the SignedData, and nothing after either.
    if (!readDerHeader(block, &pos, block.size(), &tag, &end) || tag != kSequence ||
        end != block.size()) {
        return false;
    }
    const std::size_t typeStart = pos;
    std::size_t typeEnd = 0;
    if (!readDerHeader(block, &pos, end, &tag, &typeEnd) || tag != kObject) {
        return false;
    }
    pos = typeEnd;
    std::size_t explicitEnd = 0;
    if (!readDerHeader(block, &pos, end, &tag, &explicitEnd) || tag != kExplicitZero ||
        explicitEnd != end) {
        return false;
    }
    std::size_t signedEnd = 0;
    if (!readDerHeader(block, &pos, end, &tag, &signedEnd) || tag != kSequence ||
        signedEnd != end) {
        return false;
    }
    const std::size_t signedStart = pos;
    // version, digestAlgorithms, encapContentInfo: passed over as they are.
    for (int field = 0; field < 3; ++field) {
        std::size_t fieldEnd = 0;
        if (!readDerHeader(block, &pos, end, &tag, &fieldEnd)) {
            return false;
        }
        pos = fieldEnd;
    }
    // certificates [0] IMPLICIT, each a plain Certificate; a block without them gains nothing.
    const std::size_t certificatesStart = pos;
    std::size_t certificatesEnd = 0;
    if (!readDerHeader(block, &pos, end, &tag, &certificatesEnd) || tag != kExplicitZero) {
        return false;
    }
    std::vector<std::pair<std::size_t, std::size_t>> certificates;
    while (pos < certificatesEnd) {
        const std::size_t start = pos;
        std::size_t certificateEnd = 0;
        if (!readDerHeader(block, &pos, certificatesEnd, &tag, &certificateEnd) ||
            tag != kSequence) {
            return false;
        }
        certificates.emplace_back(start, certificateEnd - start);
        pos = certificateEnd;
    }
    // A second certificates field, which the whole block's parse refuses, would be read as the
    // rest's own.
    if (certificatesEnd < end && block[certificatesEnd] == kExplicitZero) {
        return false;
    }
    std::vector<std::uint8_t> inner(block.begin() + static_cast<std::ptrdiff_t>(signedStart),
                                    block.begin() + static_cast<std::ptrdiff_t>(certificatesStart));
    inner.insert(inner.end(), block.begin() + static_cast<std::ptrdiff_t>(certificatesEnd),
                 block.begin() + static_cast<std::ptrdiff_t>(end));
    std::vector<std::uint8_t> signedData;
    appendDerHeader(kSequence, inner.size(), &signedData);
    signedData.insert(signedData.end(), inner.begin(), inner.end());
    std::vector<std::uint8_t> content(block.begin() + static_cast<std::ptrdiff_t>(typeStart),
                                      block.begin() + static_cast<std::ptrdiff_t>(typeEnd));
    appendDerHeader(kExplicitZero, signedData.size(), &content);
    content.insert(content.end(), signedData.begin(), signedData.end());
    split->rest.clear();
    appendDerHeader(kSequence, content.size(), &split->rest);
    split->rest.insert(split->rest.end(), content.begin(), content.end());
    split->certificates = std::move(certificates);
    return true;
}

Verdict verifySignatureBlock(const std::vector<std::uint8_t>& block, X509_STORE* anchors,
                             std::string* content, X509StackPtr* chain) {
    CmsPtr cms;
    if (Verdict opened = openSignedBlock(block, &cms, content); opened.status != kStatusSuccess) {
        return opened;
    }
    return verifySignerChain(cms.get(), nullptr, anchors, chain);
}

Verdict decodeSignedRecord(std::string_view content, const SignatureLayout& layout,
                           SignatureRecord* record) {
    std::optional<SignatureRecord> decoded = decodeSignatureRecord(content);
    if (!decoded) {
        return refuse("enregistrement signé mal formé");
    }
    if (decoded->signedLength != layout.signedLength) {
        return refuse("longueur signée différente de celle du fichier");
    }
    *record = std::move(*decoded);
    return accept();
}

SignatureCheck verifyCodeSignature(int fd, X509_STORE* anchors) {
    // 1. The trailer and its bounds (an unsigned or padded file stops here), and the block's
    // bytes; 2. the CMS signature over the record; 3. the signer's chain to an anchor, and the
    // leaf's right to sign code.
    struct stat st {};
    if (Verdict file = statSignedFile(fd, &st); file.status != kStatusSuccess) {
        return checkOf(std::move(file));
    }
    SignatureLayout layout;
    std::vector<std::uint8_t> block;
    if (Verdict read = readSignatureBlock(fd, st, &layout, &block); read.status != kStatusSuccess) {
        return checkOf(std::move(read));
    }
    SignatureCheck check;
    std::string content;
    if (Verdict verified = verifySignatureBlock(block, anchors, &content, &check.chain);
        verified.status != kStatusSuccess) {
        return checkOf(std::move(verified));
    }
    // 4. The record must describe exactly the bytes before the block.
    if (Verdict record = decodeSignedRecord(content, layout, &check.record);
        record.status != kStatusSuccess) {
        return checkOf(std::move(record));
    }
    // 5. Only now, with everything else proven, the costly part: hashing the signed bytes.
    Sha256Digest digest{};
    const bool hashed = hashSignedBytes(fd, layout.signedLength, &digest);
    if (Verdict signedBytes =
            judgeSignedDigest(hashed ? std::optional(digest) : std::nullopt, check.record);
        signedBytes.status != kStatusSuccess) {
        return checkOf(std::move(signedBytes));
    }
    static_cast<Verdict&>(check) = accept();
    return check;
}

Verdict judgeSignedDigest(const std::optional<Sha256Digest>& digest,
                          const SignatureRecord& record) {
    if (!digest) {
        return refuse("lecture du contenu signé impossible");
    }
    if (*digest != record.digest) {
        return refuse("contenu modifié après signature");
    }
    return accept();
}

SignatureCheck judgeRequirement(SignatureCheck check, const Requirement* requirement) {
    if (check.status != kStatusSuccess || requirement == nullptr) {
        return check;
    }
    const std::vector<X509*> chain = chainPositions(check.chain.get());
    if (!requirementHolds(*requirement, SigningFacts{check.record.identifier, chain})) {
        return checkOf(refuse(kStatusRequirementFailed, "exigence non satisfaite"));
    }
    return check;
}

SignatureCheck verifySignedCode(int fd, X509_STORE* anchors, const Requirement* requirement) {
    return judgeRequirement(verifyCodeSignature(fd, anchors), requirement);
}

SignatureCheck readCodeSignature(int fd) {
    SignatureLayout layout;
    CmsPtr cms;
    if (Verdict opened = openSignatureBlock(fd, &layout, &cms); opened.status != kStatusSuccess) {
        return checkOf(std::move(opened));
    }
    std::optional<SignatureRecord> record = decodeSignatureRecord(contentOf(cms.get()));
    if (!record) {
        return checkOf(refuse("enregistrement signé mal formé"));
    }
    SignatureCheck check = checkOf(accept());
    check.chain.reset(CMS_get1_certs(cms.get()));
    if (!check.chain) {
        check.chain.reset(sk_X509_new_null());
    }
    check.record = std::move(*record);
    ERR_clear_error();
    return check;
}

}  // namespace quillfen::platform
