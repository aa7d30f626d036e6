// quillfen-codesign through its binary: the verdicts and messages that developers and the
// release see.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/constants.h"
#include "support/daemon_launcher.h"
#include "support/test_files.h"

namespace quillfen {
namespace {

using testing::binFile;
using testing::pkiFile;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Bytes that pass for a program: the tool signs any file.
const std::string kProgram =
    "\x7f"
    "ELF pretend executable\n" +
    std::string(4096, '\xa5');

// The tool is what developers and the release use: its verdicts and messages.
struct ToolCase {
    const char* name;
    std::string arguments;
    int exitStatus;
    std::string message;
};

// Runs a shell command; its exit status and what it wrote on standard output.
std::pair<int, std::string> runCommand(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {-1, output};
    }
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
        output.append(chunk, n);
    }
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(CodesignTool, VerifiesAsTheDaemonWould) {
    TempDir dir;
    const std::string tool = binFile("quillfen-codesign");
    const std::string good = dir.file("good");
    const std::string bare = dir.file("bare");
    const std::string leafOnly = dir.file("leaf-only");
    ASSERT_TRUE(writeFile(good, kProgram) && writeFile(bare, kProgram) &&
                writeFile(leafOnly, kProgram));
    const std::string signCommand = tool + " sign --identifier quillfen --key " +
                                    pkiFile("leaf", ".key") + " --cert " + pkiFile("leaf", ".pem");
    ASSERT_EQ(
        std::system(
            (signCommand + " --chain " + pkiFile("intermediate", ".pem") + " " + good).c_str()),
        0);
    ASSERT_EQ(std::system((signCommand + " " + leafOnly).c_str()), 0);

    const std::string anchor = " --anchor " + pkiFile("root", ".pem");
    const std::string client = " -R '" + std::string(kClientRequirementText) + "'";
    const std::string leafName = "/CN=Developer ID Application: Quillfen Test (R7TQ2MX5LB)";
    const std::vector<ToolCase> cases = {
        {"good file", "verify" + anchor + " " + good, 0, "signature valide"},
        {"good file, client requirement", "verify" + anchor + client + " " + good, 0,
         "signature valide"},
        {"other identifier", "verify" + anchor + " -R 'identifier other' " + good, 1,
         "signature non conforme, OSStatus -67050"},
        {"unsigned file", "verify" + anchor + " " + bare, 1,
         "signature non conforme, OSStatus -67062"},
        {"production anchors trust no test chain", "verify " + good, 1,
         "signature non conforme, OSStatus -67061"},
        {"requirement that does not compile", "verify" + anchor + " -R 'identifier' " + good, 2,
         "exigence de signature invalide, OSStatus -67052"},
        {"display", "display " + good, 0, "identifiant : quillfen"},
        {"display lists the markers", "display " + good, 0, "1.2.840.113635.100.6.1.13"},
        // The signer stores the intermediate first; display counts as a requirement does.
        {"display numbers the leaf 0", "display " + good, 0, "certificat 0 : " + leafName},
        {"display numbers the intermediate 1", "display " + good, 0,
         "certificat 1 : /CN=Quillfen Test Developer ID CA"},
        {"display of a lone leaf", "display " + leafOnly, 0, "certificat 0 : " + leafName},
        {"display with an anchor ends in it", "display" + anchor + " " + good, 0,
         "certificat 2 (ancre) : /CN=Quillfen Test Root CA"},
        {"display with an anchor keeps the leaf 0", "display" + anchor + " " + good, 0,
         "certificat 0 : " + leafName},
        {"display with an anchor the chain misses",
         "display --anchor " + pkiFile("untrusted-root", ".pem") + " " + good, 1,
         "signature non conforme, OSStatus -67061"},
        {"display of an unsigned file", "display " + bare, 1,
         "signature non conforme, OSStatus -67062"},
        // What display numbers is what a requirement names.
        {"certificate 1 is the intermediate",
         "verify" + anchor +
             " -R 'certificate 1[subject.CN] = \"Quillfen Test Developer ID CA\"' " + good,
         0, "signature valide"},
        {"certificate 2 is the anchor",
         "verify" + anchor + " -R 'certificate 2[subject.CN] = \"Quillfen Test Root CA\"' " + good,
         0, "signature valide"},
        {"missing operand", "verify", 2, "usage"},
        {"unknown command", "show " + good, 2, "usage"},
    };
    for (const ToolCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [status, output] = runCommand(tool + " " + c.arguments + " 2>&1");
        EXPECT_EQ(status, c.exitStatus) << output;
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
    }
    // A lone leaf has no certificate 1 to show.
    EXPECT_EQ(runCommand(tool + " display " + leafOnly).second.find("certificat 1"),
              std::string::npos);
}

TEST(CodesignTool, VerifySaysWhatTheInstallLacksAndKeepsItsStatus) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "a root-owned install needs root";
    }
    TempDir dir;
    const std::string tool = binFile("quillfen-codesign");
    const std::string file = dir.file("quillfen");
    ASSERT_TRUE(writeFile(file, kProgram));
    ASSERT_EQ(std::system((tool + " sign --identifier quillfen --key " + pkiFile("leaf", ".key") +
                           " --cert " + pkiFile("leaf", ".pem") + " --chain " +
                           pkiFile("intermediate", ".pem") + " " + file)
                              .c_str()),
              0);
    const std::string verify = tool + " verify --anchor " + pkiFile("root", ".pem") + " " + file;
    const std::string lacks = file + " : installation non protégée, il manque : ";
    struct Case {
        const char* name;
        uid_t owner;
        mode_t mode;
        std::string installLine;  // empty: none
    };
    const std::vector<Case> cases = {
        {"protected", 0, 02755, ""},
        {"plain", 0, 0755, lacks + "set-group-ID avec exécution pour le groupe (chmod 02755)\n"},
        {"another owner, group-writable", 65534, 02775,
         lacks + "propriétaire root, mode sans écriture pour le groupe ni les autres\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // chown clears the set-group-ID bit: the mode comes after it.
        ASSERT_EQ(::chown(file.c_str(), c.owner, 4242), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        const auto [status, output] = runCommand(verify);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(output, file + " : signature valide (identifiant quillfen)\n" + c.installLine);
    }
}

// sign --anchor judges what it signed as the daemon would, and keeps the file signed when that
// fails: the tests' bad identities are signed on purpose.
TEST(CodesignTool, SignWithAnAnchorRefusesWhatTheDaemonWouldRefuse) {
    TempDir dir;
    const std::string tool = binFile("quillfen-codesign");
    const std::string root = pkiFile("root", ".pem");
    const std::string nothingChecked =
        "signé sans vérification de la chaîne, des dates ni de l'usage (--anchor PEM pour les "
        "vérifier)";
    struct Case {
        const char* name;
        const char* leaf;
        bool chain;          // with --chain intermediate.pem
        std::string anchor;  // empty: no --anchor
        int exitStatus;
        std::string message;  // empty: nothing printed at all
    };
    const std::vector<Case> cases = {
        {"good identity", "leaf", true, root, 0, ""},
        {"leaf with no extended usage, read as any", "leaf-no-eku", true, root, 0, ""},
        {"expired leaf", "leaf-expired", true, root, 1,
         "signé, mais signature non conforme, OSStatus -67061 (chaîne de certificats refusée : "
         "certificate has expired)"},
        {"leaf without code-signing usage", "leaf-server-eku", true, root, 1,
         "signé, mais signature non conforme, OSStatus -67061 (le certificat du signataire "
         "n'autorise pas la signature de code)"},
        {"no chain", "leaf", false, root, 1,
         "signé, mais signature non conforme, OSStatus -67061 (chaîne de certificats refusée : "
         "unable to get local issuer certificate)"},
        {"wrong anchor", "leaf", true, pkiFile("untrusted-root", ".pem"), 1,
         "signé, mais signature non conforme, OSStatus -67061 (chaîne de certificats refusée"},
        {"no anchor: nothing checked, even for a bad identity", "leaf-expired", true, "", 0,
         nothingChecked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.file(std::string("program-") + c.leaf);
        ASSERT_TRUE(writeFile(file, kProgram));
        std::string command = tool + " sign --identifier quillfen --key " +
                              pkiFile(c.leaf, ".key") + " --cert " + pkiFile(c.leaf, ".pem");
        command += c.chain ? " --chain " + pkiFile("intermediate", ".pem") : "";
        command += c.anchor.empty() ? "" : " --anchor " + c.anchor;
        const auto [status, output] = runCommand(command + " " + file + " 2>&1");
        EXPECT_EQ(status, c.exitStatus) << output;
        if (c.message.empty()) {
            EXPECT_EQ(output, "");
        } else {
            // One line, naming the file.
            EXPECT_EQ(output.rfind("quillfen-codesign: " + file + " : " + c.message, 0), 0u)
                << output;
            EXPECT_EQ(output.find('\n'), output.size() - 1) << output;
        }
        // Signed whatever the verdict: the signature reads back.
        const auto [shown, display] = runCommand(tool + " display " + file);
        EXPECT_EQ(shown, 0);
        EXPECT_NE(display.find("identifiant : quillfen"), std::string::npos) << display;
    }
}

TEST(CodesignTool, AnswersHelpAndVersionOnStandardOutputAndRefusesUnknownOptions) {
    TempDir dir;
    const std::string tool = binFile("quillfen-codesign");
    const std::string errors = dir.file("stderr");
    const std::string version =
        "quillfen-codesign (QuillfenHelper) " + std::string(kHelperVersion) + "\n";
    struct Case {
        const char* option;
        int exitStatus;
        std::string_view out;  // its start
        std::string_view err;  // its start
    };
    const Case cases[] = {
        {"--help", 0, "usage : quillfen-codesign sign", ""},
        {"-h", 0, "usage : quillfen-codesign sign", ""},
        {"--version", 0, version, ""},
        {"-V", 0, version, ""},
        {"--bogus", 2, "", "usage : quillfen-codesign sign"},
        {"-x", 2, "", "usage : quillfen-codesign sign"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        const auto [status, output] = runCommand(tool + " " + c.option + " 2>" + errors);
        EXPECT_EQ(status, c.exitStatus);
        EXPECT_TRUE(output.starts_with(c.out)) << output;
        EXPECT_EQ(output.empty(), c.out.empty()) << output;
        const std::string err = readFile(errors).value_or("<unreadable>");
        EXPECT_TRUE(err.starts_with(c.err)) << err;
        EXPECT_EQ(err.empty(), c.err.empty()) << err;
    }
    // The usage names the commands' options; the version line is whole.
    const auto [status, help] = runCommand(tool + " --help");
    EXPECT_NE(help.find("quillfen-codesign display [--anchor PEM] FICHIER"), std::string::npos)
        << help;
    EXPECT_EQ(runCommand(tool + " -V").second, version);
}

}  // namespace
}  // namespace quillfen
