#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace quillfen {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

struct DecodeCase {
    const char* name;
    std::string input;
    std::string expected;
};

class DecodeUtf8Lossy : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeUtf8Lossy, ReplacesEachMaximalSubpartOnce) {
    const DecodeCase& c = GetParam();
    EXPECT_EQ(decodeUtf8Lossy(c.input), c.expected) << c.name;
    EXPECT_TRUE(isValidUtf8(decodeUtf8Lossy(c.input))) << c.name;
}

// Rows after Unicode's "U+FFFD substitution of maximal subparts" examples.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeUtf8Lossy,
    ::testing::Values(
        DecodeCase{"empty", "", ""}, DecodeCase{"ascii", "PING\r", "PING\r"},
        DecodeCase{"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
        DecodeCase{"valid multibyte", "r\xC3\xA9\xE2\x86\x92\xF0\x9F\x98\x80",
                   "r\xC3\xA9\xE2\x86\x92\xF0\x9F\x98\x80"},
        DecodeCase{"lone continuation", "a\x80z", "a" + kFFFD + "z"},
        DecodeCase{"two continuations", "\x80\xBF", kFFFD + kFFFD},
        DecodeCase{"overlong C0", "\xC0\xAF", kFFFD + kFFFD},
        DecodeCase{"overlong E0", "\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},
        DecodeCase{"surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
        DecodeCase{"above U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
        DecodeCase{"F5 lead", "\xF5", kFFFD},
        DecodeCase{"truncated three-byte at end", "x\xE2\x86", "x" + kFFFD},
        DecodeCase{"truncated four-byte then ascii", "\xF0\x9F\x98z", kFFFD + "z"},
        DecodeCase{"truncated then new lead", "\xE2\x86\xC3\xA9", kFFFD + "\xC3\xA9"},
        DecodeCase{"Unicode table 3-8 row", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                   "a" + kFFFD + kFFFD + kFFFD + "b" + kFFFD + "c" + kFFFD + kFFFD + "d"}),
    [](const auto& info) {
        std::string name;
        for (char ch : std::string(info.param.name)) {
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return name;
    });

TEST(IsValidUtf8, RejectsWhatTheDecoderWouldReplace) {
    EXPECT_TRUE(isValidUtf8("r\xC3\xA9ponse"));
    EXPECT_FALSE(isValidUtf8("\xC3"));
    EXPECT_FALSE(isValidUtf8("\xED\xBF\xBF"));
    EXPECT_FALSE(isValidUtf8("\xF8\x88\x80\x80\x80"));
}

// ASCII runs are skipped a block at a time: one character that is not ASCII must be found
// wherever it stands in the run, block edges and the short end included.
TEST(Utf8, FindsOneNonAsciiCharacterAtEveryPlaceInAnAsciiRun) {
    struct Case {
        std::string character;
        std::string decoded;
    };
    const Case cases[] = {{"\xC3\xA9", "\xC3\xA9"},
                          {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                          {"\xFF", kFFFD},
                          {"\x80", kFFFD},
                          {"\xE2\x86", kFFFD}};
    for (const std::size_t length : {15, 16, 17, 31, 32, 33, 48, 49}) {
        for (std::size_t at = 0; at < length; ++at) {
            for (const Case& c : cases) {
                const std::string head(at, 'a');
                const std::string tail(length - at - 1, 'z');
                const std::string bytes = head + c.character + tail;
                EXPECT_EQ(decodeUtf8Lossy(bytes), head + c.decoded + tail)
                    << "length " << length << ", byte " << at;
                EXPECT_EQ(isValidUtf8(bytes), c.decoded == c.character)
                    << "length " << length << ", byte " << at;
            }
        }
    }
}

}  // namespace
}  // namespace quillfen
