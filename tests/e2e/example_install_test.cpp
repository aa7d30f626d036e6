// The library as an application gets it: installed by component into a scratch prefix, the
// example configured against it with find_package (and built again with pkg-config's
// flags), signed, and run against the real daemon.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/client_process.h"
#include "support/daemon_process.h"
#include "support/fault_support.h"
#include "support/test_files.h"

namespace quillfen {
namespace {

using namespace testing;
namespace fs = std::filesystem;

const std::string kLibDir = QUILLFEN_INSTALL_LIBDIR;
const std::string kExpectedOutput = "the daemon runs as uid 0\nid -u exited 0: 0\n";

// Runs a shell command with its output in `log`; true when it exited 0.
bool run(const std::string& command, const TempDir& dir, std::string& log) {
    const std::string output = dir.file("command.log");
    const int status = std::system((command + " >" + output + " 2>&1").c_str());
    log = readFile(output).value_or("");
    return status == 0;
}

// Every file and link under the prefix, relative to it.
std::vector<std::string> listTree(const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(prefix)) {
        if (!entry.is_directory() || entry.is_symlink()) {
            names.push_back(entry.path().lexically_relative(prefix).string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string installComponent(const std::string& component, const std::string& prefix,
                             const TempDir& dir) {
    std::string log;
    EXPECT_TRUE(run(std::string(QUILLFEN_CMAKE_COMMAND) +
                        " --install " QUILLFEN_BUILD_DIR " --component " + component +
                        " --prefix " + prefix,
                    dir, log))
        << log;
    return log;
}

// The library's files in each component; other parts of the project may add their own
// files (manual pages) to the same components, so only these are checked.
TEST(ExampleInstall, ComponentsHoldWhatTheirPackagesNeed) {
    TempDir dir;
    installComponent("dev", dir.file("dev"), dir);
    installComponent("helper", dir.file("helper"), dir);
    const std::string cmakeDir = kLibDir + "/cmake/QuillfenHelperClient/";
    const std::vector<std::string> devFiles{
        "include/quillfen/helper_client.h",
        cmakeDir + "QuillfenHelperClientConfig.cmake",
        cmakeDir + "QuillfenHelperClientConfigVersion.cmake",
        cmakeDir + "QuillfenHelperClientTargets-" QUILLFEN_CONFIG_SUFFIX ".cmake",
        cmakeDir + "QuillfenHelperClientTargets.cmake",
        kLibDir + "/libquillfen-helper-client.a",
        kLibDir + "/libquillfen-helper-client.so",
        kLibDir + "/pkgconfig/quillfen-helper-client.pc",
    };
    const std::vector<std::string> helperFiles{kLibDir + "/libquillfen-helper-client.so.1",
                                               kLibDir + "/libquillfen-helper-client.so.1.0.0"};
    const std::vector<std::string> dev = listTree(dir.file("dev"));
    const std::vector<std::string> helper = listTree(dir.file("helper"));
    const auto holds = [](const std::vector<std::string>& tree, const std::string& name) {
        return std::find(tree.begin(), tree.end(), name) != tree.end();
    };
    for (const std::string& name : devFiles) {
        EXPECT_TRUE(holds(dev, name)) << name;
        EXPECT_FALSE(holds(helper, name)) << name;
    }
    for (const std::string& name : helperFiles) {
        EXPECT_TRUE(holds(helper, name)) << name;
        EXPECT_FALSE(holds(dev, name)) << name;
    }
    EXPECT_EQ(fs::read_symlink(dir.file("helper/" + kLibDir + "/libquillfen-helper-client.so.1")),
              "libquillfen-helper-client.so.1.0.0");
    EXPECT_EQ(fs::read_symlink(dir.file("dev/" + kLibDir + "/libquillfen-helper-client.so")),
              "libquillfen-helper-client.so.1");
}

TEST(ExampleInstall, ExampleBuildsAgainstTheInstalledLibraryAndTalksToTheDaemon) {
    TempDir dir;
    const std::string prefix = dir.file("prefix");
    installComponent("dev", prefix, dir);
    installComponent("helper", prefix, dir);

    std::string log;
    // The flags of this build, so that a sanitizer build links its instrumented library.
    const std::string flags = QUILLFEN_EXAMPLE_FLAGS;
    ASSERT_TRUE(
        run(std::string(QUILLFEN_CMAKE_COMMAND) + " -S " QUILLFEN_SOURCE_DIR "/examples -B " +
                dir.file("build") + " -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=" + prefix +
                " -DCMAKE_CXX_COMPILER=" QUILLFEN_CXX_COMPILER " '-DCMAKE_CXX_FLAGS=" + flags + "'",
            dir, log))
        << log;
    ASSERT_TRUE(
        run(std::string(QUILLFEN_CMAKE_COMMAND) + " --build " + dir.file("build"), dir, log))
        << log;
    // pkg-config's flags alone make the same program, the C++ standard included; the file
    // names the configured prefix, which this install moved.
    ASSERT_TRUE(run(
        "export PKG_CONFIG_PATH=" + prefix + "/" + kLibDir +
            "/pkgconfig; " QUILLFEN_CXX_COMPILER " " + flags + " -o " + dir.file("example-pc") +
            " " QUILLFEN_SOURCE_DIR "/examples/main.cpp $(pkg-config --define-variable=prefix=" +
            prefix + " --cflags --libs quillfen-helper-client)",
        dir, log))
        << log;

    Daemon daemon = startDaemon();
    ASSERT_GT(daemon.pid, 0);
    for (const std::string& binary : {dir.file("build/quillfen-example"), dir.file("example-pc")}) {
        const std::optional<std::string> signedCopy = installSignedCopy(daemon, binary);
        ASSERT_TRUE(signedCopy);
        const ClientResult result = runClient(daemon, *signedCopy, {});
        EXPECT_EQ(result.exitStatus, 0) << binary << ": " << result.err;
        EXPECT_EQ(result.out, kExpectedOutput) << binary;
    }
    // Unsigned, the same program gets the refusal as a value.
    const std::string unsignedCopy = dir.file("example-pc-unsigned");
    ASSERT_EQ(installProtectedCopy(dir.file("example-pc"), unsignedCopy, std::nullopt),
              std::nullopt);
    const ClientResult refused = runClient(daemon, unsignedCopy, {});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.err, "ping: ERROR unauthorized\n");
}

}  // namespace
}  // namespace quillfen
