// The appended signature: which files verify, which are refused and with what status, and
// how signing and re-signing rewrite a file.
#include "platform/linux/signing/code_signature.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/constants.h"
#include "platform/linux/signing/certificates.h"
#include "platform/linux/signing/code_signer.h"
#include "support/test_files.h"

namespace quillfen::platform {
namespace {

using quillfen::testing::readFile;
using quillfen::testing::TempDir;
using quillfen::testing::writeFile;

const std::string kPki = QUILLFEN_PKI_DIR;

std::string pki(std::string_view stem, std::string_view ext) {
    return kPki + "/" + std::string(stem) + "." + std::string(ext);
}

// A few KiB of arbitrary bytes, NUL and high bytes included, that pass for a program.
std::string samplePayload() {
    std::string payload =
        "\x7f"
        "ELF pretend executable\n";
    for (int i = 0; payload.size() < 5000; ++i) {
        payload.push_back(static_cast<char>((i * 131 + 7) & 0xff));
    }
    return payload;
}

SigningIdentity identityOf(std::string_view leaf, std::string_view chain,
                           std::string identifier = "quillfen") {
    SigningIdentity identity;
    identity.identifier = std::move(identifier);
    identity.key = readPrivateKeyFile(pki(leaf, "key"));
    X509StackPtr leafCerts = readCertificateFile(pki(leaf, "pem"));
    if (leafCerts) {
        identity.certificate.reset(sk_X509_shift(leafCerts.get()));
    }
    identity.intermediates =
        chain.empty() ? X509StackPtr(sk_X509_new_null()) : readCertificateFile(pki(chain, "pem"));
    return identity;
}

bool sign(const std::string& path, std::string_view leaf, std::string_view chain,
          std::string identifier = "quillfen") {
    const Verdict signing = signCodeFile(path, identityOf(leaf, chain, std::move(identifier)));
    EXPECT_EQ(signing.status, kStatusSuccess) << signing.reason;
    return signing.status == kStatusSuccess;
}

X509StorePtr testAnchors() {
    const std::optional<std::string> pem = readFile(pki("root", "pem"));
    return makeTrustAnchorStore(pem ? *pem : "");
}

SignatureCheck verifyPath(const std::string& path, X509_STORE* anchors) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid()) << path;
    return verifyCodeSignature(fd.get(), anchors);
}

Sha256Digest sha256(std::string_view bytes) {
    Sha256Digest digest{};
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return digest;
}

std::string trailer(std::uint64_t blockLength, std::uint64_t version = 1) {
    std::string bytes;
    for (const std::uint64_t value : {blockLength, version}) {
        for (int shift = 56; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<char>((value >> shift) & 0xff));
        }
    }
    return bytes + std::string(kSignatureMagic);
}

std::string subjectCn(X509* certificate) {
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, cn, sizeof(cn));
    return cn;
}

class CodeSignatureTest : public ::testing::Test {
  protected:
    // A signed copy of the payload; its bytes, or empty after a failure.
    std::string signedSample(std::string_view leaf = "leaf",
                             std::string_view chain = "intermediate") {
        const std::string path = dir_.file("signed");
        if (!writeFile(path, samplePayload()) || !sign(path, leaf, chain)) {
            return {};
        }
        return readFile(path).value_or("");
    }

    SignatureCheck verifyBytes(const std::string& bytes) {
        const std::string path = dir_.file("candidate");
        EXPECT_TRUE(writeFile(path, bytes));
        return verifyPath(path, anchors_.get());
    }

    TempDir dir_;
    X509StorePtr anchors_ = testAnchors();
};

TEST_F(CodeSignatureTest, GoodSignatureReportsIdentifierLengthDigestAndChain) {
    const std::string path = dir_.file("program");
    ASSERT_TRUE(writeFile(path, samplePayload()));
    ASSERT_TRUE(sign(path, "leaf", "intermediate"));

    const SignatureCheck check = verifyPath(path, anchors_.get());
    ASSERT_EQ(check.status, kStatusSuccess) << check.reason;
    EXPECT_EQ(check.record.identifier, "quillfen");
    EXPECT_EQ(check.record.signedLength, samplePayload().size());
    EXPECT_EQ(check.record.digest, sha256(samplePayload()));

    const std::vector<X509*> chain = chainPositions(check.chain.get());
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(subjectCn(chain[0]), "Developer ID Application: Quillfen Test (R7TQ2MX5LB)");
    EXPECT_EQ(subjectCn(chain[1]), "Quillfen Test Developer ID CA");
    X509StackPtr root = readCertificateFile(pki("root", "pem"));
    ASSERT_TRUE(root);
    EXPECT_EQ(X509_cmp(chain[2], sk_X509_value(root.get(), 0)), 0);

    // The signed bytes are the original file, unchanged: an ELF still runs.
    const std::optional<std::string> bytes = readFile(path);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->substr(0, samplePayload().size()), samplePayload());
}

struct SignerCase {
    const char* name;
    std::string_view leaf;
    std::string_view chain;
    OSStatus status;
};

TEST_F(CodeSignatureTest, JudgesEachSigningChain) {
    const std::vector<SignerCase> cases = {
        {"good chain", "leaf", "intermediate", kStatusSuccess},
        {"leaf without extended key usage", "leaf-no-eku", "intermediate", kStatusSuccess},
        // The requirement, not the signature, judges the team and the markers.
        {"other team", "leaf-wrong-team", "intermediate", kStatusSuccess},
        {"leaf without marker", "leaf-no-marker", "intermediate", kStatusSuccess},
        {"untrusted root", "untrusted-leaf", "untrusted-intermediate", kStatusSignatureFailed},
        {"expired leaf", "leaf-expired", "intermediate", kStatusSignatureFailed},
        {"serverAuth-only leaf", "leaf-server-eku", "intermediate", kStatusSignatureFailed},
        {"intermediate missing", "leaf", "", kStatusSignatureFailed},
        // A CA key whose key usage allows certificate signing only.
        {"intermediate as signer", "intermediate", "", kStatusSignatureFailed},
    };
    for (const SignerCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.file("program");
        ASSERT_TRUE(writeFile(path, samplePayload()));
        ASSERT_TRUE(sign(path, c.leaf, c.chain));
        const SignatureCheck check = verifyPath(path, anchors_.get());
        EXPECT_EQ(check.status, c.status) << check.reason;
        EXPECT_EQ(check.chain != nullptr, c.status == kStatusSuccess);
    }
}

TEST_F(CodeSignatureTest, EmptyAnchorStoreTrustsNothing) {
    const std::string bytes = signedSample();
    ASSERT_FALSE(bytes.empty());
    const X509StorePtr none = makeTrustAnchorStore("");
    const X509StorePtr garbage = makeTrustAnchorStore("not a certificate");
    for (X509_STORE* store : {none.get(), garbage.get(), static_cast<X509_STORE*>(nullptr)}) {
        const std::string path = dir_.file("candidate");
        ASSERT_TRUE(writeFile(path, bytes));
        EXPECT_EQ(verifyPath(path, store).status, kStatusSignatureFailed);
    }
}

struct FileCase {
    const char* name;
    std::function<std::string(const std::string& signedBytes)> make;
    OSStatus status;
};

TEST_F(CodeSignatureTest, RefusesUnsignedBrokenAndHostileFiles) {
    const std::string good = signedSample();
    ASSERT_FALSE(good.empty());
    const std::size_t payload = samplePayload().size();
    const std::size_t block = good.size() - payload - kSignatureTrailerSize;
    const auto body = [&](const std::string& s) { return s.substr(0, s.size() - 32); };
    const auto flip = [](std::string s, std::size_t at) {
        s[at] = static_cast<char>(s[at] ^ 0x01);
        return s;
    };

    const std::vector<FileCase> cases = {
        {"empty file", [](const std::string&) { return std::string(); }, kStatusUnsigned},
        {"one byte", [](const std::string&) { return std::string("x"); }, kStatusUnsigned},
        {"magic alone, too short", [](const std::string&) { return std::string(kSignatureMagic); },
         kStatusUnsigned},
        {"unsigned payload", [](const std::string&) { return samplePayload(); }, kStatusUnsigned},
        {"trailer cut by one byte", [](const std::string& s) { return s.substr(0, s.size() - 1); },
         kStatusUnsigned},
        {"padding after the trailer", [](const std::string& s) { return s + '\0'; },
         kStatusUnsigned},
        {"page of padding after the trailer",
         [](const std::string& s) { return s + std::string(4096, '\0'); }, kStatusUnsigned},
        {"signed byte flipped", [&](const std::string& s) { return flip(s, payload / 2); },
         kStatusSignatureFailed},
        {"first signed byte flipped", [&](const std::string& s) { return flip(s, 0); },
         kStatusSignatureFailed},
        {"block byte flipped", [&](const std::string& s) { return flip(s, payload + block / 2); },
         kStatusSignatureFailed},
        {"byte inserted before the signature", [&](const std::string& s) { return "x" + s; },
         kStatusSignatureFailed},
        {"signed bytes removed", [&](const std::string& s) { return s.substr(payload); },
         kStatusSignatureFailed},
        {"block length 2^64-1", [&](const std::string& s) { return body(s) + trailer(UINT64_MAX); },
         kStatusSignatureFailed},
        {"block length of the whole file",
         [&](const std::string& s) { return body(s) + trailer(s.size()); }, kStatusSignatureFailed},
        {"block length beyond the file but within the limit",
         [&](const std::string& s) { return body(s) + trailer(s.size() - 31); },
         kStatusSignatureFailed},
        {"block length zero", [&](const std::string& s) { return body(s) + trailer(0); },
         kStatusSignatureFailed},
        {"block length over 64 KiB",
         [&](const std::string&) {
             return std::string(kMaxSignatureBlockSize + 1, 'a') +
                    trailer(kMaxSignatureBlockSize + 1);
         },
         kStatusSignatureFailed},
        {"block length one too long",
         [&](const std::string& s) { return body(s) + trailer(block + 1); },
         kStatusSignatureFailed},
        {"block length one too short",
         [&](const std::string& s) { return body(s) + trailer(block - 1); },
         kStatusSignatureFailed},
        {"unknown format version",
         [&](const std::string& s) { return body(s) + trailer(block, 2); }, kStatusSignatureFailed},
        {"trailer alone", [&](const std::string&) { return trailer(1); }, kStatusSignatureFailed},
        {"garbage block",
         [&](const std::string&) { return samplePayload() + "garbage" + trailer(7); },
         kStatusSignatureFailed},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const SignatureCheck check = verifyBytes(c.make(good));
        EXPECT_EQ(check.status, c.status) << check.reason;
        EXPECT_FALSE(check.chain);
    }
}

// Blocks built by hand, each signed by a trusted leaf but wrong in one way the signing tool
// never produces.
class HandMadeBlockTest : public CodeSignatureTest {
  protected:
    static std::string der(CMS_ContentInfo* cms) {
        unsigned char* out = nullptr;
        const int length = i2d_CMS_ContentInfo(cms, &out);
        const OpenSslBytesPtr owner(out);
        return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
    }

    // The CMS over content, by the good leaf and, when extraSigner is set, a second one.
    static std::string block(const std::string& content, unsigned flags = CMS_BINARY,
                             bool extraSigner = false) {
        const SigningIdentity good = identityOf("leaf", "intermediate");
        const SigningIdentity other = identityOf("leaf-no-eku", "intermediate");
        BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
        CmsPtr cms(
            CMS_sign(nullptr, nullptr, good.intermediates.get(), nullptr, flags | CMS_PARTIAL));
        CMS_add1_signer(cms.get(), good.certificate.get(), good.key.get(), nullptr, flags);
        if (extraSigner) {
            CMS_add1_signer(cms.get(), other.certificate.get(), other.key.get(), nullptr, flags);
        }
        CMS_final(cms.get(), in.get(), nullptr, flags);
        return der(cms.get());
    }

    static std::string record(std::uint64_t signedLength, std::string identifier = "quillfen") {
        SignatureRecord r;
        r.identifier = std::move(identifier);
        r.signedLength = signedLength;
        r.digest = sha256(samplePayload());
        return encodeSignatureRecord(r);
    }

    static std::string file(const std::string& blockBytes) {
        return samplePayload() + blockBytes + trailer(blockBytes.size());
    }
};

TEST_F(HandMadeBlockTest, RefusesBlocksThatBreakTheFormat) {
    const std::size_t length = samplePayload().size();
    struct Case {
        const char* name;
        std::string bytes;
        OSStatus status;
    };
    const std::vector<Case> cases = {
        {"well formed", file(block(record(length))), kStatusSuccess},
        {"two signers", file(block(record(length), CMS_BINARY, true)), kStatusSignatureFailed},
        {"detached content", file(block(record(length), CMS_BINARY | CMS_DETACHED)),
         kStatusSignatureFailed},
        {"bytes after the DER", file(block(record(length)) + "x"), kStatusSignatureFailed},
        {"record names another length", file(block(record(length + 1))), kStatusSignatureFailed},
        {"record with a trailing byte", file(block(record(length) + "x")), kStatusSignatureFailed},
        {"record cut short", file(block(record(length).substr(0, 44))), kStatusSignatureFailed},
        {"identifier with a space", file(block(record(length, "quill fen"))),
         kStatusSignatureFailed},
        {"identifier with a control byte", file(block(record(length, "quill\nfen"))),
         kStatusSignatureFailed},
        {"empty identifier", file(block(record(length, ""))), kStatusSignatureFailed},
        {"empty record", file(block("")), kStatusSignatureFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SignatureCheck check = verifyBytes(c.bytes);
        EXPECT_EQ(check.status, c.status) << check.reason;
    }
}

TEST_F(HandMadeBlockTest, RefusesADigestThatDiffersInAnyOneByte) {
    // The first byte, either side of the middle, and the last: a compare cut short at any
    // of them lets a changed file through.
    for (const std::size_t at : {0u, 15u, 16u, 31u}) {
        SCOPED_TRACE("digest byte " + std::to_string(at));
        SignatureRecord r;
        r.identifier = "quillfen";
        r.signedLength = samplePayload().size();
        r.digest = sha256(samplePayload());
        r.digest[at] ^= 0x01;
        const SignatureCheck check = verifyBytes(file(block(encodeSignatureRecord(r))));
        EXPECT_EQ(check.status, kStatusSignatureFailed);
        EXPECT_EQ(check.reason, "contenu modifié après signature");
    }
}

TEST(SignatureRecord, RoundTripsAndBoundsTheIdentifier) {
    SignatureRecord record;
    record.identifier = std::string(kMaxSigningIdentifierLength, 'q');
    record.signedLength = 0x0102030405060708u;
    record.digest.fill(0xab);
    const std::optional<SignatureRecord> decoded =
        decodeSignatureRecord(encodeSignatureRecord(record));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->identifier, record.identifier);
    EXPECT_EQ(decoded->signedLength, record.signedLength);
    EXPECT_EQ(decoded->digest, record.digest);

    EXPECT_TRUE(isValidSigningIdentifier("com.example.quillfen"));
    EXPECT_FALSE(isValidSigningIdentifier(std::string(kMaxSigningIdentifierLength + 1, 'q')));
    EXPECT_FALSE(isValidSigningIdentifier("caf\xc3\xa9"));
}

TEST_F(CodeSignatureTest, ResigningReplacesTheSignature) {
    const std::string path = dir_.file("program");
    ASSERT_TRUE(writeFile(path, samplePayload()));
    ASSERT_TRUE(::chmod(path.c_str(), 0751) == 0);
    ASSERT_TRUE(sign(path, "untrusted-leaf", "untrusted-intermediate", "first"));
    ASSERT_TRUE(sign(path, "leaf", "intermediate", "second"));

    const SignatureCheck check = verifyPath(path, anchors_.get());
    ASSERT_EQ(check.status, kStatusSuccess) << check.reason;
    EXPECT_EQ(check.record.identifier, "second");
    EXPECT_EQ(check.record.signedLength, samplePayload().size());
    EXPECT_EQ(check.record.digest, sha256(samplePayload()));

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);

    // A protected install keeps its permissions but not its set-group-ID bit: the new file is
    // the signer's, and would otherwise be set-group-ID to the signer's group.
    ASSERT_EQ(::chmod(path.c_str(), 02751), 0);
    ASSERT_TRUE(sign(path, "leaf", "intermediate", "third"));
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
}

TEST_F(CodeSignatureTest, SigningRefusesUnreadableOldSignatureAndLeavesNoTemporary) {
    const std::string bytes = samplePayload() + trailer(UINT64_MAX);
    const std::string path = dir_.file("program");
    ASSERT_TRUE(writeFile(path, bytes));
    const Verdict unreadable = signCodeFile(path, identityOf("leaf", "intermediate"));
    EXPECT_EQ(unreadable.status, kStatusSignatureFailed);
    EXPECT_NE(unreadable.reason.find("signature existante illisible"), std::string::npos)
        << unreadable.reason;
    // A key that does not match the certificate fails late, after the copy was written.
    ASSERT_TRUE(writeFile(path, samplePayload()));
    SigningIdentity mismatched = identityOf("leaf", "intermediate");
    mismatched.key = readPrivateKeyFile(pki("leaf-no-eku", "key"));
    const Verdict noCms = signCodeFile(path, mismatched);
    EXPECT_EQ(noCms.status, kStatusInternalError);
    EXPECT_NE(noCms.reason.find("signature CMS impossible"), std::string::npos) << noCms.reason;
    EXPECT_EQ(readFile(path), samplePayload());

    DIR* directory = ::opendir(dir_.path().c_str());
    ASSERT_NE(directory, nullptr);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(directory)) {
        if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..") {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(directory);
    EXPECT_EQ(names, std::vector<std::string>{"program"});
}

// The check the daemon's validity check and the tool's verify share: the requirement is
// judged only on a signature that verified, and its refusal keeps the signature's facts out.
TEST_F(CodeSignatureTest, SignedCodeCheckJudgesTheRequirementAfterTheSignature) {
    const std::string good = dir_.file("good");
    const std::string bare = dir_.file("bare");
    ASSERT_TRUE(writeFile(good, samplePayload()) && writeFile(bare, samplePayload()));
    ASSERT_TRUE(sign(good, "leaf", "intermediate"));
    RequirementRef client;
    RequirementRef other;
    ASSERT_EQ(createRequirementWithString(kClientRequirementText, &client), kStatusSuccess);
    ASSERT_EQ(createRequirementWithString("identifier other", &other), kStatusSuccess);

    struct Case {
        const char* name;
        const std::string& path;
        const Requirement* requirement;
        OSStatus status;
        std::string_view reason;
    };
    const Case cases[] = {
        {"no requirement", good, nullptr, kStatusSuccess, ""},
        {"client requirement", good, client.get(), kStatusSuccess, ""},
        {"requirement that fails", good, other.get(), kStatusRequirementFailed,
         "exigence non satisfaite"},
        {"unsigned, requirement never judged", bare, other.get(), kStatusUnsigned,
         "aucune signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UniqueFd fd(::open(c.path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        const SignatureCheck check = verifySignedCode(fd.get(), anchors_.get(), c.requirement);
        EXPECT_EQ(check.status, c.status) << check.reason;
        EXPECT_EQ(check.reason, c.reason);
        EXPECT_EQ(check.chain != nullptr, c.status == kStatusSuccess);
        EXPECT_EQ(check.record.identifier, c.status == kStatusSuccess ? "quillfen" : "");
    }
}

}  // namespace
}  // namespace quillfen::platform
