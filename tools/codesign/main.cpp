// quillfen-codesign: signs an executable, verifies it as the daemon would, and shows what a
// signature holds.
#include <fcntl.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/code_signature.h"
#include "platform/code_signing.h"
#include "platform/requirement_language.h"
#include "platform/trust_anchors.h"
#include "platform/unique_fd.h"

namespace {

using namespace quillfen;
using namespace quillfen::platform;

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage : quillfen-codesign sign --identifier ID --key KEY.pem --cert LEAF.pem "
    "[--chain INTERMEDIATES.pem] FICHIER\n"
    "        quillfen-codesign verify [--anchor PEM] [-R EXIGENCE] FICHIER\n"
    "        quillfen-codesign display FICHIER\n";

int usage() {
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

void report(const std::string& file, const std::string& message) {
    std::fprintf(stderr, "quillfen-codesign: %s : %s\n", file.c_str(), message.c_str());
}

// Options as "--name value" pairs followed by exactly one file operand.
struct Arguments {
    std::vector<std::pair<std::string, std::string>> options;
    std::string file;
};

bool parseArguments(int argc, char** argv, const std::vector<std::string_view>& known,
                    Arguments* parsed) {
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        bool isOption = false;
        for (const std::string_view name : known) {
            isOption = isOption || arg == name;
        }
        if (isOption) {
            if (i + 1 >= argc) {
                return false;
            }
            parsed->options.emplace_back(arg, argv[++i]);
        } else if (parsed->file.empty() && !arg.empty() && arg.front() != '-') {
            parsed->file = arg;
        } else {
            return false;
        }
    }
    return !parsed->file.empty();
}

const std::string* option(const Arguments& arguments, std::string_view name) {
    const std::string* value = nullptr;
    for (const auto& [key, text] : arguments.options) {
        if (key == name) {
            value = &text;
        }
    }
    return value;
}

std::string readTextFile(const std::string& path, bool* ok) {
    std::string text;
    *ok = false;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return text;
    }
    char chunk[4096];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
        text.append(chunk, n);
    }
    *ok = std::ferror(file) == 0;
    std::fclose(file);
    return text;
}

int runSign(int argc, char** argv) {
    Arguments arguments;
    if (!parseArguments(argc, argv, {"--identifier", "--key", "--cert", "--chain"}, &arguments)) {
        return usage();
    }
    const std::string* identifier = option(arguments, "--identifier");
    const std::string* keyPath = option(arguments, "--key");
    const std::string* certPath = option(arguments, "--cert");
    const std::string* chainPath = option(arguments, "--chain");
    if (identifier == nullptr || keyPath == nullptr || certPath == nullptr) {
        return usage();
    }
    SigningIdentity identity;
    identity.identifier = *identifier;
    identity.key = readPrivateKeyFile(*keyPath);
    if (!identity.key) {
        report(*keyPath, "clé privée illisible");
        return kExitRefused;
    }
    X509StackPtr leaf = readCertificateFile(*certPath);
    if (!leaf) {
        report(*certPath, "certificat illisible");
        return kExitRefused;
    }
    identity.certificate.reset(sk_X509_shift(leaf.get()));
    if (chainPath != nullptr) {
        identity.intermediates = readCertificateFile(*chainPath);
        if (!identity.intermediates) {
            report(*chainPath, "certificats intermédiaires illisibles");
            return kExitRefused;
        }
    } else {
        identity.intermediates.reset(sk_X509_new_null());
    }
    std::string error;
    if (!signCodeFile(arguments.file, identity, &error)) {
        report(arguments.file, error);
        return kExitRefused;
    }
    return kExitOk;
}

// Prints the refusal the daemon would log for this status, with the reason behind it.
int refuseWith(const std::string& file, OSStatus status, const std::string& reason) {
    report(file,
           "signature non conforme, OSStatus " + std::to_string(status) + " (" + reason + ")");
    return kExitRefused;
}

int runVerify(int argc, char** argv) {
    Arguments arguments;
    if (!parseArguments(argc, argv, {"--anchor", "-R"}, &arguments)) {
        return usage();
    }
    const std::string* anchorPath = option(arguments, "--anchor");
    const std::string* requirementText = option(arguments, "-R");

    std::string anchorPem(embeddedTrustAnchorsPem());
    if (anchorPath != nullptr) {
        bool ok = false;
        anchorPem = readTextFile(*anchorPath, &ok);
        if (!ok) {
            report(*anchorPath, std::strerror(errno));
            return kExitRefused;
        }
    }
    const X509StorePtr anchors = makeTrustAnchorStore(anchorPem);

    RequirementRef requirement;
    if (requirementText != nullptr) {
        const OSStatus status = createRequirementWithString(*requirementText, &requirement);
        if (status != kStatusSuccess || !requirement) {
            std::fprintf(stderr, "quillfen-codesign: exigence de signature invalide, OSStatus %d\n",
                         static_cast<int>(status));
            return kExitUsage;
        }
    }

    UniqueFd fd(::open(arguments.file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        report(arguments.file, std::strerror(errno));
        return kExitRefused;
    }
    const SignatureCheck check = verifySignedCode(fd.get(), anchors.get(), requirement.get());
    if (check.status != kStatusSuccess) {
        return refuseWith(arguments.file, check.status, check.reason);
    }
    std::printf("%s : signature valide (identifiant %s)\n", arguments.file.c_str(),
                check.record.identifier.c_str());
    return kExitOk;
}

std::string subjectOf(X509* certificate) {
    const OpenSslTextPtr text(X509_NAME_oneline(X509_get_subject_name(certificate), nullptr, 0));
    return text ? text.get() : "?";
}

std::string extensionOidsOf(X509* certificate) {
    std::string oids;
    for (int i = 0; i < X509_get_ext_count(certificate); ++i) {
        char oid[128];
        const ASN1_OBJECT* object = X509_EXTENSION_get_object(X509_get_ext(certificate, i));
        if (OBJ_obj2txt(oid, sizeof(oid), object, 1) <= 0) {
            continue;
        }
        oids += oids.empty() ? "" : " ";
        oids += oid;
    }
    return oids;
}

int runDisplay(int argc, char** argv) {
    Arguments arguments;
    if (!parseArguments(argc, argv, {}, &arguments)) {
        return usage();
    }
    UniqueFd fd(::open(arguments.file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        report(arguments.file, std::strerror(errno));
        return kExitRefused;
    }
    const SignatureCheck signature = readCodeSignature(fd.get());
    if (signature.status != kStatusSuccess) {
        return refuseWith(arguments.file, signature.status, signature.reason);
    }
    std::string digest;
    for (const std::uint8_t byte : signature.record.digest) {
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02x", byte);
        digest += hex;
    }
    std::printf("identifiant : %s\n", signature.record.identifier.c_str());
    std::printf("longueur signée : %llu\n",
                static_cast<unsigned long long>(signature.record.signedLength));
    std::printf("empreinte SHA-256 : %s\n", digest.c_str());
    const std::vector<X509*> certificates = chainPositions(signature.chain.get());
    for (std::size_t i = 0; i < certificates.size(); ++i) {
        std::printf("certificat %zu : %s\n", i, subjectOf(certificates[i]).c_str());
        std::printf("  extensions : %s\n", extensionOidsOf(certificates[i]).c_str());
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    const std::string_view command = argv[1];
    if (command == "sign") {
        return runSign(argc, argv);
    }
    if (command == "verify") {
        return runVerify(argc, argv);
    }
    if (command == "display") {
        return runDisplay(argc, argv);
    }
    return usage();
}
