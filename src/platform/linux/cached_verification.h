// Verifying a code signature through the caches of what earlier checks proved; the daemon's
// only way to verify, above the signing library (which knows no cache) and the caches.
#pragma once

#include <openssl/x509.h>
#include <sys/stat.h>

#include <optional>

#include "platform/linux/caches/digest_cache.h"
#include "platform/linux/caches/signature_cache.h"
#include "platform/linux/signing/code_signature.h"

namespace quillfen::platform {

// verifyCodeSignature with what the caches hold reused where it still holds: a verified block
// (dates judged again), a leased digest, and a file whose lease has held since it verified.
// Null caches: nothing is reused or kept.
SignatureCheck verifyCodeThroughCaches(int fd, X509_STORE* anchors, SignatureCache* signatures,
                                       DigestCache* digests);

// verifyCodeThroughCaches for a file whose fstat the caller has just taken (st).
SignatureCheck verifyStattedCodeThroughCaches(int fd, const struct stat& st, X509_STORE* anchors,
                                              SignatureCache* signatures, DigestCache* digests);

// The verdict of verifySignedCodeThroughCaches on a file that verified before and has not
// changed since (its digest entry's lease has held since it was hashed, and its block is the
// one that verified), reached without reading the file: fd may be an O_PATH descriptor, st its
// fstat. Nothing when that is not known; the file must then be opened and read.
std::optional<SignatureCheck> keptSignedCode(int fd, const struct stat& st, X509_STORE* anchors,
                                             const Requirement* requirement,
                                             SignatureCache* signatures, DigestCache* digests);

// verifySignedCode through the caches: the signature as above, then the requirement. st: the
// fstat of fd, taken by the caller when it opened it.
SignatureCheck verifySignedCodeThroughCaches(int fd, const struct stat& st, X509_STORE* anchors,
                                             const Requirement* requirement,
                                             SignatureCache* signatures, DigestCache* digests);

}  // namespace quillfen::platform
