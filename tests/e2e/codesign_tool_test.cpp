// quillfen-codesign through its binary: the verdicts and messages that developers and the
// release see.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/constants.h"
#include "support/daemon_launcher.h"
#include "support/test_files.h"

namespace quillfen {
namespace {

using testing::binFile;
using testing::pkiFile;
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
    std::string_view message;
};

TEST(CodesignTool, VerifiesAsTheDaemonWould) {
    const std::string tool = binFile("quillfen-codesign");
    TempDir dir;
    const std::string good = dir.file("good");
    const std::string bare = dir.file("bare");
    ASSERT_TRUE(writeFile(good, kProgram) && writeFile(bare, kProgram));
    const std::string signCommand = tool + " sign --identifier quillfen --key " +
                                    pkiFile("leaf", ".key") + " --cert " + pkiFile("leaf", ".pem") +
                                    " --chain " + pkiFile("intermediate", ".pem") + " " + good;
    ASSERT_EQ(std::system(signCommand.c_str()), 0);

    const std::string anchor = " --anchor " + pkiFile("root", ".pem");
    const std::string client = " -R '" + std::string(kClientRequirementText) + "'";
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
        {"missing operand", "verify", 2, "usage"},
    };
    for (const ToolCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string command = tool + " " + c.arguments + " 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char chunk[4096];
        std::size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
            output.append(chunk, n);
        }
        const int status = ::pclose(pipe);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exitStatus) << output;
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
    }
}

}  // namespace
}  // namespace quillfen
