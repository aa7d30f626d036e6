// quillfen-codesign: signs an executable, verifies it as the daemon would, and shows what a
// signature holds.
#include <fcntl.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/constants.h"
#include "platform/linux/signing/certificates.h"
#include "platform/linux/signing/code_signature.h"
#include "platform/linux/signing/code_signer.h"
#include "platform/linux/signing/protected_install.h"
#include "platform/linux/signing/trust_anchors.h"
#include "platform/requirement.h"
#include "util/unique_fd.h"

namespace {

using namespace quillfen;
using namespace quillfen::platform;

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage : quillfen-codesign sign --identifier ID --key KEY.pem --cert LEAF.pem "
    "[--chain INTERMEDIATES.pem] [--anchor PEM] FICHIER\n"
    "        quillfen-codesign verify [--anchor PEM] [-R EXIGENCE] FICHIER\n"
    "        quillfen-codesign display [--anchor PEM] FICHIER\n"
    "        quillfen-codesign -h | --help | -V | --version\n";

// --help adds what each command does; the manual page quillfen-codesign(1) says the same.
constexpr const char* kHelp =
    "\n"
    "sign      ajoute au FICHIER, ou remplace, une signature CMS de son empreinte SHA-256\n"
    "          par la clé et le certificat feuille, avec les intermédiaires de --chain ;\n"
    "          avec --anchor, vérifie ensuite la chaîne, les dates et l'usage de la feuille\n"
    "          comme le démon (le fichier reste signé si la vérification échoue).\n"
    "verify    vérifie la signature comme le démon : chaîne jusqu'à une ancre (celles de\n"
    "          cette version, ou celles de --anchor), puis l'exigence -R si elle est donnée ;\n"
    "          dit aussi ce qui manque à l'installation du fichier pour que le démon le serve\n"
    "          (propriétaire root, mode, set-group-ID), sans changer le statut de sortie.\n"
    "display   montre l'identifiant, la longueur signée, l'empreinte et les certificats,\n"
    "          numérotés depuis la feuille (0) comme dans le langage des exigences ; avec\n"
    "          --anchor, la chaîne vérifiée jusqu'à l'ancre.\n"
    "\n"
    "Statut de sortie : 0 réussite, 1 signature refusée ou fichier illisible, 2 usage.\n";

int usage() {
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

int help() {
    std::fputs(kUsage, stdout);
    std::fputs(kHelp, stdout);
    return kExitOk;
}

int version() {
    std::printf("quillfen-codesign (QuillfenHelper) %.*s\n",
                static_cast<int>(kHelperVersion.size()), kHelperVersion.data());
    return kExitOk;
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
    // The caller prints errno when reading failed: fclose must not be the one it sees.
    const int readError = errno;
    std::fclose(file);
    errno = readError;
    return text;
}

// The refusal the daemon would log for this status, with the reason behind it.
std::string refusalOf(OSStatus status, const std::string& reason) {
    return "signature non conforme, OSStatus " + std::to_string(status) + " (" + reason + ")";
}

int refuseWith(const std::string& file, OSStatus status, const std::string& reason) {
    report(file, refusalOf(status, reason));
    return kExitRefused;
}

// The anchors of this build, or those of the PEM file at anchorPath; false after a report.
bool loadAnchors(const std::string* anchorPath, X509StorePtr* anchors) {
    std::string anchorPem(embeddedTrustAnchorsPem());
    if (anchorPath != nullptr) {
        bool ok = false;
        anchorPem = readTextFile(*anchorPath, &ok);
        if (!ok) {
            report(*anchorPath, std::strerror(errno));
            return false;
        }
    }
    *anchors = makeTrustAnchorStore(anchorPem);
    return true;
}

// Signing alone judges nothing: what an expired leaf, a leaf without the right to sign code or
// a chain that reaches no anchor signs is refused only later, by the daemon.
constexpr const char* kNothingCheckedNote =
    "signé sans vérification de la chaîne, des dates ni de l'usage (--anchor PEM pour les "
    "vérifier)";

// The signed file judged as the daemon judges it, up to the requirement; on a refusal the
// file stays signed, so that identities made bad on purpose still sign.
int checkSignedFile(const std::string& file, X509_STORE* anchors) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        report(file, std::strerror(errno));
        return kExitRefused;
    }
    const SignatureCheck check = verifyCodeSignature(fd.get(), anchors);
    if (check.status != kStatusSuccess) {
        report(file, "signé, mais " + refusalOf(check.status, check.reason));
        return kExitRefused;
    }
    return kExitOk;
}

int runSign(int argc, char** argv) {
    Arguments arguments;
    if (!parseArguments(argc, argv, {"--identifier", "--key", "--cert", "--chain", "--anchor"},
                        &arguments)) {
        return usage();
    }
    const std::string* identifier = option(arguments, "--identifier");
    const std::string* keyPath = option(arguments, "--key");
    const std::string* certPath = option(arguments, "--cert");
    const std::string* chainPath = option(arguments, "--chain");
    const std::string* anchorPath = option(arguments, "--anchor");
    if (identifier == nullptr || keyPath == nullptr || certPath == nullptr) {
        return usage();
    }
    // Read before signing, so that an unreadable anchor file changes nothing.
    X509StorePtr anchors;
    if (anchorPath != nullptr && !loadAnchors(anchorPath, &anchors)) {
        return kExitRefused;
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
    if (const Verdict signedFile = signCodeFile(arguments.file, identity);
        signedFile.status != kStatusSuccess) {
        report(arguments.file, signedFile.reason);
        return kExitRefused;
    }
    if (!anchors) {
        report(arguments.file, kNothingCheckedNote);
        return kExitOk;
    }
    return checkSignedFile(arguments.file, anchors.get());
}

// What the file's install lacks for the daemon to serve it, on one line of standard output
// after the verdict; nothing when it lacks nothing the file itself can show (that its group
// is a group of its own with no members is the installer's to keep).
void reportInstall(const std::string& file, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || isProtectedInstall(st)) {
        return;
    }
    const std::string list = protectedInstallLacks(st);
    std::printf("%s : installation non protégée, il manque : %s\n", file.c_str(), list.c_str());
}

int runVerify(int argc, char** argv) {
    Arguments arguments;
    if (!parseArguments(argc, argv, {"--anchor", "-R"}, &arguments)) {
        return usage();
    }
    const std::string* anchorPath = option(arguments, "--anchor");
    const std::string* requirementText = option(arguments, "-R");

    X509StorePtr anchors;
    if (!loadAnchors(anchorPath, &anchors)) {
        return kExitRefused;
    }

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
        const int refused = refuseWith(arguments.file, check.status, check.reason);
        std::fflush(stderr);
        reportInstall(arguments.file, fd.get());
        return refused;
    }
    std::printf("%s : signature valide (identifiant %s)\n", arguments.file.c_str(),
                check.record.identifier.c_str());
    reportInstall(arguments.file, fd.get());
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

// The certificates a signature carries, leaf first as the requirement language counts: the
// leaf issued none of the others, and each next one issued the one before. The block keeps
// them in no promised order (the signer stores the intermediates first). Certificates off
// that path go to *offPath in their stored order.
std::vector<X509*> leafFirst(std::vector<X509*> carried, std::vector<X509*>* offPath) {
    const auto issuedAnother = [&carried](X509* candidate) {
        for (X509* other : carried) {
            if (other != candidate && X509_check_issued(candidate, other) == X509_V_OK) {
                return true;
            }
        }
        return false;
    };
    X509* current = nullptr;
    for (X509* candidate : carried) {
        if (!issuedAnother(candidate)) {
            current = candidate;
            break;
        }
    }
    std::vector<X509*> ordered;
    while (current != nullptr) {
        ordered.push_back(current);
        // Taken out before the next search, so a cycle of cross-signed certificates ends.
        std::erase(carried, current);
        X509* issuer = nullptr;
        for (X509* candidate : carried) {
            if (X509_check_issued(candidate, current) == X509_V_OK) {
                issuer = candidate;
                break;
            }
        }
        current = issuer;
    }
    *offPath = carried;
    return ordered;
}

void printCertificate(const std::string& label, X509* certificate) {
    std::printf("%s : %s\n", label.c_str(), subjectOf(certificate).c_str());
    std::printf("  extensions : %s\n", extensionOidsOf(certificate).c_str());
}

int runDisplay(int argc, char** argv) {
    Arguments arguments;
    if (!parseArguments(argc, argv, {"--anchor"}, &arguments)) {
        return usage();
    }
    const std::string* anchorPath = option(arguments, "--anchor");
    X509StorePtr anchors;
    if (anchorPath != nullptr && !loadAnchors(anchorPath, &anchors)) {
        return kExitRefused;
    }
    UniqueFd fd(::open(arguments.file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        report(arguments.file, std::strerror(errno));
        return kExitRefused;
    }
    // With anchors, the chain the verifier built: exactly what a requirement is judged on.
    const SignatureCheck signature =
        anchors ? verifyCodeSignature(fd.get(), anchors.get()) : readCodeSignature(fd.get());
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
    std::vector<X509*> offPath;
    const std::vector<X509*> chain =
        anchors ? chainPositions(signature.chain.get())
                : leafFirst(chainPositions(signature.chain.get()), &offPath);
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const bool anchor = anchors && i + 1 == chain.size();
        printCertificate("certificat " + std::to_string(i) + (anchor ? " (ancre)" : ""), chain[i]);
    }
    for (X509* certificate : offPath) {
        printCertificate("hors chaîne", certificate);
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    const std::string_view command = argv[1];
    if (command == "--help" || command == "-h") {
        return help();
    }
    if (command == "--version" || command == "-V") {
        return version();
    }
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
