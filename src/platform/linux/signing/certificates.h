// Certificate helpers that verifying, signing and the requirement language share: anchors
// and certificates read from PEM, a chain's positions, a subject's attribute values.
#pragma once

#include <openssl/x509.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/openssl_owners.h"

namespace quillfen::platform {

// The certificates of a trust-anchor PEM text; an empty or unreadable text trusts nothing.
X509StorePtr makeTrustAnchorStore(std::string_view pem);

EvpPkeyPtr readPrivateKeyFile(const std::string& path);
// Every certificate in a PEM file, in order; null when the file holds none.
X509StackPtr readCertificateFile(const std::string& path);

// Borrowed pointers to the certificates of a chain, in order.
std::vector<X509*> chainPositions(const STACK_OF(X509) * chain);

// The values of one attribute (a NID such as NID_organizationalUnitName) in a certificate's
// subject, in their order, as UTF-8 whatever string type the certificate uses; an entry that
// does not convert is an empty optional. No subject, or no such attribute, gives none.
std::vector<std::optional<std::string>> subjectAttributeValues(const X509* certificate, int nid);

}  // namespace quillfen::platform
