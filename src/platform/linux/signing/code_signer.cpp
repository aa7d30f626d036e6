// Writing the signature appended to an executable; used by quillfen-codesign and the tests,
// never by the daemon.
#include "platform/linux/signing/code_signer.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/linux/signing/code_signature.h"
#include "util/unique_fd.h"
#include "util/write_all.h"

namespace quillfen::platform {
namespace {

constexpr std::size_t kCopyChunkSize = 1 << 20;

// Removes the temporary file unless it was renamed into place.
struct TemporaryPath {
    std::string path;
    ~TemporaryPath() {
        if (!path.empty()) {
            ::unlink(path.c_str());
        }
    }
};

std::string systemError(const std::string& what, int error) {
    return what + " : " + std::strerror(error);
}

// Copies the first length bytes of in to out and hashes exactly what was copied, so the
// digest describes the bytes of the new file even if the original changes meanwhile.
bool copyAndHash(int in, int out, std::uint64_t length, Sha256Digest* digest, std::string* error) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        *error = "SHA-256 indisponible";
        return false;
    }
    std::vector<char> chunk(kCopyChunkSize);
    std::uint64_t offset = 0;
    while (offset < length) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, chunk.size()));
        const ssize_t n = ::pread(in, chunk.data(), want, static_cast<off_t>(offset));
        const int readError = n < 0 ? errno : 0;
        if (readError == EINTR) {
            continue;
        }
        if (n <= 0) {
            *error =
                n == 0 ? "fichier raccourci pendant la lecture" : systemError("lecture", readError);
            return false;
        }
        if (EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(n)) != 1 ||
            !writeAll(out, std::string_view(chunk.data(), static_cast<std::size_t>(n)))) {
            const int writeError = errno;
            *error = systemError("écriture", writeError);
            return false;
        }
        offset += static_cast<std::uint64_t>(n);
    }
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest->data(), &size) != 1 || size != digest->size()) {
        *error = "SHA-256 indisponible";
        return false;
    }
    return true;
}

// The CMS SignedData (DER) over the encoded record, carrying the leaf and intermediates.
std::optional<std::string> makeSignatureBlock(const SignatureRecord& record,
                                              const SigningIdentity& identity, std::string* error) {
    const std::string content = encodeSignatureRecord(record);
    BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    CmsPtr cms(in ? CMS_sign(identity.certificate.get(), identity.key.get(),
                             identity.intermediates.get(), in.get(), CMS_BINARY | CMS_NOSMIMECAP)
                  : nullptr);
    if (!cms) {
        *error = "signature CMS impossible (la clé correspond-elle au certificat ?)";
        return std::nullopt;
    }
    const int length = i2d_CMS_ContentInfo(cms.get(), nullptr);
    if (length <= 0 || static_cast<std::uint64_t>(length) > kMaxSignatureBlockSize) {
        *error = "bloc de signature trop grand";
        return std::nullopt;
    }
    std::string block(static_cast<std::size_t>(length), '\0');
    auto* cursor = reinterpret_cast<unsigned char*>(block.data());
    if (i2d_CMS_ContentInfo(cms.get(), &cursor) != length) {
        *error = "encodage du bloc de signature impossible";
        return std::nullopt;
    }
    return block;
}

std::string makeTrailer(std::uint64_t blockLength) {
    std::string trailer;
    for (int shift = 56; shift >= 0; shift -= 8) {
        trailer.push_back(static_cast<char>((blockLength >> shift) & 0xff));
    }
    for (int shift = 56; shift >= 0; shift -= 8) {
        trailer.push_back(static_cast<char>((kSignatureFormatVersion >> shift) & 0xff));
    }
    trailer += kSignatureMagic;
    return trailer;
}

}  // namespace

bool signCodeFile(const std::string& path, const SigningIdentity& identity, std::string* error) {
    if (!isValidSigningIdentifier(identity.identifier)) {
        *error = "identifiant invalide (1 à 255 caractères ASCII visibles)";
        return false;
    }
    if (!identity.key || !identity.certificate || !identity.intermediates) {
        *error = "clé ou certificat manquant";
        return false;
    }
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!in.valid() || ::fstat(in.get(), &st) != 0) {
        *error = systemError(path, errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = path + " : pas un fichier ordinaire";
        return false;
    }

    // Re-signing replaces the old signature: only the bytes before it are signed again.
    SignatureRecord record;
    record.identifier = identity.identifier;
    record.signedLength = static_cast<std::uint64_t>(st.st_size);
    SignatureLayout layout;
    const Verdict located = locateSignature(in.get(), record.signedLength, &layout);
    if (located.status == kStatusSuccess) {
        record.signedLength = layout.signedLength;
    } else if (located.status != kStatusUnsigned) {
        *error = path + " : signature existante illisible (" + located.reason + ")";
        return false;
    }

    // A file being executed cannot be opened for writing (ETXTBSY); a rename can replace it.
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    TemporaryPath temporary{directory + "/." + base + ".sign-XXXXXX"};
    UniqueFd out(::mkstemp(temporary.path.data()));
    if (!out.valid()) {
        const int openError = errno;
        temporary.path.clear();
        *error = systemError(directory, openError);
        return false;
    }
    if (!copyAndHash(in.get(), out.get(), record.signedLength, &record.digest, error)) {
        return false;
    }
    const std::optional<std::string> block = makeSignatureBlock(record, identity, error);
    if (!block) {
        ERR_clear_error();
        return false;
    }
    // The permissions stay, the set-user-ID and set-group-ID bits do not: the new file belongs
    // to whoever signs, and a protected install re-signed by root would otherwise become
    // set-group-ID to root's group. The install is made again after signing, as the first time.
    const std::string trailer = makeTrailer(block->size());
    if (!writeAll(out.get(), *block) || !writeAll(out.get(), trailer) ||
        ::fchmod(out.get(), st.st_mode & 0777) != 0 || ::fsync(out.get()) != 0) {
        *error = systemError(temporary.path, errno);
        return false;
    }
    if (::rename(temporary.path.c_str(), path.c_str()) != 0) {
        *error = systemError(path, errno);
        return false;
    }
    temporary.path.clear();
    return true;
}

}  // namespace quillfen::platform
