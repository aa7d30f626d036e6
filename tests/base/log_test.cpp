// The log line: prefix, message and line feed in one piece, whatever the message holds.
#include "base/log.h"

#include <gtest/gtest.h>

#include "support/test_files.h"

namespace quillfen {
namespace {

using testing::StderrCapture;

TEST(LogMessage, WritesPrefixMessageAndLineFeedUnchanged) {
    struct Case {
        const char* name;
        std::string_view message;
        std::string_view line;
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {"empty", ""sv, "QuillfenHelper: \n"sv},
        {"accents", "à l'écoute → ✓"sv, "QuillfenHelper: à l'écoute → ✓\n"sv},
        {"line feed kept", "un\ndeux"sv, "QuillfenHelper: un\ndeux\n"sv},
        // The NUL neither cuts the line nor swallows its line feed.
        {"NUL kept", "avant\0après"sv, "QuillfenHelper: avant\0après\n"sv},
    };
    for (const Case& c : cases) {
        StderrCapture capture;
        logMessage(c.message);
        EXPECT_EQ(capture.text(), c.line) << c.name;
    }
}

}  // namespace
}  // namespace quillfen
