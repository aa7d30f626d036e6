// The UTF-8 decoder with replacement, against a reference written from code point
// arithmetic rather than from the byte table the decoder uses.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "text/utf8.h"

namespace {

using quillfen::fuzz::require;

// Sequence length announced by a lead byte, 0 for a byte that cannot lead.
std::size_t announcedLength(std::uint8_t lead) {
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 0;
}

// True when the first k bytes at s begin some well-formed sequence of length n: every
// byte after the lead is a continuation byte, and the code points that the prefix still
// allows meet the scalar values that need exactly n bytes.
bool beginsWellFormed(const std::uint8_t* s, std::size_t k, std::size_t n) {
    static constexpr std::uint32_t kLowest[] = {0, 0, 0x80, 0x800, 0x10000};
    static constexpr std::uint32_t kHighest[] = {0, 0x7F, 0x7FF, 0xFFFF, 0x10FFFF};
    static constexpr std::uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    std::uint32_t low = s[0] & kLeadMask[n];
    std::uint32_t high = low;
    for (std::size_t i = 1; i < n; ++i) {
        if (i < k) {
            if ((s[i] & 0xC0) != 0x80)
                return false;
            low = (low << 6) | (s[i] & 0x3F);
            high = (high << 6) | (s[i] & 0x3F);
        } else {
            low <<= 6;
            high = (high << 6) | 0x3F;
        }
    }
    low = std::max(low, kLowest[n]);
    high = std::min(high, kHighest[n]);
    if (low > high)
        return false;
    // Surrogates are not scalar values: the range must reach outside D800..DFFF.
    return low < 0xD800 || high > 0xDFFF;
}

// Each maximal subpart of an ill-formed sequence becomes one U+FFFD.
std::string referenceDecode(std::string_view bytes, bool* valid) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::string out;
    *valid = true;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t n = announcedLength(s[i]);
        std::size_t k = 0;
        while (n != 0 && k < n && i + k < bytes.size() && beginsWellFormed(s + i, k + 1, n)) {
            ++k;
        }
        if (n != 0 && k == n) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += k == 0 ? 1 : k;
            *valid = false;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = quillfen::decodeUtf8Lossy(bytes);
    bool valid = false;
    const std::string expected = referenceDecode(bytes, &valid);

    require(quillfen::isValidUtf8(text), "the output is valid UTF-8");
    require(quillfen::isValidUtf8(bytes) == valid, "validity as the reference judges it");
    require(!valid || text == bytes, "valid input comes back unchanged");
    require(text == expected, "one U+FFFD per maximal subpart, as the reference decodes");
    return 0;
}
