// Certificate helpers shared by verifying, signing and the requirement language.
#include "platform/linux/signing/certificates.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <utility>

namespace quillfen::platform {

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

std::vector<X509*> chainPositions(const STACK_OF(X509) * chain) {
    std::vector<X509*> positions;
    const int count = chain == nullptr ? 0 : sk_X509_num(chain);
    for (int i = 0; i < count; ++i) {
        positions.push_back(sk_X509_value(chain, i));
    }
    return positions;
}

std::vector<std::optional<std::string>> subjectAttributeValues(const X509* certificate, int nid) {
    std::vector<std::optional<std::string>> values;
    const X509_NAME* subject =
        certificate != nullptr ? X509_get_subject_name(certificate) : nullptr;
    if (subject == nullptr) {
        return values;
    }
    for (int i = X509_NAME_get_index_by_NID(subject, nid, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(subject, nid, i)) {
        unsigned char* converted = nullptr;
        const int length = ASN1_STRING_to_UTF8(
            &converted, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
        const OpenSslBytesPtr owner(converted);
        if (length < 0) {
            values.emplace_back();
            continue;
        }
        values.emplace_back(std::in_place, reinterpret_cast<const char*>(converted),
                            static_cast<std::size_t>(length));
    }
    ERR_clear_error();
    return values;
}

EvpPkeyPtr readPrivateKeyFile(const std::string& path) {
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    EvpPkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    return key;
}

X509StackPtr readCertificateFile(const std::string& path) {
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) {
        ERR_clear_error();
        return nullptr;
    }
    X509StackPtr certificates(sk_X509_new_null());
    while (certificates) {
        X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!certificate || sk_X509_push(certificates.get(), certificate.get()) <= 0) {
            break;
        }
        certificate.release();
    }
    ERR_clear_error();
    if (!certificates || sk_X509_num(certificates.get()) == 0) {
        return nullptr;
    }
    return certificates;
}

}  // namespace quillfen::platform
