// The library against the real daemon, through a signed program built on it, for each call
// and each failure; and the exit statuses of quillfen-helper-client built on it.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/client_process.h"
#include "support/daemon_process.h"
#include "support/fault_support.h"
#include "support/signed_client.h"
#include "support/test_files.h"

namespace quillfen {
namespace {

using namespace testing;
using nlohmann::json;

const std::string kDriver = QUILLFEN_BIN_DIR "/client-driver";

class ClientLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GT(daemon_.pid, 0);
        const std::optional<std::string> driver = installSignedCopy(daemon_, kDriver);
        ASSERT_TRUE(driver);
        driver_ = *driver;
    }

    // What the driver printed for one call: the typed result as an object.
    json call(const std::vector<std::string>& args, const std::string& binary = "") {
        const ClientResult result = runClient(daemon_, binary.empty() ? driver_ : binary, args);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        return json::parse(result.out, nullptr, /*allow_exceptions=*/false);
    }

    Daemon daemon_ = startDaemon();
    std::string driver_;
};

TEST_F(ClientLibrary, EachCallAndEachFailureAgainstTheDaemon) {
    const std::string longArg(70000, 'a');
    struct Case {
        const char* name;
        std::vector<std::string> args;
        json expected;
    };
    const Case cases[] = {
        {"ping", {"ping"}, {{"uid", 0}}},
        {"version", {"version"}, {{"version", "1"}}},
        {"a tool that exits",
         {"exec", "/bin/sh", "-c", "printf dehors; printf erreur >&2; exit 3"},
         {{"ending", "exited"},
          {"exitStatus", 3},
          {"signal", 0},
          {"timeoutSeconds", 0},
          {"stdout", "dehors"},
          {"stderr", "erreur"},
          {"note", ""}}},
        {"a tool killed at its deadline",
         {"exec", "--timeout", "1", "/bin/sh", "-c", "printf avant >&2; exec /bin/sleep 30"},
         {{"ending", "timedOut"},
          {"exitStatus", 0},
          {"signal", 0},
          {"timeoutSeconds", 1},
          {"stdout", ""},
          {"stderr", "avant"},
          {"note", "[QuillfenHelper] délai de 1 s dépassé : commande arrêtée"}}},
        {"a tool ended by a signal",
         {"exec", "/bin/sh", "-c", "printf x >&2; kill -TERM $$"},
         {{"ending", "signaled"},
          {"exitStatus", 0},
          {"signal", 15},
          {"timeoutSeconds", 0},
          {"stdout", ""},
          {"stderr", "x"},
          {"note", "[QuillfenHelper] commande interrompue par le signal 15"}}},
        {"a rejected request",
         {"exec", "sleep"},
         {{"kind", "rejected"},
          {"error", 0},
          {"text", "\"path\" absent ou non absolu"},
          {"describe", "\"path\" absent ou non absolu"},
          {"rejection", "badPath"}}},
        {"a missing executable",
         {"exec", "/nonexistent"},
         {{"kind", "notRunnable"},
          {"error", 0},
          {"text", "exécutable introuvable : /nonexistent"},
          {"describe", "exécutable introuvable : /nonexistent"},
          {"rejection", "executableNotFound"}}},
        {"a request line over the limit",
         {"exec", "/bin/echo", longArg},
         {{"kind", "invalidRequest"},
          {"error", 0},
          {"text", ""},
          {"describe", "ERROR invalid request"},
          {"rejection", "none"}}},
        {"no daemon at the socket",
         {"--socket", "/run/absent.sock", "ping"},
         {{"kind", "transport"},
          {"error", ENOENT},
          {"text", "connexion à /run/absent.sock impossible, errno 2 (No such file or directory)"},
          {"describe",
           "connexion à /run/absent.sock impossible, errno 2 (No such file or directory)"},
          {"rejection", "none"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call(c.args), c.expected) << c.name;
    }
}

TEST_F(ClientLibrary, UnsignedCallerIsUnauthorized) {
    // The library itself, in a program that carries no signature (installed as the client is).
    TempDir dir;
    const std::string unsignedDriver = dir.file("client-driver");
    ASSERT_EQ(installProtectedCopy(kDriver, unsignedDriver, std::nullopt), std::nullopt);
    EXPECT_EQ(call({"ping"}, unsignedDriver), (json{{"kind", "unauthorized"},
                                                    {"error", 0},
                                                    {"text", ""},
                                                    {"describe", "ERROR unauthorized"},
                                                    {"rejection", "none"}}));
}

TEST_F(ClientLibrary, RestartEndsTheDaemonWithStatusZero) {
    EXPECT_EQ(call({"restart"}), (json{{"restarted", true}}));
    EXPECT_EQ(waitForExit(daemon_, Seconds(10)), 0);
}

class ClientTool : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GT(daemon_.pid, 0);
        const std::optional<std::string> client = installSignedCopy(daemon_, kUnsignedClient);
        ASSERT_TRUE(client);
        client_ = *client;
    }

    Daemon daemon_ = startDaemon();
    std::string client_;
};

TEST_F(ClientTool, ExitStatusesTellTheToolFromWhatHappenedAroundIt) {
    const std::vector<ClientCase> cases = {
        {"the tool's own status", {"exec", "--", "/bin/sh", "-c", "exit 7"}, "", "", 7},
        {"time-out",
         {"exec", "--timeout", "1", "--", "/bin/sleep", "30"},
         "",
         "\n[QuillfenHelper] délai de 1 s dépassé : commande arrêtée\n",
         124},
        {"signal",
         {"exec", "--", "/bin/sh", "-c", "kill -KILL $$"},
         "",
         "\n[QuillfenHelper] commande interrompue par le signal 9\n",
         128 + 9},
        {"rejected", {"exec", "--", "sleep"}, "", "\"path\" absent ou non absolu\n", 125},
        {"not runnable",
         {"exec", "--", "/nonexistent"},
         "",
         "exécutable introuvable : /nonexistent\n",
         126},
        {"unreachable daemon",
         {"--socket", "/run/absent.sock", "exec", "--", "/bin/true"},
         "",
         "quillfen-helper-client : connexion à /run/absent.sock impossible, errno 2 (No such "
         "file or directory)\n",
         125},
    };
    expectClientRuns(daemon_, client_, cases);
    TempDir dir;
    const std::optional<std::string> unsignedClient = installClient(std::nullopt, dir);
    ASSERT_TRUE(unsignedClient);
    expectClientRuns(
        daemon_, *unsignedClient,
        {{"refused caller", {"exec", "--", "/bin/true"}, "", "ERROR unauthorized\n", 125}});
}

TEST_F(ClientTool, RefusesATimeoutThatIsNotAWholeNumber) {
    for (const char* timeout :
         {"1.9", "1e3", "", " 5", "5s", "0x10", "+5", "99999999999999999999"}) {
        const ClientResult result =
            runClient(daemon_, client_, {"exec", "--timeout", timeout, "--", "/bin/true"});
        EXPECT_EQ(result.exitStatus, 125) << timeout;
        EXPECT_EQ(result.err,
                  "quillfen-helper-client : durée invalide : " + std::string(timeout) + "\n")
            << timeout;
    }
    // Nothing reached the daemon: it ran nothing.
    EXPECT_EQ(currentLog(daemon_).find("exec "), std::string::npos) << currentLog(daemon_);
    // A negative whole number is the daemon's to clamp.
    EXPECT_EQ(
        runClient(daemon_, client_, {"exec", "--timeout", "-5", "--", "/bin/true"}).exitStatus, 0);
}

// The options end at the first word that is not one: what follows is the request's.
TEST_F(ClientTool, TakesItsOptionsBeforeTheRequestWordOnly) {
    const ClientResult help = runClient(daemon_, client_, {"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_TRUE(help.out.starts_with("utilisation : quillfen-helper-client")) << help.out;
    EXPECT_NE(help.out.find("124"), std::string::npos);
    EXPECT_EQ(help.err, "");
    const std::string& usage = help.out;
    const std::string version = "quillfen-helper-client (QuillfenHelper) 1\n";
    const std::string error = "quillfen-helper-client : ";
    expectClientRuns(
        daemon_, client_,
        {
            {"short help", {"-h"}, usage, "", 0},
            {"help after --socket", {"--socket", "/run/absent.sock", "--help"}, usage, "", 0},
            {"version", {"--version"}, version, "", 0},
            {"short version", {"-V"}, version, "", 0},
            {"unknown option", {"--bogus"}, "", error + "option inconnue : --bogus\n" + usage, 2},
            {"unknown short option",
             {"-x", "PING"},
             "",
             error + "option inconnue : -x\n" + usage,
             2},
            {"--socket without its path",
             {"--socket"},
             "",
             error + "argument manquant pour --socket\n" + usage,
             2},
            {"no request", {}, "", usage, 2},
            {"a word after the line", {"PING", "--help"}, "", usage, 2},
            {"a word after --relay", {"--relay", "PING"}, "", usage, 2},
            {"a line that begins with -, after --", {"--", "-h"}, "ERROR unknown request\n", "", 0},
            {"options after exec are the tool's",
             {"exec", "--", "/bin/echo", "--help", "-V", "--bogus"},
             "--help -V --bogus\n",
             "",
             0},
        });
}

// The relay's status, against a socket that answers as a test chooses and then closes.
TEST_F(ClientTool, RelayFailsWhenTheConnectionClosesWithoutAReply) {
    struct Case {
        const char* name;
        std::string reply;
        int exitStatus;
    };
    const Case cases[] = {
        {"a reply line", "PONG uid=0\n", 0},
        {"closed without a byte", "", 1},
        {"closed within the line", "PONG", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        const std::string path = dir.file("helper.sock");
        UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)),
                  0);
        ASSERT_EQ(::listen(listener.get(), 1), 0);
        std::string received;
        std::thread server([&] {
            UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            // The relay half-closes once its input ends: the whole request is in.
            received = readToEof(connection.get(), Seconds(10)).value_or("<no end>");
            writeAll(connection.get(), c.reply);
        });
        const ClientResult result =
            runClient(daemon_, client_, {"--socket", path, "--relay"}, "PING\n");
        server.join();
        EXPECT_EQ(received, "PING\n");
        EXPECT_EQ(result.out, c.reply);
        EXPECT_EQ(result.exitStatus, c.exitStatus) << result.err;
    }
}

// While its tool runs, the client still holds the connection, and holds it close-on-exec.
TEST_F(ClientTool, HoldsItsCloseOnExecConnectionUntilTheReply) {
    Client client = startClient(daemon_, client_, {"exec", "--", "/bin/sleep", "2"});
    ASSERT_GT(client.pid, 0);
    ASSERT_TRUE(waitUntilConnected(client.pid));
    int sockets = 0;
    const std::string fdDir = "/proc/" + std::to_string(client.pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fdDir)) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!target.starts_with("socket:")) {
            continue;
        }
        ++sockets;
        const std::optional<std::string> info = readFile(
            "/proc/" + std::to_string(client.pid) + "/fdinfo/" + entry.path().filename().string());
        ASSERT_TRUE(info);
        const std::size_t at = info->find("flags:\t");
        ASSERT_NE(at, std::string::npos);
        const unsigned long flags = std::stoul(info->substr(at + 7), nullptr, 8);
        EXPECT_NE(flags & O_CLOEXEC, 0u) << *info;
    }
    EXPECT_EQ(sockets, 1);
    const ClientResult result = finishClient(client);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
}

}  // namespace
}  // namespace quillfen
