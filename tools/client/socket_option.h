// The leading `--socket PATH` of the client's command line, shared with the test driver of
// the client library so that both take it the same way.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "quillfen/helper_client.h"

namespace quillfen::client {

struct CommandLine {
    Options options;
    std::vector<std::string> words;  // the words after the program name
    std::size_t next = 0;            // the first one after `--socket PATH`, if given
};

inline CommandLine takeSocketOption(int argc, char** argv) {
    CommandLine line;
    line.words.assign(argv + 1, argv + argc);
    if (line.words.size() >= 2 && line.words[0] == "--socket") {
        line.options.socketPath = line.words[1];
        line.next = 2;
    }
    return line;
}

}  // namespace quillfen::client
