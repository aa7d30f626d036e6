// The requirement-language compiler on arbitrary text, and the evaluation of whatever
// compiles against a real test chain; "!(text)" must compile alike and hold oppositely.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/linux/signing/certificates.h"
#include "platform/linux/signing/code_signature.h"
#include "platform/linux/signing/requirement_language.h"
#include "platform/linux/signing/trust_anchors.h"
#include "platform/requirement.h"

namespace {

using namespace quillfen::platform;
using quillfen::fuzz::require;

// The committed test chain, leaf first, embedded at build time (fuzz/chain.pem), read once.
const std::vector<X509*>& testChain() {
    static const X509StackPtr certificates = [] {
        X509StackPtr stack(sk_X509_new_null());
        const std::string_view pem = embeddedTrustAnchorsPem();
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            sk_X509_push(stack.get(), certificate);
        }
        BIO_free(bio);
        ERR_clear_error();
        return stack;
    }();
    static const std::vector<X509*> chain = chainPositions(certificates.get());
    return chain;
}

bool isKnownStatus(OSStatus status) {
    return status == kStatusSuccess || status == kStatusRequirementInvalid ||
           status == kStatusRequirementUnsupported;
}

// What each compiled text is judged against: the real signer, another identifier, and no
// chain at all.
std::vector<bool> judge(const Requirement& requirement) {
    static const std::vector<X509*> noChain;
    const std::vector<SigningFacts> facts = {
        {"quillfen", testChain()}, {"com.example.other", testChain()}, {"quillfen", noChain}};
    std::vector<bool> verdicts;
    for (const SigningFacts& fact : facts) {
        verdicts.push_back(requirementHolds(requirement, fact));
    }
    return verdicts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    require(testChain().size() == 3, "the test chain is leaf, intermediate, root");
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    RequirementRef requirement;
    const OSStatus status = createRequirementWithString(text, &requirement);
    require(isKnownStatus(status), "a requirement status of the language");
    require((status == kStatusSuccess) == (requirement != nullptr),
            "a requirement exactly on success");
    if (!requirement) {
        return 0;
    }
    const std::vector<bool> verdicts = judge(*requirement);
    require(verdicts == judge(*requirement), "evaluation is repeatable");

    // Away from the length and nesting limits, negating a text negates its verdicts.
    const auto nesting =
        std::count(text.begin(), text.end(), '(') + std::count(text.begin(), text.end(), '!');
    if (text.size() + 3 > kMaxRequirementTextLength || nesting + 2 >= kMaxRequirementNesting) {
        return 0;
    }
    RequirementRef negated;
    require(createRequirementWithString("!(" + std::string(text) + ")", &negated) == kStatusSuccess,
            "a compiled text compiles negated");
    std::vector<bool> negatedVerdicts = judge(*negated);
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
        require(negatedVerdicts[i] == !verdicts[i], "a negated text holds oppositely");
    }
    return 0;
}
