// Encoding a ToolResult as the one-line JSON exec response.
#include "exec/exec_response.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <bit>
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

// The escaped form of each byte that needs one, padded to eight bytes so that it is always
// stored whole (one store, no branch on its length): two bytes, or six for \u00XX.
struct Escape {
    char text[8];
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

// Both passes take the text sixteen bytes at a time (one SSE2 register, there on every
// x86-64); the writing one looks at single bytes only where a block holds one to escape.
constexpr std::size_t kBlock = 16;

// Room past the end of the response for the whole-width stores of writeJsonString: a block
// never reaches past its own text's escaped form, an escape reaches at most six bytes past
// its own. The room also leaves space for the reply's line feed.
constexpr std::size_t kStoreSlack = sizeof(Escape::text);

#if defined(__SSE2__)
// 0xFF for each byte below 0x20, quotation mark or reverse solidus, 0 for the others.
__m128i escapedBytes(__m128i bytes) {
    // SSE2 compares bytes as signed numbers; the unsigned minimum tells "at most 0x1F" for
    // every byte, 0x80 and above included.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
    const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
    return _mm_or_si128(control, _mm_or_si128(quote, backslash));
}

// Bit i set when byte i of the block needs an escape.
std::uint32_t escapeMask(const char* block) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(escapedBytes(bytes)));
}

// How many bytes the whole blocks from data on grow by once escaped.
std::size_t blocksExtra(const char* data, std::size_t blocks) {
    __m128i sums = _mm_setzero_si128();
    for (std::size_t k = 0; k < blocks; ++k) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + k * kBlock));
        // The controls with a two-byte escape, \b \t \n \f \r: 8 to 13 but 11 (\v).
        const __m128i fromBackspace = _mm_sub_epi8(bytes, _mm_set1_epi8('\b'));
        const __m128i shortControl = _mm_andnot_si128(
            _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\v')),
            _mm_cmpeq_epi8(_mm_min_epu8(fromBackspace, _mm_set1_epi8(5)), fromBackspace));
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
        // One for each escaped byte, five for each \u00XX, added up by SAD's byte sums.
        const __m128i extra =
            _mm_or_si128(_mm_and_si128(escapedBytes(bytes), _mm_set1_epi8(1)),
                         _mm_and_si128(_mm_andnot_si128(shortControl, control), _mm_set1_epi8(5)));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(extra, _mm_setzero_si128()));
    }
    return static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
           static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}
#else
// Without SSE2 (other architectures): the same a byte at a time, slower but alike.
std::uint32_t escapeMask(const char* block) {
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        const bool escaped = kEscapeExtra[static_cast<unsigned char>(block[i])] != 0;
        mask |= static_cast<std::uint32_t>(escaped) << i;
    }
    return mask;
}

std::size_t blocksExtra(const char* data, std::size_t blocks) {
    std::size_t extra = 0;
    for (std::size_t i = 0; i < blocks * kBlock; ++i) {
        extra += kEscapeExtra[static_cast<unsigned char>(data[i])];
    }
    return extra;
}
#endif

std::size_t escapedSize(std::string_view text) {
    const std::size_t blocks = text.size() / kBlock;
    std::size_t size = text.size() + blocksExtra(text.data(), blocks);
    for (std::size_t i = blocks * kBlock; i < text.size(); ++i) {
        size += kEscapeExtra[static_cast<unsigned char>(text[i])];
    }
    return size;
}

char* writeEscape(unsigned char c, char* out) {
    std::memcpy(out, kEscapes[c].text, sizeof(Escape::text));
    return out + kEscapes[c].length;
}

// Writes the text as the inside of a JSON string into a buffer sized by escapedSize, with
// kStoreSlack bytes of room after the whole response.
char* writeJsonString(std::string_view text, char* out) {
    const char* in = text.data();
    const char* const end = in + text.size();
    // The plain bytes before and after each escape go out as one whole-width copy from
    // where they start, which may read into the next block: hence two blocks left. Each
    // block is read once and its escapes taken from its mask, so reading the next block
    // never waits on the escapes of this one.
    while (static_cast<std::size_t>(end - in) >= 2 * kBlock) {
        std::uint32_t mask = escapeMask(in);
        std::size_t done = 0;
        while (mask != 0) {
            const std::size_t at = static_cast<std::size_t>(std::countr_zero(mask));
            std::memcpy(out, in + done, kBlock);
            out += at - done;
            out = writeEscape(static_cast<unsigned char>(in[at]), out);
            done = at + 1;
            mask &= mask - 1;
        }
        std::memcpy(out, in + done, kBlock);
        out += kBlock - done;
        in += kBlock;
    }
    for (; in < end; ++in) {
        const unsigned char c = static_cast<unsigned char>(*in);
        if (kEscapeExtra[c] == 0) {
            *out++ = *in;
        } else {
            out = writeEscape(c, out);
        }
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
    const std::size_t size = kHead.size() + status.size() + kStderrKey.size() +
                             escapedSize(result.stderr) + kStdoutKey.size() +
                             escapedSize(result.stdout) + kTail.size();
    // One allocation, sized up front; cutting the slack off at the end keeps the buffer.
    std::string text(size + kStoreSlack, '\0');
    char* out = text.data();
    out = writeLiteral(kHead, out);
    out = writeLiteral(status, out);
    out = writeLiteral(kStderrKey, out);
    out = writeJsonString(result.stderr, out);
    out = writeLiteral(kStdoutKey, out);
    out = writeJsonString(result.stdout, out);
    writeLiteral(kTail, out);
    text.resize(size);
    return text;
}

}  // namespace quillfen
