// Compiling requirement texts (which compile, which are refused and with what status) and
// evaluating them against small in-memory certificate chains.
#include "platform/linux/signing/requirement_language.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "base/constants.h"
#include "util/openssl_owners.h"

namespace quillfen::platform {
namespace {

constexpr const char* kLeafMarker = "1.2.840.113635.100.6.1.13";
constexpr const char* kIntermediateMarker = "1.2.840.113635.100.6.2.6";
constexpr const char* kTeam = "R7TQ2MX5LB";

OSStatus compile(std::string_view text, RequirementRef* out) {
    return createRequirementWithString(text, out);
}

struct CompileCase {
    std::string text;
    OSStatus status;
};

TEST(RequirementCompile, ReturnsStatusOfEachText) {
    const std::string client(kClientRequirementText);
    const std::vector<CompileCase> cases = {
        // The client requirement and its neighbours.
        {client, kStatusSuccess},
        {"identifier \"quillfen\"", kStatusSuccess},
        {"identifier = \"quillfen\"", kStatusSuccess},
        {"identifier quillfen", kStatusSuccess},
        {"identifier com.example.quill-fen_2", kStatusSuccess},
        {"identifier \"quill\\\"fen\\\\\"", kStatusSuccess},
        {"anchor apple", kStatusSuccess},
        {"anchor apple generic", kStatusSuccess},
        {"anchor trusted", kStatusSuccess},
        {"certificate leaf[field.1.2.3]", kStatusSuccess},
        {"certificate leaf [ field.1.2.3 ] exists", kStatusSuccess},
        {"cert 1[field.2.5]", kStatusSuccess},
        {"certificate root[subject.CN] = \"Root\"", kStatusSuccess},
        {"certificate anchor[subject.O] = Quillfen", kStatusSuccess},
        {"certificate -1[subject.C] = \"FR\"", kStatusSuccess},
        {"certificate 7[subject.L] = \"Lyon\"", kStatusSuccess},
        {"certificate leaf[subject.ST] exists", kStatusSuccess},
        {"certificate leaf[subject.emailAddress] = \"a@b.c\"", kStatusSuccess},
        {"certificate leaf[subject.OU]", kStatusSuccess},
        {"certificate leaf[\"field.1.2\"]", kStatusSuccess},
        {"identifier a or identifier b and identifier c", kStatusSuccess},
        {"!identifier a", kStatusSuccess},
        {"!!identifier a", kStatusSuccess},
        {"(identifier a or (anchor apple)) and !(identifier b)", kStatusSuccess},
        {" \t\r\nidentifier\n\"a\"\t", kStatusSuccess},
        {"identifier\"a\"and(anchor apple)", kStatusSuccess},

        // Syntax errors.
        {"", kStatusRequirementInvalid},
        {"   \n", kStatusRequirementInvalid},
        {"identifier", kStatusRequirementInvalid},
        {"identifier =", kStatusRequirementInvalid},
        {"identifier \"a\" \"b\"", kStatusRequirementInvalid},
        {"identifier \"a\" and", kStatusRequirementInvalid},
        {"identifier \"a\" or or identifier \"b\"", kStatusRequirementInvalid},
        {"and identifier \"a\"", kStatusRequirementInvalid},
        {"identifier and", kStatusRequirementInvalid},
        {"identifier \"a\" garbage", kStatusRequirementInvalid},
        {"identifier \"a\" )", kStatusRequirementInvalid},
        {"(identifier \"a\"", kStatusRequirementInvalid},
        {"()", kStatusRequirementInvalid},
        {"!", kStatusRequirementInvalid},
        {"identifier \"unterminated", kStatusRequirementInvalid},
        {"identifier \"escape at end\\", kStatusRequirementInvalid},
        {"identifier \"a\" && anchor apple", kStatusRequirementInvalid},
        {"identifier \"a\" # comment", kStatusRequirementInvalid},
        {"identifier caf\xC3\xA9", kStatusRequirementInvalid},
        {"Identifier \"a\"", kStatusRequirementInvalid},
        {"anchor", kStatusRequirementInvalid},
        {"anchor google", kStatusRequirementInvalid},
        {"anchor apple custom", kStatusRequirementInvalid},
        {"certificate", kStatusRequirementInvalid},
        {"certificate leaf", kStatusRequirementInvalid},
        {"certificate middle[field.1.2]", kStatusRequirementInvalid},
        {"certificate -0[field.1.2]", kStatusRequirementInvalid},
        {"certificate 1x[field.1.2]", kStatusRequirementInvalid},
        {"certificate 99999999999999999999[field.1.2]", kStatusRequirementInvalid},
        {"certificate leaf[field.1.2", kStatusRequirementInvalid},
        {"certificate leaf[]", kStatusRequirementInvalid},
        {"certificate leaf[field]", kStatusRequirementInvalid},
        {"certificate leaf[field.]", kStatusRequirementInvalid},
        {"certificate leaf[nonsense.1.2]", kStatusRequirementInvalid},
        {"certificate leaf[subject.OU] =", kStatusRequirementInvalid},
        {"certificate leaf[subject.OU] = and", kStatusRequirementInvalid},
        // OIDs: dotted decimal, two arcs at least, first arcs in range.
        {"certificate leaf[field.1]", kStatusRequirementInvalid},
        {"certificate leaf[field.1..2]", kStatusRequirementInvalid},
        {"certificate leaf[field.1.2.]", kStatusRequirementInvalid},
        {"certificate leaf[field..1.2]", kStatusRequirementInvalid},
        {"certificate leaf[field.1.02]", kStatusRequirementInvalid},
        {"certificate leaf[field.1.x]", kStatusRequirementInvalid},
        {"certificate leaf[field.1.-2]", kStatusRequirementInvalid},
        {"certificate leaf[field.commonName]", kStatusRequirementInvalid},
        {"certificate leaf[field.3.1]", kStatusRequirementInvalid},
        {"certificate leaf[field.1.40]", kStatusRequirementInvalid},
        {"anchor H\"zz\"", kStatusRequirementInvalid},

        // Constructs of the language that are not evaluated here.
        {"info [CFBundleVersion] = \"1\"", kStatusRequirementUnsupported},
        {"entitlement [\"com.apple.security.app-sandbox\"] exists", kStatusRequirementUnsupported},
        {"cdhash H\"0123456789abcdef0123456789abcdef01234567\"", kStatusRequirementUnsupported},
        {"anchor H\"0123456789abcdef0123456789abcdef01234567\"", kStatusRequirementUnsupported},
        {"anchor = H\"0123456789abcdef0123456789abcdef01234567\"", kStatusRequirementUnsupported},
        {"anchor \"/path/to/cert\"", kStatusRequirementUnsupported},
        {"certificate leaf = H\"0123456789abcdef0123456789abcdef01234567\"",
         kStatusRequirementUnsupported},
        {"certificate leaf trusted", kStatusRequirementUnsupported},
        {"notarized", kStatusRequirementUnsupported},
        {"legacy", kStatusRequirementUnsupported},
        {"platform = 1", kStatusRequirementUnsupported},
        {"always", kStatusRequirementUnsupported},
        {"never", kStatusRequirementUnsupported},
        {"identifier \"a\" and notarized", kStatusRequirementUnsupported},
        {"identifier \"a\" or !(info [x] exists)", kStatusRequirementUnsupported},
        {"identifier \"a\"*", kStatusRequirementUnsupported},
        {"identifier < \"a\"", kStatusRequirementUnsupported},
        {"certificate leaf[subject.CN] = *\"suffix\"", kStatusRequirementUnsupported},
        {"certificate leaf[subject.CN] = \"prefix\"*", kStatusRequirementUnsupported},
        {"certificate leaf[subject.CN] < \"b\"", kStatusRequirementUnsupported},
        {"certificate leaf[subject.CN] >= \"b\"", kStatusRequirementUnsupported},
        {"certificate leaf[subject.CN] ~ \"b\"", kStatusRequirementUnsupported},
        {"certificate leaf[subject.CN] absent", kStatusRequirementUnsupported},
        {"certificate leaf[subject.UID] = \"x\"", kStatusRequirementUnsupported},
        {"certificate leaf[field.1.2] = \"x\"", kStatusRequirementUnsupported},
        {"certificate leaf[issuer.CN] = \"x\"", kStatusRequirementUnsupported},
        {"certificate leaf[policy.1.2.3] exists", kStatusRequirementUnsupported},
    };
    for (const CompileCase& c : cases) {
        SCOPED_TRACE(c.text);
        RequirementRef out;
        EXPECT_EQ(compile(c.text, &out), c.status);
        EXPECT_EQ(out != nullptr, c.status == kStatusSuccess);
    }
}

TEST(RequirementCompile, RefusesNulByteAnywhere) {
    const std::string client(kClientRequirementText);
    for (std::size_t at : {std::size_t{0}, std::size_t{11}, std::size_t{12}, client.size()}) {
        std::string text = client;
        text.insert(at, 1, '\0');
        SCOPED_TRACE(at);
        RequirementRef out;
        EXPECT_EQ(compile(text, &out), kStatusRequirementInvalid);
        EXPECT_EQ(out, nullptr);
    }
}

TEST(RequirementCompile, BoundsNestingOfParenthesesAndNegations) {
    const auto nested = [](int depth, const std::string& open, const std::string& close) {
        std::string text;
        for (int i = 0; i < depth; ++i) {
            text += open;
        }
        text += "identifier a";
        for (int i = 0; i < depth; ++i) {
            text += close;
        }
        return text;
    };
    RequirementRef out;
    EXPECT_EQ(compile(nested(kMaxRequirementNesting, "(", ")"), &out), kStatusSuccess);
    out.reset();
    EXPECT_EQ(compile(nested(kMaxRequirementNesting + 1, "(", ")"), &out),
              kStatusRequirementInvalid);
    EXPECT_EQ(compile(nested(kMaxRequirementNesting, "!", ""), &out), kStatusSuccess);
    out.reset();
    EXPECT_EQ(compile(nested(kMaxRequirementNesting + 1, "!", ""), &out),
              kStatusRequirementInvalid);
    EXPECT_EQ(compile(nested(kMaxRequirementNesting / 2 + 1, "!(", ")"), &out),
              kStatusRequirementInvalid);
    // Deep enough to overflow the stack if nesting were not bounded.
    EXPECT_EQ(compile(std::string(kMaxRequirementTextLength, '('), &out),
              kStatusRequirementInvalid);
    EXPECT_EQ(compile(std::string(kMaxRequirementTextLength, '!'), &out),
              kStatusRequirementInvalid);
    EXPECT_EQ(out, nullptr);
}

TEST(RequirementCompile, BoundsTextLength) {
    const std::string clause = "identifier a and ";
    const std::string last = "anchor apple";
    std::string text;
    while (text.size() + clause.size() + last.size() <= kMaxRequirementTextLength) {
        text += clause;
    }
    text += last;
    text.resize(kMaxRequirementTextLength, ' ');
    RequirementRef out;
    EXPECT_EQ(compile(text, &out), kStatusSuccess);
    out.reset();
    text += ' ';
    EXPECT_EQ(compile(text, &out), kStatusRequirementInvalid);
    EXPECT_EQ(compile(std::string(16 * 1024 * 1024, 'a'), &out), kStatusRequirementInvalid);
    EXPECT_EQ(out, nullptr);
}

// Truncation is the commonest corruption of a text: it must never pass as unsupported,
// nor crash or leak on any cut.
TEST(RequirementCompile, EveryPrefixOfClientTextCompilesOrIsInvalid) {
    const std::string_view client = kClientRequirementText;
    for (std::size_t length = 0; length <= client.size(); ++length) {
        SCOPED_TRACE(std::string(client.substr(0, length)));
        RequirementRef out;
        const OSStatus status = compile(client.substr(0, length), &out);
        EXPECT_TRUE(status == kStatusSuccess || status == kStatusRequirementInvalid) << status;
        EXPECT_EQ(out != nullptr, status == kStatusSuccess);
    }
}

TEST(RequirementCompile, RefusesNullOutput) {
    EXPECT_EQ(createRequirementWithString(kClientRequirementText, nullptr),
              kStatusRequirementInvalid);
}

struct NameEntry {
    std::string field;
    std::string value;
    int type = MBSTRING_UTF8;
};

// A certificate with the given subject and one extension per OID; not signed, as
// evaluation reads only names and extensions.
X509Ptr makeCertificate(const std::vector<NameEntry>& subject,
                        const std::vector<std::string>& extensionOids) {
    X509Ptr certificate(X509_new());
    if (!certificate) {
        ADD_FAILURE() << "X509_new";
        return nullptr;
    }
    X509_NAME* name = X509_get_subject_name(certificate.get());
    for (const NameEntry& entry : subject) {
        if (X509_NAME_add_entry_by_txt(name, entry.field.c_str(), entry.type,
                                       reinterpret_cast<const unsigned char*>(entry.value.data()),
                                       static_cast<int>(entry.value.size()), -1, 0) != 1) {
            ADD_FAILURE() << "subject entry " << entry.field;
        }
    }
    for (const std::string& oid : extensionOids) {
        std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> object(
            OBJ_txt2obj(oid.c_str(), 1), &ASN1_OBJECT_free);
        std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> data(
            ASN1_OCTET_STRING_new(), &ASN1_OCTET_STRING_free);
        const unsigned char asn1Null[] = {0x05, 0x00};
        if (!object || !data || ASN1_OCTET_STRING_set(data.get(), asn1Null, 2) != 1) {
            ADD_FAILURE() << "extension " << oid;
            continue;
        }
        std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> extension(
            X509_EXTENSION_create_by_OBJ(nullptr, object.get(), 0, data.get()),
            &X509_EXTENSION_free);
        if (!extension || X509_add_ext(certificate.get(), extension.get(), -1) != 1) {
            ADD_FAILURE() << "extension " << oid;
        }
    }
    return certificate;
}

// A Developer ID shaped chain: leaf, intermediate, root.
struct TestChain {
    X509Ptr leaf;
    X509Ptr intermediate;
    X509Ptr root;
};

TestChain makeGoodChain() {
    return {makeCertificate({{"CN", "Developer ID Application: Quillfen \"Q\" \\ Ltd"},
                             {"OU", kTeam},
                             {"O", "Quillfen"},
                             {"C", "FR"}},
                            {kLeafMarker}),
            makeCertificate(
                {{"CN", "Developer ID Certification Authority"}, {"OU", "Certification Authority"}},
                {kIntermediateMarker}),
            makeCertificate({{"CN", "Root"}, {"O", "Quillfen Test Root"}}, {})};
}

std::vector<X509*> pointers(const TestChain& chain) {
    return {chain.leaf.get(), chain.intermediate.get(), chain.root.get()};
}

bool holds(std::string_view text, std::string_view identifier, const std::vector<X509*>& chain) {
    RequirementRef requirement;
    const OSStatus status = compile(text, &requirement);
    if (status != kStatusSuccess || !requirement) {
        ADD_FAILURE() << "does not compile (" << status << "): " << text;
        return false;
    }
    return requirementHolds(*requirement, {identifier, chain});
}

struct ClientCase {
    const char* name;
    std::string identifier;
    TestChain chain;
    int chainLength;  // how many of leaf, intermediate, root are handed over
    bool expected;
};

TEST(RequirementEvaluation, ClientRequirementHoldsOnlyForGenuineClient) {
    std::vector<ClientCase> cases;
    cases.push_back({"genuine client", "quillfen", makeGoodChain(), 3, true});
    cases.push_back({"identifier differs in case", "Quillfen", makeGoodChain(), 3, false});
    cases.push_back({"identifier with suffix", "quillfen2", makeGoodChain(), 3, false});
    cases.push_back({"identifier prefix", "quill", makeGoodChain(), 3, false});
    {
        TestChain chain = makeGoodChain();
        chain.leaf = makeCertificate({{"OU", "XXXXXXXXXX"}}, {kLeafMarker});
        cases.push_back({"other team", "quillfen", std::move(chain), 3, false});
    }
    {
        TestChain chain = makeGoodChain();
        chain.leaf = makeCertificate({{"OU", "r7tq2mx5lb"}}, {kLeafMarker});
        cases.push_back({"team differs in case", "quillfen", std::move(chain), 3, false});
    }
    {
        TestChain chain = makeGoodChain();
        chain.leaf = makeCertificate({{"CN", kTeam}, {"O", kTeam}}, {kLeafMarker});
        cases.push_back({"team only outside OU", "quillfen", std::move(chain), 3, false});
    }
    {
        TestChain chain = makeGoodChain();
        chain.leaf = makeCertificate({{"OU", "Other"}, {"OU", kTeam}}, {kLeafMarker});
        cases.push_back({"team in second OU entry", "quillfen", std::move(chain), 3, true});
    }
    {
        TestChain chain = makeGoodChain();
        chain.leaf = makeCertificate({{"OU", kTeam}}, {});
        cases.push_back({"leaf marker missing", "quillfen", std::move(chain), 3, false});
    }
    {
        TestChain chain = makeGoodChain();
        chain.intermediate = makeCertificate({{"CN", "CA"}}, {});
        cases.push_back({"intermediate marker missing", "quillfen", std::move(chain), 3, false});
    }
    {
        TestChain chain = makeGoodChain();
        chain.leaf = makeCertificate({{"OU", kTeam}}, {kIntermediateMarker});
        chain.intermediate = makeCertificate({{"CN", "CA"}}, {kLeafMarker});
        cases.push_back({"markers swapped", "quillfen", std::move(chain), 3, false});
    }
    {
        TestChain chain = makeGoodChain();
        chain.leaf = makeCertificate({{"OU", kTeam}}, {kLeafMarker, kIntermediateMarker});
        cases.push_back({"chain of the leaf alone", "quillfen", std::move(chain), 1, false});
    }
    cases.push_back({"empty chain", "quillfen", makeGoodChain(), 0, false});

    for (const ClientCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<X509*> chain = pointers(c.chain);
        chain.resize(static_cast<std::size_t>(c.chainLength));
        EXPECT_EQ(holds(kClientRequirementText, c.identifier, chain), c.expected);
    }
}

struct EvaluationCase {
    std::string text;
    bool expected;
};

TEST(RequirementEvaluation, EvaluatesOperatorsPositionsAndSubjects) {
    const std::vector<EvaluationCase> cases = {
        // Precedence: "!" before "and" before "or".
        {"identifier quillfen or identifier no and identifier no", true},
        {"(identifier quillfen or identifier no) and identifier no", false},
        {"identifier no and identifier no or identifier quillfen", true},
        {"!identifier no and identifier no", false},
        {"!(identifier no and identifier no)", true},
        {"!identifier quillfen", false},
        {"!!identifier quillfen", true},
        {"identifier no or identifier quillfen", true},
        {"identifier no or identifier other", false},
        {"identifier = \"quillfen\"", true},
        {"identifier \"quillfe\"", false},
        {"anchor apple generic and anchor apple and anchor trusted", true},
        // Positions from the leaf and from the anchor; beyond the chain is false.
        {"certificate leaf[subject.O] = \"Quillfen\"", true},
        {"certificate 0[subject.C] = FR", true},
        {"certificate 1[subject.CN] = \"Developer ID Certification Authority\"", true},
        {"certificate 2[subject.CN] = \"Root\"", true},
        {"certificate root[subject.CN] = \"Root\"", true},
        {"cert anchor[subject.CN] = \"Root\"", true},
        {"certificate -1[subject.CN] = \"Root\"", true},
        {"certificate -2[field.1.2.840.113635.100.6.2.6]", true},
        {"certificate -3[field.1.2.840.113635.100.6.1.13] exists", true},
        {"certificate -4[subject.CN] exists", false},
        {"!certificate -4[subject.CN] exists", true},
        {"certificate 3[subject.CN] exists", false},
        {"certificate 2147483647[subject.CN] exists", false},
        {"certificate -2147483648[subject.CN] exists", false},
        {"certificate root[subject.CN] = \"Developer ID Certification Authority\"", false},
        {"certificate root[field.1.2.840.113635.100.6.2.6]", false},
        // Subjects: exact value, escapes resolved, presence.
        {"certificate leaf[subject.CN] = \"Developer ID Application: Quillfen \\\"Q\\\" "
         "\\\\ Ltd\"",
         true},
        {"certificate leaf[subject.O] = \"quillfen\"", false},
        {"certificate leaf[subject.O] = \"Quillfen \"", false},
        {"certificate leaf[subject.O] = \"Quill\"", false},
        {"certificate leaf[subject.OU] exists", true},
        {"certificate leaf[subject.OU]", true},
        {"certificate root[subject.OU] exists", false},
        {"certificate leaf[subject.L] exists", false},
    };
    const TestChain chain = makeGoodChain();
    const std::vector<X509*> certificates = pointers(chain);
    for (const EvaluationCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(holds(c.text, "quillfen", certificates), c.expected);
    }
}

// Subject values are compared as UTF-8 whatever string type the certificate stores them
// in; comparing the raw bytes would miss a BMPString.
TEST(RequirementEvaluation, ComparesSubjectValuesAsUtf8) {
    // "Société" in UTF-16BE.
    const std::string utf16be(
        "\x00S\x00o\x00"
        "c\x00i\x00\xE9\x00t\x00\xE9",
        14);
    X509Ptr leaf = makeCertificate({{"O", utf16be, V_ASN1_BMPSTRING},
                                    {"L",
                                     "Montr\xC3\xA9"
                                     "al"}},
                                   {});
    const std::vector<X509*> chain = {leaf.get()};
    EXPECT_TRUE(holds("certificate leaf[subject.O] = \"Soci\xC3\xA9t\xC3\xA9\"", "x", chain));
    EXPECT_TRUE(
        holds("certificate leaf[subject.L] = \"Montr\xC3\xA9"
              "al\"",
              "x", chain));
    EXPECT_FALSE(holds("certificate leaf[subject.L] = \"Montreal\"", "x", chain));
}

// A long flat chain of clauses must neither blow the stack when evaluated or freed.
TEST(RequirementEvaluation, LongChainOfClausesEvaluatesAndFrees) {
    std::string text = "identifier quillfen";
    while (text.size() + 40 < kMaxRequirementTextLength) {
        text += " and identifier quillfen or anchor apple";
    }
    const TestChain chain = makeGoodChain();
    EXPECT_TRUE(holds(text, "quillfen", pointers(chain)));
    EXPECT_TRUE(holds(text, "other", pointers(chain)));
    EXPECT_FALSE(holds(text, "other", {}));
}

}  // namespace
}  // namespace quillfen::platform
