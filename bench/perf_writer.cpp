// The benchmark's tool: "1m" writes 1 MiB of text to each of stdout and stderr (lines
// with tabs and a few quotes, so the response has something to escape); "none" writes
// nothing, to measure the run without its output.
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include "support/test_files.h"

namespace {

constexpr std::size_t kStreamBytes = 1 << 20;

std::string makeText() {
    std::string text;
    text.reserve(kStreamBytes);
    for (unsigned line = 0; text.size() < kStreamBytes; ++line) {
        text += "entry\t" + std::to_string(line) + "\tstate=ok\tpath=/usr/lib/x86_64-linux-gnu";
        if (line % 16 == 0) {
            text += "\tnote=\"quoted value\"";
        }
        text += '\n';
    }
    text.resize(kStreamBytes);
    text.back() = '\n';
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "none") == 0) {
        return 0;
    }
    if (argc != 2 || std::strcmp(argv[1], "1m") != 0) {
        return 2;
    }
    const std::string text = makeText();
    using quillfen::testing::writeAll;
    return writeAll(STDOUT_FILENO, text) == 0 && writeAll(STDERR_FILENO, text) == 0 ? 0 : 1;
}
