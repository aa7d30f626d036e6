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

// Every failure of the signer: its own I/O or OpenSSL, or an identity it cannot sign with.
Verdict signingFailure(std::string reason) {
    return Verdict{kStatusInternalError, std::move(reason)};
}

// Copies the first length bytes of in to out and hashes exactly what was copied, so the
// digest describes the bytes of the new file even if the original changes meanwhile.
Verdict copyAndHash(int in, int out, std::uint64_t length, Sha256Digest* digest) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return signingFailure("SHA-256 indisponible");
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
            return signingFailure(n == 0 ? "fichier raccourci pendant la lecture"
                                         : systemError("lecture", readError));
        }
        const std::string_view copied(chunk.data(), static_cast<std::size_t>(n));
        if (EVP_DigestUpdate(ctx.get(), copied.data(), copied.size()) != 1) {
            return signingFailure("SHA-256 indisponible");
        }
        if (const int writeError = writeAll(out, copied); writeError != 0) {
            return signingFailure(systemError("écriture", -writeError));
        }
        offset += static_cast<std::uint64_t>(n);
    }
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest->data(), &size) != 1 || size != digest->size()) {
        return signingFailure("SHA-256 indisponible");
    }
    return Verdict{kStatusSuccess, {}};
}

// The CMS SignedData (DER) over the encoded record, carrying the leaf and intermediates.
Verdict makeSignatureBlock(const SignatureRecord& record, const SigningIdentity& identity,
                           std::string* block) {
    const std::string content = encodeSignatureRecord(record);
    BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    CmsPtr cms(in ? CMS_sign(identity.certificate.get(), identity.key.get(),
                             identity.intermediates.get(), in.get(), CMS_BINARY | CMS_NOSMIMECAP)
                  : nullptr);
    if (!cms) {
        return signingFailure("signature CMS impossible (la clé correspond-elle au certificat ?)");
    }
    const int length = i2d_CMS_ContentInfo(cms.get(), nullptr);
    if (length <= 0 || static_cast<std::uint64_t>(length) > kMaxSignatureBlockSize) {
        return signingFailure("bloc de signature trop grand");
    }
    block->assign(static_cast<std::size_t>(length), '\0');
    auto* cursor = reinterpret_cast<unsigned char*>(block->data());
    if (i2d_CMS_ContentInfo(cms.get(), &cursor) != length) {
        return signingFailure("encodage du bloc de signature impossible");
    }
    return Verdict{kStatusSuccess, {}};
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

Verdict signCodeFile(const std::string& path, const SigningIdentity& identity) {
    if (!isValidSigningIdentifier(identity.identifier)) {
        return signingFailure("identifiant invalide (1 à 255 caractères ASCII visibles)");
    }
    if (!identity.key || !identity.certificate || !identity.intermediates) {
        return signingFailure("clé ou certificat manquant");
    }
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const int openError = in.valid() ? 0 : errno;
    if (openError != 0) {
        return signingFailure(systemError(path, openError));
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) {
        return signingFailure(systemError(path, errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return signingFailure(path + " : pas un fichier ordinaire");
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
        return Verdict{located.status,
                       path + " : signature existante illisible (" + located.reason + ")"};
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
        return signingFailure(systemError(directory, openError));
    }
    if (Verdict copied = copyAndHash(in.get(), out.get(), record.signedLength, &record.digest);
        copied.status != kStatusSuccess) {
        return copied;
    }
    std::string block;
    if (Verdict made = makeSignatureBlock(record, identity, &block);
        made.status != kStatusSuccess) {
        ERR_clear_error();
        return made;
    }
    // The permissions stay, the set-user-ID and set-group-ID bits do not: the new file belongs
    // to whoever signs, and a protected install re-signed by root would otherwise become
    // set-group-ID to root's group. The install is made again after signing, as the first time.
    int error = writeAll(out.get(), block);
    if (error == 0) {
        error = writeAll(out.get(), makeTrailer(block.size()));
    }
    if (error == 0 && ::fchmod(out.get(), st.st_mode & 0777) != 0) {
        error = -errno;
    }
    if (error == 0 && ::fsync(out.get()) != 0) {
        error = -errno;
    }
    if (error != 0) {
        return signingFailure(systemError(temporary.path, -error));
    }
    if (::rename(temporary.path.c_str(), path.c_str()) != 0) {
        return signingFailure(systemError(path, errno));
    }
    temporary.path.clear();
    return Verdict{kStatusSuccess, {}};
}

}  // namespace quillfen::platform
