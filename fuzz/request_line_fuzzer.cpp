// The request framing driven by arbitrary read sizes, end-of-stream and failed reads.
//
// Input: byte 0 is the number k of read results that follow in bytes 1..k; the rest is the
// stream. A read result byte p means: 0 end of stream, 1 a failed read, 2..127 deliver p-1
// stream bytes, 128..191 deliver (p-127)*64 stream bytes, 192..255 deliver a run of filler
// (so that a small input can reach the length limit). Once the results are used up, reads
// deliver the rest of the stream as fast as asked, then end of stream.
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/constants.h"
#include "fuzz_check.h"
#include "protocol/request_line.h"
#include "text/utf8.h"

namespace {

using quillfen::fuzz::require;

constexpr std::size_t kMaxBytesRead = quillfen::kMaxRequestLength + 4096;
constexpr std::array<char, 4> kFillers = {'x', '\r', '\xC3', '\x80'};

struct Read {
    ssize_t result;
    std::size_t offset;  // where its bytes start in the delivered stream
};

struct ReadPlan {
    std::string_view results;
    std::string_view stream;
    std::size_t nextResult = 0;
    std::string delivered;
    std::vector<Read> reads;
};

ssize_t deliver(ReadPlan& plan, char* buffer, std::size_t size, std::size_t want, bool filler,
                char fill) {
    std::size_t n = want < size ? want : size;
    if (filler) {
        std::memset(buffer, fill, n);
    } else {
        n = n < plan.stream.size() ? n : plan.stream.size();
        if (n > 0) {
            std::memcpy(buffer, plan.stream.data(), n);
        }
        plan.stream.remove_prefix(n);
    }
    return static_cast<ssize_t>(n);
}

ssize_t planRead(ReadPlan& plan, char* buffer, std::size_t size) {
    require(size > 0, "the reader asks for at least one byte");
    ssize_t result = 0;
    if (plan.nextResult < plan.results.size()) {
        const auto p = static_cast<std::uint8_t>(plan.results[plan.nextResult++]);
        if (p == 0) {
            result = 0;
        } else if (p == 1) {
            result = -1;
        } else if (p < 128) {
            result = deliver(plan, buffer, size, p - 1u, false, 0);
        } else if (p < 192) {
            result = deliver(plan, buffer, size, (p - 127u) * 64u, false, 0);
        } else {
            const unsigned q = p - 192u;
            result = deliver(plan, buffer, size, (q / 4 + 1) * 256u, true, kFillers[q % 4]);
        }
    } else {
        result = deliver(plan, buffer, size, size, false, 0);
    }
    plan.reads.push_back({result, plan.delivered.size()});
    if (result > 0) {
        plan.delivered.append(buffer, static_cast<std::size_t>(result));
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    ReadPlan plan;
    if (!input.empty()) {
        const std::size_t count = static_cast<std::uint8_t>(input[0]);
        input.remove_prefix(1);
        const std::size_t taken = count < input.size() ? count : input.size();
        plan.results = input.substr(0, taken);
        plan.stream = input.substr(taken);
    }

    const std::optional<std::string> line = quillfen::readRequestFrom(
        [&plan](char* buffer, std::size_t length) { return planRead(plan, buffer, length); });

    // The reader made at least one read, and stopped at its first non-positive result.
    require(!plan.reads.empty(), "at least one read");
    for (std::size_t i = 0; i + 1 < plan.reads.size(); ++i) {
        require(plan.reads[i].result > 0, "no read after end of stream or failure");
    }
    require(plan.delivered.size() <= kMaxBytesRead, "at most 65536 + 4096 bytes read");

    // Every read was asked for with at most the limit in hand and no line feed seen yet.
    for (const Read& read : plan.reads) {
        require(read.offset <= quillfen::kMaxRequestLength, "no read past the limit");
        require(plan.delivered.find('\n') == std::string::npos ||
                    plan.delivered.find('\n') >= read.offset,
                "no read after the line feed");
    }

    const Read& last = plan.reads.back();
    const std::size_t lineFeed = plan.delivered.find('\n');
    if (line) {
        require(last.result > 0 && lineFeed != std::string::npos, "a line needs its line feed");
        std::string_view raw(plan.delivered.data(), lineFeed);
        if (!raw.empty() && raw.back() == '\r') {
            raw.remove_suffix(1);
        }
        require(raw.size() <= quillfen::kMaxRequestLength, "a line holds at most the limit");
        require(quillfen::isValidUtf8(*line), "the line is valid UTF-8");
        require(*line == quillfen::decodeUtf8Lossy(raw), "the line is the decoded bytes");
    } else if (last.result <= 0) {
        require(lineFeed == std::string::npos, "end of stream before any line feed");
    } else if (lineFeed == std::string::npos) {
        require(plan.delivered.size() > quillfen::kMaxRequestLength,
                "stopped without a line only past the limit");
    } else {
        std::string_view raw(plan.delivered.data(), lineFeed);
        if (!raw.empty() && raw.back() == '\r') {
            raw.remove_suffix(1);
        }
        require(raw.size() > quillfen::kMaxRequestLength, "a refused line is over the limit");
    }
    return 0;
}
