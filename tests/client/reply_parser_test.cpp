// The reply parser on a table of replies the daemon writes and of replies it never would.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/constants.h"
#include "client/replies.h"

namespace quillfen::client {
namespace {

using namespace std::string_literals;

const std::string kTimeoutNote = "[QuillfenHelper] délai de 5 s dépassé : commande arrêtée";
const std::string kSignalNote = "[QuillfenHelper] commande interrompue par le signal 15";

std::string execObject(const std::string& status, const std::string& out, const std::string& err) {
    return "{\"status\":" + status + ",\"stdout\":\"" + out + "\",\"stderr\":\"" + err + "\"}";
}

TEST(ReplyLine, TakesExactlyOneLineOfAllowedLength) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> line;  // nothing: refused
        FailureKind kind = FailureKind::protocol;
    };
    const std::string longest(kMaxResponseLength, 'a');
    const Case cases[] = {
        {"one line", "PONG uid=0\n", "PONG uid=0"},
        {"empty line", "\n", ""},
        {"carriage return kept", "OK\r\n", "OK\r"},
        {"NUL inside stays for the reply parser", "O\0K\n"s, "O\0K"s},
        {"longest line", longest + "\n", longest},
        {"closed without a reply", "", std::nullopt, FailureKind::transport},
        {"no line feed", "PONG uid=0", std::nullopt},
        {"two lines", "PONG uid=0\nPONG uid=0\n", std::nullopt},
        {"bytes after the line feed", "OK\nx", std::nullopt},
        {"an empty second line", "OK\n\n", std::nullopt},
        {"one byte over the longest", longest + "a\n", std::nullopt},
        {"over the longest without a line feed", longest + "aa", std::nullopt},
        {"invalid UTF-8", "OK \xff\n", std::nullopt},
        {"a surrogate encoded", "OK \xed\xa0\x80\n", std::nullopt},
    };
    for (const Case& c : cases) {
        const Result<std::string> result = takeReplyLine(c.bytes);
        ASSERT_EQ(result.value.has_value(), c.line.has_value()) << c.name;
        if (c.line) {
            EXPECT_TRUE(*result.value == *c.line) << c.name;
        } else {
            EXPECT_EQ(result.failure.kind, c.kind) << c.name << ": " << result.failure.text;
        }
    }
    EXPECT_EQ(takeReplyLine("").failure.error, ECONNRESET);
}

TEST(PlainReplies, ReadOnlyTheirOwnShapeAndTheFixedRefusals) {
    struct Case {
        std::string line;
        std::optional<std::uint32_t> uid;
        FailureKind kind = FailureKind::protocol;
    };
    const Case pings[] = {
        {"PONG uid=0", 0u},
        {"PONG uid=4294967295", 4294967295u},
        {"PONG uid=4294967296", std::nullopt},
        {"PONG uid=", std::nullopt},
        {"PONG uid=-1", std::nullopt},
        {"PONG uid=+1", std::nullopt},
        {"PONG uid=01", std::nullopt},
        {"PONG uid=0 ", std::nullopt},
        {"PONG uid=0\r", std::nullopt},
        {"pong uid=0", std::nullopt},
        {"OK 1", std::nullopt},
        {"ERROR unauthorized", std::nullopt, FailureKind::unauthorized},
        {"ERROR invalid request", std::nullopt, FailureKind::invalidRequest},
        {"ERROR unknown request", std::nullopt, FailureKind::unknownRequest},
        {"ERROR unauthorized ", std::nullopt},
    };
    for (const Case& c : pings) {
        const Result<Pong> result = parsePingReply(c.line);
        ASSERT_EQ(result.value.has_value(), c.uid.has_value()) << c.line;
        if (c.uid) {
            EXPECT_EQ(result.value->uid, *c.uid) << c.line;
        } else {
            EXPECT_EQ(result.failure.kind, c.kind) << c.line;
        }
    }

    EXPECT_EQ(parseVersionReply("OK 1").value, "1");
    EXPECT_EQ(parseVersionReply("OK 2.0 beta").value, "2.0 beta");
    for (const char* line : {"OK", "OK ", "OK1", "PONG uid=0"}) {
        EXPECT_EQ(parseVersionReply(line).failure.kind, FailureKind::protocol) << line;
    }
    EXPECT_EQ(parseVersionReply("ERROR unauthorized").failure.kind, FailureKind::unauthorized);

    EXPECT_TRUE(parseRestartReply("OK"));
    for (const char* line : {"OK 1", "OK ", "ok", ""}) {
        EXPECT_EQ(parseRestartReply(line).failure.kind, FailureKind::protocol) << line;
    }
    EXPECT_EQ(parseRestartReply("ERROR unauthorized").failure.kind, FailureKind::unauthorized);
}

TEST(ExecReply, ReadsEveryEndingAndSplitsTheDaemonsNoteOff) {
    struct Case {
        const char* name;
        std::string line;
        Ending ending;
        int number;  // exit status, signal or time-out
        std::string out;
        std::string err;
        std::string note;
    };
    const Case cases[] = {
        {"exit 0, empty streams", execObject("0", "", ""), Ending::exited, 0, "", "", ""},
        {"exit 255", execObject("255", "", ""), Ending::exited, 255, "", "", ""},
        {"members in another order", R"({"stderr":"e","stdout":"o","status":3})", Ending::exited, 3,
         "o", "e", ""},
        {"escapes and characters beyond ASCII",
         execObject("0", R"(a\nb\t\"\\\/\u0000\ufffd)", "é€😀"), Ending::exited, 0,
         "a\nb\t\"\\/\0\xef\xbf\xbd"s, "é€😀", ""},
        {"whitespace between tokens", R"( { "status" : 1 , "stdout" : "" , "stderr" : "" } )",
         Ending::exited, 1, "", "", ""},
        {"a note in the stderr of a tool that exited is the tool's",
         execObject("0", "", R"(x\n)" + kTimeoutNote), Ending::exited, 0, "", "x\n" + kTimeoutNote,
         ""},
        {"time-out", execObject("-1", "o", R"(e\n)" + kTimeoutNote), Ending::timedOut, 5, "o", "e",
         kTimeoutNote},
        {"time-out of a silent tool", execObject("-1", "", R"(\n)" + kTimeoutNote),
         Ending::timedOut, 5, "", "", kTimeoutNote},
        {"time-out of 600 s",
         execObject("-1", "", R"(\n[QuillfenHelper] délai de 600 s dépassé : commande arrêtée)"),
         Ending::timedOut, 600, "", "",
         "[QuillfenHelper] délai de 600 s dépassé : commande arrêtée"},
        {"signal", execObject("-1", "", R"(x\n)" + kSignalNote), Ending::signaled, 15, "", "x",
         kSignalNote},
        {"the tool's own note stays in front of the daemon's",
         execObject("-1", "",
                    R"(\n)" + kTimeoutNote + R"(\n)" +
                        "[QuillfenHelper] commande interrompue par le signal 9"),
         Ending::signaled, 9, "", "\n" + kTimeoutNote,
         "[QuillfenHelper] commande interrompue par le signal 9"},
    };
    for (const Case& c : cases) {
        const Result<ExecResult> result = parseExecReply(c.line);
        ASSERT_TRUE(result) << c.name << ": " << result.failure.text;
        const ExecResult& run = *result.value;
        EXPECT_EQ(run.ending, c.ending) << c.name;
        const int number = run.ending == Ending::exited     ? run.exitStatus
                           : run.ending == Ending::signaled ? run.signal
                                                            : run.timeoutSeconds;
        EXPECT_EQ(number, c.number) << c.name;
        EXPECT_EQ(run.standardOutput, c.out) << c.name;
        EXPECT_EQ(run.standardError, c.err) << c.name;
        EXPECT_EQ(run.note, c.note) << c.name;
    }
}

TEST(ExecReply, RefusesWhatTheDaemonNeverWritesAndReportsItsRefusals) {
    struct Case {
        const char* name;
        std::string line;
        FailureKind kind;
        std::string text;  // checked when not empty
    };
    const std::string ok = execObject("0", "", "");
    const Case cases[] = {
        {"unauthorized", "ERROR unauthorized", FailureKind::unauthorized, ""},
        {"invalid request", "ERROR invalid request", FailureKind::invalidRequest, ""},
        {"unknown request", "ERROR unknown request", FailureKind::unknownRequest, ""},
        {"invalid JSON", execObject("-1", "", "requête JSON invalide"), FailureKind::rejected,
         "requête JSON invalide"},
        {"path", execObject("-1", "", R"(\"path\" absent ou non absolu)"), FailureKind::rejected,
         "\"path\" absent ou non absolu"},
        {"capture files", execObject("-1", "", "fichiers temporaires impossibles à créer"),
         FailureKind::rejected, "fichiers temporaires impossibles à créer"},
        {"missing executable", execObject("-1", "", "exécutable introuvable : /x"),
         FailureKind::notRunnable, "exécutable introuvable : /x"},
        {"spawn failure", execObject("-1", "", "lancement impossible : Exec format error"),
         FailureKind::notRunnable, "lancement impossible : Exec format error"},
        {"a note out of range is no note",
         execObject("-1", "", R"(\n[QuillfenHelper] délai de 0 s dépassé : commande arrêtée)"),
         FailureKind::rejected, ""},
        {"signal 0 is no note",
         execObject("-1", "", R"(\n[QuillfenHelper] commande interrompue par le signal 0)"),
         FailureKind::rejected, ""},
        {"no status", R"({"stdout":"","stderr":""})", FailureKind::protocol, ""},
        {"no stdout", R"({"status":0,"stderr":""})", FailureKind::protocol, ""},
        {"no stderr", R"({"status":0,"stdout":""})", FailureKind::protocol, ""},
        {"empty object", "{}", FailureKind::protocol, ""},
        {"a fourth member", R"({"status":0,"stdout":"","stderr":"","x":1})", FailureKind::protocol,
         ""},
        {"a member twice", R"({"status":0,"status":1,"stdout":"","stderr":""})",
         FailureKind::protocol, ""},
        {"status with a fraction", execObject("0.0", "", ""), FailureKind::protocol, ""},
        {"status with an exponent", execObject("1e2", "", ""), FailureKind::protocol, ""},
        {"status as text", execObject("\"0\"", "", ""), FailureKind::protocol, ""},
        {"status true", execObject("true", "", ""), FailureKind::protocol, ""},
        {"status null", execObject("null", "", ""), FailureKind::protocol, ""},
        {"status 256", execObject("256", "", ""), FailureKind::protocol, ""},
        {"status -2", execObject("-2", "", ""), FailureKind::protocol, ""},
        {"status past 64 bits", execObject("18446744073709551616", "", ""), FailureKind::protocol,
         ""},
        {"status 2^64-1", execObject("18446744073709551615", "", ""), FailureKind::protocol, ""},
        {"stdout a number", R"({"status":0,"stdout":1,"stderr":""})", FailureKind::protocol, ""},
        {"stderr an array", R"({"status":0,"stdout":"","stderr":[]})", FailureKind::protocol, ""},
        {"text after the object", ok + "x", FailureKind::protocol, ""},
        {"a NUL byte and more after the object", ok + "\0garbage}}}"s, FailureKind::protocol, ""},
        {"two objects", ok + ok, FailureKind::protocol, ""},
        {"cut short", ok.substr(0, ok.size() - 1), FailureKind::protocol, ""},
        {"a raw control character in a string", execObject("0", "a\tb", ""), FailureKind::protocol,
         ""},
        {"an array", "[]", FailureKind::protocol, ""},
        {"a number", "0", FailureKind::protocol, ""},
        {"empty", "", FailureKind::protocol, ""},
        {"a plain reply", "OK", FailureKind::protocol, ""},
    };
    for (const Case& c : cases) {
        const Result<ExecResult> result = parseExecReply(c.line);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.failure.kind, c.kind) << c.name << ": " << result.failure.text;
        if (!c.text.empty()) {
            EXPECT_EQ(result.failure.text, c.text) << c.name;
            EXPECT_EQ(describe(result.failure), c.text) << c.name;
        }
    }
}

// A program acts on the four fixed rejections by their kind; any other text, even one that
// is nearly theirs, is none, and keeps its failure kind and text.
TEST(ExecReply, NamesEachFixedRejectionAndNoOtherText) {
    struct Case {
        const char* name;
        std::string stderrJson;  // as the daemon escapes it in the reply
        FailureKind kind;
        RejectionKind rejection;
    };
    const Case cases[] = {
        {"invalid JSON", "requête JSON invalide", FailureKind::rejected,
         RejectionKind::invalidJson},
        {"path missing or not absolute", R"(\"path\" absent ou non absolu)", FailureKind::rejected,
         RejectionKind::badPath},
        {"executable not found", "exécutable introuvable : /no such/café", FailureKind::notRunnable,
         RejectionKind::executableNotFound},
        {"args not strings", R"(\"args\" doit être un tableau de chaînes)", FailureKind::rejected,
         RejectionKind::badArgs},
        {"another rejection", "fichiers temporaires impossibles à créer", FailureKind::rejected,
         RejectionKind::none},
        {"a spawn failure", "lancement impossible : Exec format error", FailureKind::notRunnable,
         RejectionKind::none},
        {"a fixed text with more after it", "requête JSON invalide : ligne 1",
         FailureKind::rejected, RejectionKind::none},
        {"a fixed text in another case", R"(\"Path\" absent ou non absolu)", FailureKind::rejected,
         RejectionKind::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<ExecResult> result = parseExecReply(execObject("-1", "", c.stderrJson));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.failure.kind, c.kind) << result.failure.text;
        EXPECT_EQ(result.failure.rejection, c.rejection) << result.failure.text;
    }
    // Failures that are no rejection at all.
    for (const char* line : {"ERROR unauthorized", "ERROR invalid request", "[]"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(parseExecReply(line).failure.rejection, RejectionKind::none);
    }
}

TEST(Describe, GivesTheFixedRepliesAndTheirTextsAsTheyAre) {
    EXPECT_EQ(describe(makeFailure(FailureKind::unauthorized)), "ERROR unauthorized");
    EXPECT_EQ(describe(makeFailure(FailureKind::invalidRequest)), "ERROR invalid request");
    EXPECT_EQ(describe(makeFailure(FailureKind::unknownRequest)), "ERROR unknown request");
    EXPECT_EQ(describe(parseExecReply("[]").failure),
              "réponse non conforme du démon : réponse JSON invalide");
}

}  // namespace
}  // namespace quillfen::client
