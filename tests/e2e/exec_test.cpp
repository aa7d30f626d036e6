// Exec requests through a signed client against the real daemon, which has a private
// /tmp: how tools end, time-outs, the output cap, escaping, rejections, the log lines,
// capture files that cannot be made, and the client's exec mode.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/constants.h"
#include "support/client_process.h"
#include "support/daemon_process.h"
#include "support/fault_support.h"
#include "support/signed_client.h"
#include "support/test_files.h"

namespace quillfen {
namespace {

using namespace testing;
using namespace std::string_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kBin = QUILLFEN_BIN_DIR;
const std::string kLogPrefix = "QuillfenHelper: ";
const std::string kTimeoutNote = "\n[QuillfenHelper] délai de 1 s dépassé : commande arrêtée";
const std::string kSignalNote = "\n[QuillfenHelper] commande interrompue par le signal ";

// What the daemon sent for one request, and what it logged meanwhile.
struct Reply {
    std::string bytes;  // everything up to the close, line feed included
    json object;        // the line parsed; discarded when it is not JSON
    std::string log;    // log text written while the request was served
    double seconds = 0;
};

json execResponse(int status, const std::string& out, const std::string& err) {
    return json{{"status", status}, {"stdout", out}, {"stderr", err}};
}

// A failure message that names the first difference instead of printing megabytes.
std::string firstDifference(const std::string& actual, const std::string& expected) {
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) {
        ++at;
    }
    return "sizes " + std::to_string(actual.size()) + " and " + std::to_string(expected.size()) +
           ", first difference at byte " + std::to_string(at);
}

std::optional<long> residentPeakKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmHWM:")) {
            return std::stol(line.substr(6));
        }
    }
    return std::nullopt;
}

// A daemon with a private tmpfs on /tmp, so every capture file it makes is its own to count.
Daemon startDaemonWithPrivateTmp() {
    FaultOptions options;
    options.tmpOptions = "mode=1777";
    return startFaultDaemon(options);
}

class ExecE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GT(daemon_.pid, 0);
        namespace_ = holdNamespace(daemon_);
        const std::optional<std::string> client = installSignedCopy(daemon_, kUnsignedClient);
        ASSERT_TRUE(client);
        client_ = *client;
        // Counted before any caller: what the caches come to hold is not counted (it comes
        // and goes with what the daemon remembers), and a served caller's connection may
        // still be open for a moment after its reply.
        descriptorsAtStart_ = countDescriptors(daemon_.pid);
        ASSERT_EQ(runClient(daemon_, client_, {"PING"}).out, "PONG uid=0\n");
        ready_ = true;
    }

    void TearDown() override {
        if (!ready_) {
            return;
        }
        // A run must leave no capture file behind and no descriptor open, and the daemon
        // must still answer.
        EXPECT_EQ(leftoverCaptureFiles(daemon_), std::vector<std::string>{});
        // The last connection may still be closing when its client has read the reply.
        const auto deadline = Clock::now() + Seconds(2);
        while (countDescriptors(daemon_.pid) != descriptorsAtStart_ && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(countDescriptors(daemon_.pid), descriptorsAtStart_);
        EXPECT_EQ(runClient(daemon_, client_, {"PING"}).out, "PONG uid=0\n");
    }

    // Writes a file into the daemon's /tmp; its path as the daemon sees it.
    std::string placeFile(const std::string& name, const std::string& content, mode_t mode) {
        const std::string inside = "/tmp/" + name;
        const std::string outside = "/proc/" + std::to_string(daemon_.pid) + "/root" + inside;
        EXPECT_TRUE(writeFile(outside, content)) << outside;
        EXPECT_EQ(::chmod(outside.c_str(), mode), 0) << outside;
        return inside;
    }

    // A bind remount changes the daemon's /tmp mount alone, not the tmpfs behind it.
    bool setTmpReadOnly(bool readOnly) {
        const unsigned long flags =
            MS_REMOUNT | MS_BIND | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
        return runInNamespace(namespace_, [flags] {
                   return ::mount(nullptr, "/tmp", nullptr, flags, nullptr) == 0 ? 0 : 1;
               }) == 0;
    }

    // Sends the line through the client's relay, which hands back every byte the daemon
    // wrote until it closed the connection.
    Reply ask(const std::string& line) {
        const std::size_t logBefore = currentLog(daemon_).size();
        const auto start = Clock::now();
        Reply reply;
        reply.bytes = runClient(daemon_, client_, {"--relay"}, line + "\n").out;
        reply.seconds = Seconds(Clock::now() - start).count();
        // The daemon logs a run before it answers, so the line is already in the pipe.
        reply.log = currentLog(daemon_).substr(logBefore);
        EXPECT_TRUE(!reply.bytes.empty() && reply.bytes.back() == '\n')
            << "reply not ended by a line feed: " << reply.bytes.substr(0, 200);
        if (!reply.bytes.empty()) {
            reply.object = json::parse(reply.bytes.substr(0, reply.bytes.size() - 1), nullptr,
                                       /*allow_exceptions=*/false);
        }
        return reply;
    }

    Reply askExec(const std::string& path, const std::vector<std::string>& args) {
        return ask(json{{"path", path}, {"args", args}}.dump());
    }

    Daemon daemon_ = startDaemonWithPrivateTmp();
    DaemonNamespace namespace_;
    std::string client_;
    int descriptorsAtStart_ = -1;
    bool ready_ = false;
};

std::vector<std::string> shell(const std::string& script) {
    return {"-c", script};
}

std::string runLogLine(const std::string& command, int status) {
    return kLogPrefix + "exec " + command + " → " + std::to_string(status) + "\n";
}

TEST_F(ExecE2e, ReportsEachWayAToolEndsAndLogsTheRun) {
    const std::string argvDump = kBin + "/test-argv-dump";
    const std::string exitMinusOne = kBin + "/test-exit-minus-one";
    const std::string fdProbe = kBin + "/test-fd-probe";
    const std::string junk = placeFile("junk", "no program, just words\n", 0755);
    // The reply's status is the one the log line ends with; `logged` is the command as the
    // log line writes it.
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
        std::string logged;
    };
    const Case cases[] = {
        {"exit code 3 with both streams", "/bin/sh", shell("printf out; printf err >&2; exit 3"), 3,
         "out", "err", "/bin/sh -c printf out; printf err >&2; exit 3"},
        {"exit(-1) keeps the low 8 bits", exitMinusOne, {}, 255, "", "", exitMinusOne},
        {"only PATH in the environment",
         "/usr/bin/env",
         {},
         0,
         "PATH=/usr/bin:/bin:/usr/sbin:/sbin\n",
         "",
         "/usr/bin/env"},
        {"stdin is /dev/null at end of file", "/bin/sh", shell("wc -c; readlink /proc/$$/fd/0"), 0,
         "0\n/dev/null\n", "", "/bin/sh -c wc -c; readlink /proc/$$/fd/0"},
        // The daemon holds its listening socket, the client's connection and the system files
        // its checks found meanwhile.
        {"only descriptors 0 to 2", fdProbe, {}, 0, "", "", fdProbe},
        {"argv[0] is the full path", argvDump, {}, 0, argvDump + "\n", "", argvDump},
        // The log line writes the arguments as the tool got them, but for control characters
        // and backslashes: the empty one shows as two spaces, the NUL cuts its argument.
        {"empty, spaced, NUL-cut and non-ASCII arguments",
         argvDump,
         {"", "a b", "cut\0here"s, "café"},
         0,
         argvDump + "\n\na b\ncut\ncafé\n",
         "",
         argvDump + "  a b cut café"},
        {"file in no executable format",
         junk,
         {},
         -1,
         "",
         "lancement impossible : Exec format error",
         junk},
        // access(X_OK) lets a directory through; the spawn is what refuses it.
        {"directory", "/tmp", {}, -1, "", "lancement impossible : Permission denied", "/tmp"},
    };
    for (const Case& c : cases) {
        const Reply reply = askExec(c.path, c.args);
        EXPECT_EQ(reply.object, execResponse(c.status, c.out, c.err))
            << c.name << ": " << reply.bytes;
        EXPECT_EQ(reply.log, runLogLine(c.logged, c.status)) << c.name;
    }
}

TEST_F(ExecE2e, ToolTerminatedFromOutsideReportsTheSignal) {
    const std::string request =
        json{{"path", "/bin/sh"}, {"args", shell("printf avant; exec sleep 30")}}.dump();
    const std::size_t logBefore = currentLog(daemon_).size();
    Client client = startClient(daemon_, client_, {request});
    // Once the shell has become sleep, it has written its output.
    std::optional<pid_t> tool;
    const auto deadline = Clock::now() + Seconds(10);
    while (!tool && Clock::now() < deadline) {
        for (pid_t child : childrenOf(daemon_.pid)) {
            if (readFile("/proc/" + std::to_string(child) + "/comm") == "sleep\n") {
                tool = child;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(tool) << "the tool never started";
    ASSERT_EQ(::kill(*tool, SIGTERM), 0);

    const ClientResult result = finishClient(client);
    EXPECT_EQ(json::parse(result.out, nullptr, false),
              execResponse(-1, "avant", kSignalNote + "15"))
        << result.out;
    EXPECT_EQ(currentLog(daemon_).substr(logBefore),
              runLogLine("/bin/sh -c printf avant; exec sleep 30", -1));
}

TEST_F(ExecE2e, TimeoutKillsTheToolAtItsClampedDeadline) {
    struct Case {
        const char* name;
        json timeout;
        std::vector<std::string> command;
        json response;
        double minSeconds;
    };
    // 30 s tools: only the kill can end them within the bound.
    const Case cases[] = {
        {"1 s, output before the kill kept",
         1,
         {"/bin/sh", "-c", "printf avant; exec sleep 30"},
         execResponse(-1, "avant", kTimeoutNote),
         1.0},
        {"0 runs with 1", 0, {"/bin/sleep", "30"}, execResponse(-1, "", kTimeoutNote), 1.0},
        {"negative runs with 1", -7, {"/bin/sleep", "30"}, execResponse(-1, "", kTimeoutNote), 1.0},
        // A string holding digits is no time-out: the default of 60 s lets this one finish.
        {"string means the default", "1", {"/bin/sleep", "2"}, execResponse(0, "", ""), 2.0},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> args(c.command.begin() + 1, c.command.end());
        const Reply reply =
            ask(json{{"path", c.command[0]}, {"args", args}, {"timeout", c.timeout}}.dump());
        EXPECT_EQ(reply.object, c.response) << c.name << ": " << reply.bytes;
        EXPECT_GE(reply.seconds, c.minSeconds) << c.name;
        EXPECT_LT(reply.seconds, 10.0) << c.name;
        std::string command = c.command[0];
        for (const std::string& arg : args) {
            command += " " + arg;
        }
        EXPECT_EQ(reply.log, runLogLine(command, c.response["status"].get<int>())) << c.name;
        EXPECT_TRUE(childrenOf(daemon_.pid).empty()) << c.name << ": tool left running";
    }
    // Numbers that are not zero though their double is: no whole number, so the default.
    for (const char* text : {"1e-400", "-1e-400"}) {
        const Reply reply =
            ask(std::string(R"({"path":"/bin/sleep","args":["2"],"timeout":)") + text + "}");
        EXPECT_EQ(reply.object, execResponse(0, "", "")) << text << ": " << reply.bytes;
        EXPECT_GE(reply.seconds, 2.0) << text;
    }
}

TEST_F(ExecE2e, OutputIsCappedPerStreamAndDecodedLossily) {
    const std::size_t cap = kMaxOutputBytes;
    // N bytes of one letter, from tools that the tool's PATH finds.
    auto letters = [](std::size_t n, char letter) {
        return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' " + letter;
    };
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string script;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"exactly the cap kept whole", letters(cap, 'a') + "; " + letters(cap, 'b') + " >&2",
         std::string(cap, 'a'), std::string(cap, 'b')},
        {"one byte over cut to the cap",
         letters(cap + 1, 'a') + "; " + letters(cap + 1, 'b') + " >&2", std::string(cap, 'a'),
         std::string(cap, 'b')},
        {"character cut by the cap becomes U+FFFD",
         letters(cap - 1, 'a') + R"(; printf '\303\251')", std::string(cap - 1, 'a') + replacement,
         ""},
        {"character ending at the cap kept", letters(cap - 2, 'a') + R"(; printf '\303\251')",
         std::string(cap - 2, 'a') + "é", ""},
        {"invalid byte anywhere becomes U+FFFD", R"(printf 'a\377b'; printf '\300' >&2)",
         "a" + replacement + "b", replacement},
    };
    for (const Case& c : cases) {
        const Reply reply = askExec("/bin/sh", shell(c.script));
        ASSERT_TRUE(reply.object.is_object()) << c.name << ": " << reply.bytes.substr(0, 200);
        EXPECT_EQ(reply.object["status"], 0) << c.name;
        const std::string out = reply.object.value("stdout", "");
        const std::string err = reply.object.value("stderr", "");
        EXPECT_TRUE(out == c.out) << c.name << ": stdout " << firstDifference(out, c.out);
        EXPECT_TRUE(err == c.err) << c.name << ": stderr " << firstDifference(err, c.err);
    }
}

TEST_F(ExecE2e, ControlCharactersQuotesAndBackslashesStayOnOneLine) {
    const std::string printed = "a\nb\rc\td\0e\"f\\g\x01h\x1f"s + "i";
    const Reply reply = askExec(
        "/bin/sh", shell(R"(p='a\nb\rc\td\000e"f\\g\001h\037i'; printf "$p"; printf "$p" >&2)"));
    EXPECT_EQ(reply.object, execResponse(0, printed, printed)) << reply.bytes;
    // One line: the only byte below U+0020 is the line feed that ends it.
    for (std::size_t i = 0; i + 1 < reply.bytes.size(); ++i) {
        EXPECT_GE(static_cast<unsigned char>(reply.bytes[i]), 0x20)
            << "raw control byte at " << i << ": " << reply.bytes;
    }
}

TEST_F(ExecE2e, RejectsInOrderWithoutRunningOrLogging) {
    const std::string plain = placeFile("plain", "#!/bin/sh\n", 0644);
    const std::string invalidJson = "requête JSON invalide";
    const std::string badPath = "\"path\" absent ou non absolu";
    const std::string badArgs = "\"args\" doit être un tableau de chaînes";
    struct Case {
        std::string request;
        std::string message;
    };
    const Case cases[] = {
        {R"({)", invalidJson},
        {R"({"path":"/bin/true"} x)", invalidJson},
        {R"({"path":"/bin/true"}{})", invalidJson},
        {R"({"path":"/bin/true",})", invalidJson},
        {R"({'path':'/bin/true'})", invalidJson},
        {R"({"path":"/bin/true" /* note */})", invalidJson},
        {R"({}")", invalidJson},
        {R"({})", badPath},
        {R"({"args":["x"]})", badPath},
        {R"({"path":"bin/true"})", badPath},
        {R"({"path":""})", badPath},
        {R"({"path":1})", badPath},
        {R"({"path":null})", badPath},
        {R"({"path":["/bin/true"]})", badPath},
        {R"({"Path":"/bin/true"})", badPath},
        {R"({"path":"true","args":5})", badPath},
        {R"({"path":"/nonexistent"})", "exécutable introuvable : /nonexistent"},
        {R"({"path":"/no such/caf\u00e9"})", "exécutable introuvable : /no such/café"},
        {R"({"path":")" + plain + R"("})", "exécutable introuvable : " + plain},
        {R"({"path":"/nonexistent","args":5})", "exécutable introuvable : /nonexistent"},
        {R"({"path":"/bin/sh","args":"-c"})", badArgs},
        {R"({"path":"/bin/sh","args":null})", badArgs},
        {R"({"path":"/bin/sh","args":{"0":"-c"}})", badArgs},
        {R"({"path":"/bin/sh","args":[1]})", badArgs},
        {R"({"path":"/bin/sh","args":["-c",null]})", badArgs},
        {R"({"path":"/bin/sh","args":["-c",["true"]]})", badArgs},
        {R"({"path":"/bin/sh","args":5,"timeout":"x"})", badArgs},
    };
    for (const Case& c : cases) {
        const Reply reply = ask(c.request);
        EXPECT_EQ(reply.object, execResponse(-1, "", c.message)) << c.request;
        EXPECT_EQ(reply.log, "") << c.request;
    }
    EXPECT_EQ(currentLog(daemon_), kStartLine);
}

// Lines that a faithful reading of the JSON library or of the log would mishandle: a NUL
// byte that ends the parse early, numbers that no double holds, and arguments that would
// write log lines of their own.
TEST_F(ExecE2e, HostileLinesGetTheSoundAnswerAndOneLogLine) {
    const std::string invalidJson = "requête JSON invalide";
    const std::string badPath = "\"path\" absent ou non absolu";
    const std::string badArgs = "\"args\" doit être un tableau de chaînes";
    const std::string forged = "QuillfenHelper: appelant refusé (pid 1) : signature non conforme";
    struct Case {
        const char* name;
        std::string request;
        json response;
        std::string log;
    };
    const Case cases[] = {
        {"NUL after the object", R"({"path":"/bin/echo","args":["ran"]})"s + '\0' + "garbage}}}",
         execResponse(-1, "", invalidJson), ""},
        {"NUL between members", R"({"path":"/bin/echo",)"s + '\0' + R"("args":["ran"]})",
         execResponse(-1, "", invalidJson), ""},
        {"NUL right after the brace", "{"s + '\0' + R"("path":"/bin/echo"})",
         execResponse(-1, "", invalidJson), ""},
        // 60 s, not 1 s: sleep 1.5 ends on its own.
        {"timeout 1e400 leaves the default",
         R"({"path":"/bin/sleep","args":["1.5"],"timeout":1e400})", execResponse(0, "", ""),
         runLogLine("/bin/sleep 1.5", 0)},
        {"timeout -1e400 leaves the default",
         R"({"path":"/bin/sleep","args":["1.5"],"timeout":-1e400})", execResponse(0, "", ""),
         runLogLine("/bin/sleep 1.5", 0)},
        {"timeout of 400 digits leaves the default",
         R"({"path":"/bin/sleep","args":["1.5"],"timeout":)" + std::string(400, '9') + "}",
         execResponse(0, "", ""), runLogLine("/bin/sleep 1.5", 0)},
        {"huge number in another member is ignored",
         R"({"path":"/bin/echo","args":["x"],"n":[1E+999,{"m":-2.5e4000}]})",
         execResponse(0, "x\n", ""), runLogLine("/bin/echo x", 0)},
        {"huge number as the path", R"({"path":1e400})", execResponse(-1, "", badPath), ""},
        {"huge number among the arguments", R"({"path":"/bin/echo","args":["a",1e400]})",
         execResponse(-1, "", badArgs), ""},
        {"huge number run on into more number", R"({"path":"/bin/echo","timeout":1e400e5})",
         execResponse(-1, "", invalidJson), ""},
        {"huge number run on from another", R"({"path":"/bin/echo","timeout":1-1e400})",
         execResponse(-1, "", invalidJson), ""},
        {"huge number after the object", R"({"path":"/bin/echo"} 1e400)",
         execResponse(-1, "", invalidJson), ""},
        {"line feed in an argument forges no line",
         json{{"path", "/bin/echo"}, {"args", {"a\n" + forged}}}.dump(),
         execResponse(0, "a\n" + forged + "\n", ""), runLogLine("/bin/echo a\\x0A" + forged, 0)},
        // A typed \x0A reads as the escape of a line feed unless the backslash is escaped too.
        {"every control character and the backslash escaped, the rest as it is",
         json{{"path", "/bin/echo"}, {"args", {"\r\t\x1b[2K\x7f", "é\\x0A→"}}}.dump(),
         execResponse(0, "\r\t\x1b[2K\x7f é\\x0A→\n", ""),
         runLogLine("/bin/echo \\x0D\\x09\\x1B[2K\\x7F é\\x5Cx0A→", 0)},
        {"path logged as spawned, cut at its NUL",
         json{{"path", "/bin/echo\0\n"s + forged}, {"args", {"x"}}}.dump(),
         execResponse(0, "x\n", ""), runLogLine("/bin/echo x", 0)},
    };
    for (const Case& c : cases) {
        const Reply reply = ask(c.request);
        EXPECT_EQ(reply.object, c.response) << c.name << ": " << reply.bytes;
        EXPECT_EQ(reply.log, c.log) << c.name;
    }
}

TEST_F(ExecE2e, CaptureFilesThatCannotBeMadeAreReportedAndServingGoesOn) {
    ASSERT_TRUE(setTmpReadOnly(true));
    const Reply failed = askExec("/bin/sh", shell("printf ran"));
    EXPECT_EQ(failed.object, execResponse(-1, "", "fichiers temporaires impossibles à créer"))
        << failed.bytes;
    EXPECT_EQ(failed.log, runLogLine("/bin/sh -c printf ran", -1));

    ASSERT_TRUE(setTmpReadOnly(false));
    const Reply ran = askExec("/bin/sh", shell("printf ran"));
    EXPECT_EQ(ran.object, execResponse(0, "ran", "")) << ran.bytes;
}

TEST_F(ExecE2e, MemoryStaysBoundedWhenAToolFloodsBothStreams) {
    constexpr std::size_t kFlood = 100 * 1024 * 1024;
    const std::optional<long> before = residentPeakKiB(daemon_.pid);
    const std::string n = std::to_string(kFlood);
    const Reply reply =
        askExec("/bin/sh", shell("head -c " + n + " /dev/zero | tr '\\0' a; head -c " + n +
                                 " /dev/zero | tr '\\0' b >&2"));
    ASSERT_TRUE(reply.object.is_object()) << reply.bytes.substr(0, 200);
    EXPECT_EQ(reply.object["status"], 0);
    EXPECT_TRUE(reply.object["stdout"] == std::string(kMaxOutputBytes, 'a'));
    EXPECT_TRUE(reply.object["stderr"] == std::string(kMaxOutputBytes, 'b'));

    const std::optional<long> peak = residentPeakKiB(daemon_.pid);
    ASSERT_TRUE(before && peak);
    RecordProperty("daemon_vmhwm_kib_before", static_cast<int>(*before));
    RecordProperty("daemon_vmhwm_kib_after", static_cast<int>(*peak));
    std::cout << "daemon VmHWM: " << *before << " KiB at start, " << *peak
              << " KiB after the flood\n";
    // The captures stay in the files; the daemon holds at most the cap of each, a few
    // copies of it while encoding, and the reply.
    EXPECT_LT(*peak, 64L * 1024);
}

TEST_F(ExecE2e, ClientExecModeHandsOnStatusStreamsAndNotes) {
    const std::string junk = placeFile("junk", "no program, just words\n", 0755);
    const std::vector<ClientCase> cases = {
        // Not 1: a real exit status of 255 stays apart from the daemon's -1.
        {"exit(-1)", {"exec", "--", kBin + "/test-exit-minus-one"}, "", "", 255},
        {"streams passed on unchanged",
         {"exec", "--", "/bin/sh", "-c", "printf 'x\\ty'; printf e >&2"},
         "x\ty",
         "e",
         0},
        {"time-out",
         {"exec", "--timeout", "1", "--", "/bin/sleep", "30"},
         "",
         kTimeoutNote + "\n",
         124},
        {"signal",
         {"exec", "--", "/bin/sh", "-c", "printf x >&2; kill -TERM $$"},
         "",
         "x" + kSignalNote + "15\n",
         128 + 15},
        {"not started",
         {"exec", "--", junk},
         "",
         "lancement impossible : Exec format error\n",
         126},
    };
    expectClientRuns(daemon_, client_, cases);
}

}  // namespace
}  // namespace quillfen
