// Encoding a ToolResult as the one-line JSON exec response.
#include "exec/exec_response.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "text/utf8.h"

namespace quillfen {

namespace {

constexpr char kFallbackResponse[] =
    "{\"status\":-1,\"stdout\":\"\",\"stderr\":\"réponse impossible à encoder\"}";

// Written here rather than through a JSON tree and dump(): a response carries up to 2 MiB of
// output, and the tree would cost a copy of both texts and a slower character loop. The form
// is the one nlohmann::json's dump() gives, byte for byte: members in key order, the short
// escapes \b \t \n \f \r \" \\, \u00XX (lowercase hex) for the other control characters,
// every other character as it stands (the texts are valid UTF-8, checked first).

// The escaped form of each byte that needs one: two bytes, or six for \u00XX.
struct Escape {
    char text[6];
    std::uint8_t length;
};
constexpr std::array<Escape, 256> kEscapes = [] {
    constexpr char kHex[] = "0123456789abcdef";
    std::array<Escape, 256> escapes{};
    for (int c = 0; c < 0x20; ++c) {
        escapes[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]}, 6};
    }
    escapes['\b'] = {{'\\', 'b'}, 2};
    escapes['\t'] = {{'\\', 't'}, 2};
    escapes['\n'] = {{'\\', 'n'}, 2};
    escapes['\f'] = {{'\\', 'f'}, 2};
    escapes['\r'] = {{'\\', 'r'}, 2};
    escapes['"'] = {{'\\', '"'}, 2};
    escapes['\\'] = {{'\\', '\\'}, 2};
    return escapes;
}();

// How many bytes each byte value takes beyond itself once escaped: 0 for a plain byte.
constexpr std::array<std::uint8_t, 256> kEscapeExtra = [] {
    std::array<std::uint8_t, 256> extra{};
    for (std::size_t c = 0; c < extra.size(); ++c) {
        extra[c] = kEscapes[c].length == 0 ? 0 : kEscapes[c].length - 1;
    }
    return extra;
}();

// True when one of the eight bytes of the word is below 0x20, a quotation mark or a reverse
// solidus. Output is mostly plain text, so both passes below skip it eight bytes at a time
// and look at single bytes only around the ones this finds.
bool anyEscapeIn(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    // Whether any byte of x is below n (n <= 128): subtracting n from a byte below it sets
    // its high bit, which "& ~x" keeps only for bytes that had it clear. Exact for "any";
    // which byte it was is left to the byte loops. Equality with c is "below 1" of x ^ c.
    const auto below = [&](std::uint64_t x, std::uint64_t n) {
        return ((x - n * kOnes) & ~x & kHighBits) != 0;
    };
    return below(word, 0x20) || below(word ^ ('"' * kOnes), 1) || below(word ^ ('\\' * kOnes), 1);
}

std::uint64_t loadWord(const char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof(word));
    return word;
}

std::size_t escapedSize(std::string_view text) {
    std::size_t size = text.size();
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        if (anyEscapeIn(loadWord(text.data() + i))) {
            for (std::size_t k = i; k < i + 8; ++k) {
                size += kEscapeExtra[static_cast<unsigned char>(text[k])];
            }
        }
    }
    for (; i < text.size(); ++i) {
        size += kEscapeExtra[static_cast<unsigned char>(text[i])];
    }
    return size;
}

char* writeEscape(unsigned char c, char* out) {
    const Escape& escape = kEscapes[c];
    // Fixed-size copies: the compiler turns each into a store or two, not a call.
    if (escape.length == 2) {
        std::memcpy(out, escape.text, 2);
    } else {
        std::memcpy(out, escape.text, 6);
    }
    return out + escape.length;
}

// Writes the text as the inside of a JSON string, plain runs in one piece, into a buffer
// sized by escapedSize.
char* writeJsonString(std::string_view text, char* out) {
    const char* from = text.data();
    const char* const end = from + text.size();
    while (from < end) {
        const char* run = from;
        while (run < end) {
            if (end - run >= 8 && !anyEscapeIn(loadWord(run))) {
                run += 8;
                continue;
            }
            // The byte to escape, if any, is among the next eight.
            const char* const stop = end - run >= 8 ? run + 8 : end;
            while (run < stop && kEscapeExtra[static_cast<unsigned char>(*run)] == 0) {
                ++run;
            }
            if (run < stop) {
                break;
            }
        }
        std::memcpy(out, from, static_cast<std::size_t>(run - from));
        out += run - from;
        if (run == end) {
            break;
        }
        out = writeEscape(static_cast<unsigned char>(*run), out);
        from = run + 1;
    }
    return out;
}

char* writeLiteral(std::string_view literal, char* out) {
    std::memcpy(out, literal.data(), literal.size());
    return out + literal.size();
}

}  // namespace

std::string makeExecResponse(const ToolResult& result) {
    // A text that is not UTF-8 cannot be written as a JSON string.
    if (!isValidUtf8(result.stdout) || !isValidUtf8(result.stderr)) {
        return kFallbackResponse;
    }
    constexpr std::string_view kHead = "{\"status\":";
    constexpr std::string_view kStderrKey = ",\"stderr\":\"";
    constexpr std::string_view kStdoutKey = "\",\"stdout\":\"";
    constexpr std::string_view kTail = "\"}";
    const std::string status = std::to_string(result.status);
    // Sized exactly, so the response is one allocation and every write stays inside it.
    std::string text(kHead.size() + status.size() + kStderrKey.size() + escapedSize(result.stderr) +
                         kStdoutKey.size() + escapedSize(result.stdout) + kTail.size(),
                     '\0');
    char* out = text.data();
    out = writeLiteral(kHead, out);
    out = writeLiteral(status, out);
    out = writeLiteral(kStderrKey, out);
    out = writeJsonString(result.stderr, out);
    out = writeLiteral(kStdoutKey, out);
    out = writeJsonString(result.stdout, out);
    writeLiteral(kTail, out);
    return text;
}

}  // namespace quillfen
