// The fdinfo reader against a reference that splits lines with a stream and converts digits
// by hand, and against its own output written back as the kernel writes it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/linux/socket_holder.h"

namespace {

using quillfen::fuzz::require;
using quillfen::platform::DescriptorInfo;
using quillfen::platform::parseDescriptorInfo;

std::optional<std::uint64_t> digitsValue(const std::string& text, unsigned base,
                                         std::uint64_t max) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c >= static_cast<char>('0' + base)) {
            return std::nullopt;
        }
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (max - digit) / base) {
            return std::nullopt;
        }
        value = value * base + digit;
    }
    return value;
}

std::optional<DescriptorInfo> reference(std::string_view text) {
    std::istringstream lines{std::string(text)};
    std::string line;
    int flagLines = 0;
    int inodeLines = 0;
    std::optional<std::uint64_t> flags;
    std::optional<std::uint64_t> inode;
    while (std::getline(lines, line)) {
        for (const auto& [key, count, value, base, max] :
             {std::tuple{std::string("flags:"), &flagLines, &flags, 8u, std::uint64_t{UINT32_MAX}},
              std::tuple{std::string("ino:"), &inodeLines, &inode, 10u, UINT64_MAX}}) {
            if (line.compare(0, key.size(), key) != 0) {
                continue;
            }
            ++*count;
            const std::size_t start = line.find_first_not_of(" \t", key.size());
            *value = digitsValue(start == std::string::npos ? "" : line.substr(start), base, max);
        }
    }
    if (flagLines != 1 || inodeLines != 1 || !flags || !inode) {
        return std::nullopt;
    }
    return DescriptorInfo{static_cast<std::uint32_t>(*flags), *inode};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<DescriptorInfo> info = parseDescriptorInfo(text);
    const std::optional<DescriptorInfo> expected = reference(text);
    require(info.has_value() == expected.has_value(), "accepts exactly what the reference does");
    if (!info) {
        return 0;
    }
    require(info->flags == expected->flags && info->inode == expected->inode,
            "reads the values the reference reads");
    std::ostringstream written;
    written << "pos:\t0\nflags:\t0" << std::oct << info->flags << std::dec
            << "\nmnt_id:\t15\nino:\t" << info->inode << "\n";
    const std::optional<DescriptorInfo> again = parseDescriptorInfo(written.str());
    require(again && again->flags == info->flags && again->inode == info->inode,
            "reads back what the kernel would write");
    return 0;
}
