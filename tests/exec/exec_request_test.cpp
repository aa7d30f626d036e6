// Exec requests: the rejection order, the time-out clamp, and the log line of a run.
#include "exec/exec_request.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "exec_test_support.h"

namespace quillfen {
namespace {

const std::string kInvalidJson = "requ\xC3\xAAte JSON invalide";
const std::string kBadPath = "\"path\" absent ou non absolu";
const std::string kNotFound =
    "ex\xC3\xA9"
    "cutable introuvable : ";
const std::string kBadArgs = "\"args\" doit \xC3\xAAtre un tableau de cha\xC3\xAEnes";

// "@PLAIN@" in a line stands for a file that exists but may not be executed.
class ExecRequestTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        scratch = std::make_unique<test::ScratchDir>();
        plainFile = scratch->writeFile("plain", "#!/bin/sh\n", 0644);
    }
    static void TearDownTestSuite() { scratch.reset(); }

    static std::string expand(std::string text) {
        for (std::size_t at; (at = text.find("@PLAIN@")) != std::string::npos;) {
            text.replace(at, 7, plainFile);
        }
        return text;
    }

    static std::unique_ptr<test::ScratchDir> scratch;
    static std::string plainFile;
};

std::unique_ptr<test::ScratchDir> ExecRequestTest::scratch;
std::string ExecRequestTest::plainFile;

struct RejectionCase {
    const char* name;
    std::string line;
    std::string message;
};

TEST_F(ExecRequestTest, RejectsInTheFixedOrderWithItsMessage) {
    const RejectionCase cases[] = {
        {"unclosed object", R"({"path":"/bin/true")", kInvalidJson},
        {"text after the object", R"({"path":"/bin/true"} x)", kInvalidJson},
        {"two objects", R"({}{})", kInvalidJson},
        {"block comment", R"({"path":"/bin/true" /* c */})", kInvalidJson},
        {"line comment after", R"({"path":"/bin/true"} // c)", kInvalidJson},
        {"trailing comma", R"({"path":"/bin/true",})", kInvalidJson},
        {"trailing comma in args", R"({"path":"/bin/true","args":["a",]})", kInvalidJson},
        {"single quotes", R"({'path':'/bin/true'})", kInvalidJson},
        {"unquoted name", R"({path:"/bin/true"})", kInvalidJson},
        {"raw control character in a string", "{\"path\":\"/bin/\ttrue\"}", kInvalidJson},
        {"top-level array", R"([{"path":"/bin/true"}])", kInvalidJson},
        {"top-level string", R"("/bin/true")", kInvalidJson},
        {"top-level number", "1", kInvalidJson},
        {"top-level null", "null", kInvalidJson},
        {"empty line", "", kInvalidJson},
        {"empty object", "{}", kBadPath},
        {"no path", R"({"args":[],"timeout":5})", kBadPath},
        {"relative path", R"({"path":"bin/true"})", kBadPath},
        {"empty path", R"({"path":""})", kBadPath},
        {"path as number", R"({"path":1})", kBadPath},
        {"path as null", R"({"path":null})", kBadPath},
        {"path as array", R"({"path":["/bin/true"]})", kBadPath},
        {"path with other case", R"({"Path":"/bin/true"})", kBadPath},
        {"last of two paths counts", R"({"path":"/bin/true","path":"true"})", kBadPath},
        {"bad path before bad args", R"({"path":"true","args":1})", kBadPath},
        {"missing executable", R"({"path":"/nonexistent/tool"})", kNotFound + "/nonexistent/tool"},
        {"path exactly as sent", R"({"path":"\/nonexistent\/t\u00e9l  x"})",
         kNotFound + "/nonexistent/t\xC3\xA9l  x"},
        {"not executable", R"({"path":"@PLAIN@"})", kNotFound + "@PLAIN@"},
        {"missing executable before bad args", R"({"path":"/nonexistent/tool","args":"x"})",
         kNotFound + "/nonexistent/tool"},
        {"args as string", R"({"path":"/bin/true","args":"-v"})", kBadArgs},
        {"args as null", R"({"path":"/bin/true","args":null})", kBadArgs},
        {"args as object", R"({"path":"/bin/true","args":{"a":"b"}})", kBadArgs},
        {"args as number", R"({"path":"/bin/true","args":1})", kBadArgs},
        {"args with a number", R"({"path":"/bin/true","args":["a",1]})", kBadArgs},
        {"args with null", R"({"path":"/bin/true","args":[null]})", kBadArgs},
        {"args with nested array", R"({"path":"/bin/true","args":[[]]})", kBadArgs},
        {"args with bool", R"({"path":"/bin/true","args":["a",true]})", kBadArgs},
    };
    for (const RejectionCase& c : cases) {
        std::variant<ExecRequest, ToolResult> v = validateExecRequest(expand(c.line));
        const ToolResult* rejection = std::get_if<ToolResult>(&v);
        if (rejection == nullptr) {
            ADD_FAILURE() << c.name << ": accepted";
            continue;
        }
        EXPECT_EQ(rejection->status, -1) << c.name;
        EXPECT_EQ(rejection->stdout, "") << c.name;
        EXPECT_EQ(rejection->stderr, expand(c.message)) << c.name;
    }
}

struct AcceptCase {
    const char* name;
    std::string line;
    std::string path;
    std::vector<std::string> args;
    std::int64_t timeout;
};

TEST_F(ExecRequestTest, AcceptsAndClampsTheTimeout) {
    const std::string t = R"({"path":"/bin/true","timeout":)";
    const AcceptCase cases[] = {
        {"path alone", R"({"path":"/bin/true"})", "/bin/true", {}, 60},
        {"empty args", R"({"path":"/bin/true","args":[]})", "/bin/true", {}, 60},
        {"args in order",
         R"({"args":["b","","a b","\u00e9\u0000x"],"path":"/bin/true"})",
         "/bin/true",
         {"b", "", "a b", std::string("\xC3\xA9\0x", 4)},
         60},
        {"other members ignored",
         R"({"path":"/bin/true","ARGS":"x","Timeout":5,"extra":{"deep":[1,[2]]}})",
         "/bin/true",
         {},
         60},
        {"last of two paths counts", R"({"path":"true","path":"/bin/true"})", "/bin/true", {}, 60},
        {"whitespace around tokens", " {\t\"path\" :\r\n\"/bin/true\" } ", "/bin/true", {}, 60},
        {"timeout 0", t + "0}", "/bin/true", {}, 1},
        {"timeout -5", t + "-5}", "/bin/true", {}, 1},
        {"timeout 1", t + "1}", "/bin/true", {}, 1},
        {"timeout 600", t + "600}", "/bin/true", {}, 600},
        {"timeout 601", t + "601}", "/bin/true", {}, 600},
        {"timeout 2.0", t + "2.0}", "/bin/true", {}, 2},
        {"timeout 1e2", t + "1e2}", "/bin/true", {}, 100},
        {"timeout -0.0", t + "-0.0}", "/bin/true", {}, 1},
        {"timeout 2.5", t + "2.5}", "/bin/true", {}, 60},
        {"timeout string", t + "\"5\"}", "/bin/true", {}, 60},
        {"timeout true", t + "true}", "/bin/true", {}, 60},
        {"timeout null", t + "null}", "/bin/true", {}, 60},
        {"timeout array", t + "[5]}", "/bin/true", {}, 60},
        {"timeout 1e30", t + "1e30}", "/bin/true", {}, 60},
        // Not zero, yet no double but 0 is near it: no whole number either.
        {"timeout 1e-400", t + "1e-400}", "/bin/true", {}, 60},
        {"timeout -1e-400", t + "-1e-400}", "/bin/true", {}, 60},
        {"timeout 0.5", t + "0.5}", "/bin/true", {}, 60},
        {"timeout 1e400", t + "1e400}", "/bin/true", {}, 60},
        {"timeout 0e5", t + "0e5}", "/bin/true", {}, 1},
        {"timeout 0.0", t + "0.0}", "/bin/true", {}, 1},
        {"timeout -1e30", t + "-1e30}", "/bin/true", {}, 60},
        {"timeout 9.3e18", t + "9.3e18}", "/bin/true", {}, 60},
        {"timeout int64 max", t + "9223372036854775807}", "/bin/true", {}, 600},
        {"timeout int64 min", t + "-9223372036854775808}", "/bin/true", {}, 1},
        {"timeout -2^63 as float", t + "-9.223372036854775808e18}", "/bin/true", {}, 1},
        {"timeout uint64 max", t + "18446744073709551615}", "/bin/true", {}, 60},
        {"timeout past uint64", t + "18446744073709551616}", "/bin/true", {}, 60},
        // Numbers beyond 64-bit integers are judged as the double the parser makes of them.
        {"timeout rounding to int64 min", t + "-9223372036854775809}", "/bin/true", {}, 1},
        {"timeout rounding to 2^63", t + "9223372036854775809.0}", "/bin/true", {}, 60},
    };
    for (const AcceptCase& c : cases) {
        std::variant<ExecRequest, ToolResult> v = validateExecRequest(c.line);
        const ExecRequest* request = std::get_if<ExecRequest>(&v);
        if (request == nullptr) {
            ADD_FAILURE() << c.name << ": rejected with " << std::get<ToolResult>(v).stderr;
            continue;
        }
        EXPECT_EQ(request->path, c.path) << c.name;
        EXPECT_EQ(request->args, c.args) << c.name;
        EXPECT_EQ(request->timeout, c.timeout) << c.name;
    }
}

TEST_F(ExecRequestTest, DeeplyNestedIgnoredMemberWithinTheLineLimit) {
    const std::size_t depth = 32000;
    std::string line =
        R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"path":"/bin/true"})";
    EXPECT_TRUE(std::holds_alternative<ExecRequest>(validateExecRequest(line)));
    line.pop_back();
    EXPECT_TRUE(std::holds_alternative<ToolResult>(validateExecRequest(line)));
}

TEST_F(ExecRequestTest, RejectionAnswersWithoutLogging) {
    test::StderrCapture capture;
    std::string response = processExecRequest(R"({"path":"/nonexistent/tool","args":[1]})");
    EXPECT_EQ(capture.finish(), "");
    nlohmann::json object = nlohmann::json::parse(response, nullptr, false);
    ASSERT_TRUE(object.is_object()) << response;
    EXPECT_EQ(object,
              nlohmann::json(
                  {{"status", -1}, {"stdout", ""}, {"stderr", kNotFound + "/nonexistent/tool"}}));
}

struct RunCase {
    const char* name;
    std::string line;
    std::string log;
    int status;
    std::string stdout;
};

TEST_F(ExecRequestTest, RunIsLoggedOnceAndAnswered) {
    const std::string junk = scratch->writeFile("junk", "\x01\x02 not a program\n", 0755);
    const RunCase cases[] = {
        {"no arguments", R"({"path":"/bin/true"})", "exec /bin/true \xE2\x86\x92 0", 0, ""},
        {"empty argument shows as two spaces", R"({"path":"/bin/echo","args":["a","","b"]})",
         "exec /bin/echo a  b \xE2\x86\x92 0", 0, "a  b\n"},
        {"exit status", R"({"path":"/bin/sh","args":["-c","exit 7"],"timeout":5})",
         "exec /bin/sh -c exit 7 \xE2\x86\x92 7", 7, ""},
        {"failed start logged with -1", R"({"path":")" + junk + R"("})",
         "exec " + junk + " \xE2\x86\x92 -1", -1, ""},
        // As the tool got them: cut at a NUL, like the path.
        {"path and argument cut at a NUL", R"({"path":"/bin/echo\u0000junk","args":["x\u0000y"]})",
         "exec /bin/echo x \xE2\x86\x92 0", 0, "x\n"},
        // Every escape can be told from typed text: a typed \x0A is \x5Cx0A.
        {"controls, backslash, C1 and separators",
         R"({"path":"/bin/true","args":["a\nb","\\x0A","\u0085","\u2028\u2029","\u00a0\u007f"]})",
         "exec /bin/true a\\x0Ab \\x5Cx0A \\u0085 \\u2028\\u2029 \xC2\xA0\\x7F \xE2\x86\x92 0", 0,
         ""},
    };
    for (const RunCase& c : cases) {
        test::StderrCapture capture;
        std::string response = processExecRequest(c.line);
        EXPECT_EQ(capture.finish(), "QuillfenHelper: " + c.log + "\n") << c.name;
        nlohmann::json object = nlohmann::json::parse(response, nullptr, false);
        ASSERT_TRUE(object.is_object()) << response;
        EXPECT_EQ(object["status"], c.status) << c.name;
        EXPECT_EQ(object["stdout"], c.stdout) << c.name;
    }
}

}  // namespace
}  // namespace quillfen
