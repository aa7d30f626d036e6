// Well-formed UTF-8 after Unicode's table 3-7: the second byte's range depends on the
// lead byte, which is what rules out overlongs, surrogates and values past U+10FFFF.
#include "text/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quillfen {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at bytes[i], or 0 with *consumed set to the length
// of its maximal invalid subpart (at least 1).
std::size_t sequenceLength(std::string_view bytes, std::size_t i, std::size_t* consumed) {
    const auto byteAt = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
    const std::uint8_t lead = byteAt(i);
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        *consumed = 1;
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= bytes.size()) {
            *consumed = k;
            return 0;
        }
        const std::uint8_t next = byteAt(i + k);
        if (next < low || next > high) {
            *consumed = k;
            return 0;
        }
        low = 0x80;
        high = 0xBF;
    }
    return length;
}

// Where the run of ASCII bytes that starts at i ends. Tool output is mostly ASCII, so a
// block of bytes is tested at a time: sixteen with SSE2 (there on every x86-64), else eight
// as one word.
std::size_t asciiRunEnd(std::string_view bytes, std::size_t i) {
#if defined(__SSE2__)
    while (i + 16 <= bytes.size()) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
        // One bit per byte, its high bit: set for every byte that is not ASCII.
        const auto high = static_cast<std::uint32_t>(_mm_movemask_epi8(block));
        if (high != 0) {
            return i + static_cast<std::size_t>(std::countr_zero(high));
        }
        i += 16;
    }
#else
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    while (i + 8 <= bytes.size()) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + i, sizeof(word));
        if ((word & kHighBits) != 0) {
            break;
        }
        i += 8;
    }
#endif
    while (i < bytes.size() && static_cast<std::uint8_t>(bytes[i]) < 0x80) {
        ++i;
    }
    return i;
}

}  // namespace

std::string decodeUtf8Lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Runs of ASCII dominate tool output; copy them in one piece.
        const std::size_t run = asciiRunEnd(bytes, i);
        text.append(bytes.substr(i, run - i));
        i = run;
        while (i < bytes.size() && static_cast<std::uint8_t>(bytes[i]) >= 0x80) {
            std::size_t consumed = 0;
            const std::size_t length = sequenceLength(bytes, i, &consumed);
            if (length == 0) {
                text.append(kReplacement);
                i += consumed;
            } else {
                text.append(bytes.substr(i, length));
                i += length;
            }
        }
    }
    return text;
}

bool isValidUtf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        i = asciiRunEnd(bytes, i);
        if (i == bytes.size()) {
            break;
        }
        std::size_t consumed = 0;
        const std::size_t length = sequenceLength(bytes, i, &consumed);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace quillfen
