// The exec response: compact JSON with three members, escaped, and its fallback.
#include "exec/exec_response.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "text/utf8.h"

namespace quillfen {
namespace {

const std::string kFallback =
    "{\"status\":-1,\"stdout\":\"\",\"stderr\":\"r\xC3\xA9ponse impossible \xC3\xA0 encoder\"}";

nlohmann::json parseStrict(const std::string& text) {
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

void expectExactlyTheThreeMembers(const nlohmann::json& object) {
    ASSERT_TRUE(object.is_object());
    EXPECT_EQ(object.size(), 3u);
    EXPECT_TRUE(object.contains("status"));
    EXPECT_TRUE(object.contains("stdout"));
    EXPECT_TRUE(object.contains("stderr"));
}

class StatusIsPlainInteger : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(StatusIsPlainInteger, WrittenInFullDecimal) {
    std::int32_t status = GetParam();
    std::string text = makeExecResponse(ToolResult{status, "", ""});
    EXPECT_NE(text.find("\"status\":" + std::to_string(status) + ","), std::string::npos) << text;
    nlohmann::json object = parseStrict(text);
    expectExactlyTheThreeMembers(object);
    EXPECT_TRUE(object["status"].is_number_integer());
    EXPECT_EQ(object["status"].get<std::int64_t>(), status);
    EXPECT_EQ(text.find_first_of(" \t\r\n"), std::string::npos) << "compact: " << text;
}

INSTANTIATE_TEST_SUITE_P(Statuses, StatusIsPlainInteger,
                         ::testing::Values(0, -1, 3, 255, std::numeric_limits<std::int32_t>::min(),
                                           std::numeric_limits<std::int32_t>::max()));

TEST(MakeExecResponse, EscapesEveryControlCharacterQuoteAndBackslash) {
    std::string text;
    for (int c = 0; c < 0x20; ++c) {
        text.push_back(static_cast<char>(c));
    }
    text += "\"\\/\x7F end";
    std::string response = makeExecResponse(ToolResult{1, text, "line\r\nnext\n"});

    for (unsigned char c : response) {
        EXPECT_GE(c, 0x20u) << "raw control character in " << response;
    }
    EXPECT_NE(response.find(R"(\u0000)"), std::string::npos);
    EXPECT_NE(response.find(R"(line\r\nnext\n)"), std::string::npos);
    EXPECT_NE(response.find(R"(\"\\)"), std::string::npos);

    nlohmann::json object = parseStrict(response);
    expectExactlyTheThreeMembers(object);
    EXPECT_EQ(object["stdout"], text);
    EXPECT_EQ(object["stderr"], "line\r\nnext\n");
}

TEST(MakeExecResponse, NonAsciiAndReplacementCharactersRoundTrip) {
    const std::string text = "caf\xC3\xA9 \xE2\x86\x92 \xEF\xBF\xBD \xF0\x9F\x98\x80";
    nlohmann::json object = parseStrict(makeExecResponse(ToolResult{0, text, text + text}));
    expectExactlyTheThreeMembers(object);
    EXPECT_EQ(object["stdout"], text);
    EXPECT_EQ(object["stderr"], text + text);
}

TEST(MakeExecResponse, RejectionHasTheOrdinaryShape) {
    nlohmann::json object =
        parseStrict(makeExecResponse(ToolResult{-1, "", "requ\xC3\xAAte JSON invalide"}));
    expectExactlyTheThreeMembers(object);
    EXPECT_EQ(object["status"], -1);
    EXPECT_EQ(object["stdout"], "");
    EXPECT_EQ(object["stderr"], "requ\xC3\xAAte JSON invalide");
}

TEST(MakeExecResponse, UnencodableTextGivesTheFallbackByteForByte) {
    ASSERT_EQ(kFallback.size(), 67u);
    EXPECT_EQ(makeExecResponse(ToolResult{0, "ok\xFF", ""}), kFallback);
    EXPECT_EQ(makeExecResponse(ToolResult{7, "", "\xC3"}), kFallback);
    EXPECT_EQ(makeExecResponse(ToolResult{7, "", "\xED\xA0\x80"}), kFallback);  // surrogate
}

// The encoder is ours; nlohmann's dump() is the reference it must match byte for byte, on
// texts built to hit every escape next to plain runs and multi-byte characters.
TEST(MakeExecResponse, MatchesTheJsonLibraryByteForByte) {
    std::vector<std::string> texts = {"",
                                      "a",
                                      "\"",
                                      "\\",
                                      std::string(1, '\0'),
                                      "\x7f",
                                      "\x1f\x1f",
                                      "tab\there\nand\r\n\b\f end",
                                      "r\xC3\xA9\xE2\x86\x92\xF0\x9F\x98\x80\"q\"",
                                      std::string(17, '\n') + "12345678"};
    std::mt19937 random(20261218);
    std::uniform_int_distribution<int> length(0, 64);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 2000; ++i) {
        std::string bytes(static_cast<std::size_t>(length(random)), '\0');
        for (char& ch : bytes) {
            // Mostly control characters, quotes and backslashes, among other bytes.
            const int b = byte(random);
            ch = static_cast<char>(b < 128 ? b % 0x24 + (b % 3 == 0 ? 0x5a : 0) : b);
        }
        texts.push_back(decodeUtf8Lossy(bytes));
    }
    for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
        const ToolResult result{static_cast<std::int32_t>(i) - 7, texts[i], texts[i + 1]};
        const nlohmann::json reference = {
            {"status", result.status}, {"stdout", result.stdout}, {"stderr", result.stderr}};
        ASSERT_EQ(makeExecResponse(result), reference.dump()) << "case " << i;
    }
}

// One byte at a time and as plain as can be, so that the encoder's whole-block paths have
// something simple to be held against.
std::string referenceEscape(const std::string& text) {
    std::string out;
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", c);
                    out += escape;
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

// Characters that hold every byte value that UTF-8 text can hold: each ASCII byte, each
// continuation byte, each lead byte.
std::vector<std::string> charactersOfEveryByte() {
    std::vector<std::string> characters;
    const auto add = [&](std::initializer_list<int> bytes) {
        characters.emplace_back();
        for (const int b : bytes) {
            characters.back().push_back(static_cast<char>(b));
        }
    };
    for (int c = 0; c < 0x80; ++c) {
        add({c});
    }
    for (int c = 0x80; c < 0xC0; ++c) {
        add({0xC2, c});
    }
    for (int lead = 0xC3; lead < 0xE0; ++lead) {
        add({lead, 0x80});
    }
    add({0xE0, 0xA0, 0x80});
    for (int lead = 0xE1; lead < 0xF0; ++lead) {
        add({lead, 0x80, 0x80});
    }
    add({0xF0, 0x90, 0x80, 0x80});
    for (int lead = 0xF1; lead < 0xF5; ++lead) {
        add({lead, 0x80, 0x80, 0x80});
    }
    return characters;
}

// Each of those characters alone in a run of plain text, at every place around the 16-byte
// blocks and the last two blocks of a text, where the encoder goes from whole blocks to
// single bytes; the text stands in both streams.
TEST(MakeExecResponse, EscapesEachByteAtEveryPlaceAroundTheBlocks) {
    const std::vector<std::string> characters = charactersOfEveryByte();
    for (const std::size_t length : {15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65}) {
        for (std::size_t at = 0; at < length; ++at) {
            for (const std::string& character : characters) {
                std::string text(length, 'p');
                text.replace(at, 1, character);
                const std::string escaped = referenceEscape(text);
                const std::string expected =
                    "{\"status\":0,\"stderr\":\"" + escaped + "\",\"stdout\":\"" + escaped + "\"}";
                ASSERT_EQ(makeExecResponse(ToolResult{0, text, text}), expected)
                    << "length " << length << ", byte " << at;
            }
        }
    }
}

}  // namespace
}  // namespace quillfen
