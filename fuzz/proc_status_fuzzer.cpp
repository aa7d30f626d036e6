// The readers of a caller's /proc files that the running-code check added: a thread's status
// text, against a reference that splits lines first, the pages of a mapping judged from
// pagemap entries, against the entry bits read one by one, and the auxiliary vector (which a
// process may rewrite itself), against a reference that reads it word by word.
//
// Input: byte 0 chooses: even, the rest is a status text; 3, the rest is an auxiliary vector;
// any other odd value, the rest is pagemap entries (whole 8-byte entries only) of a mapping
// that starts at page 0 and covers them all.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/linux/exec_protection.h"
#include "platform/linux/proc_files.h"
#include "platform/linux/running_code.h"
#include "platform/security.h"
#include "util/unique_fd.h"

namespace {

using quillfen::fuzz::require;
namespace platform = quillfen::platform;

// A decimal number as the kernel writes one: digits only (leading zeros too), fitting in an int.
std::optional<int> referenceNumber(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
        if (value > 2147483647LL) {
            return std::nullopt;
        }
    }
    return static_cast<int>(value);
}

// The value of the first line "KEY:..." with its leading tabs and spaces dropped.
std::optional<std::string_view> referenceField(std::string_view text, std::string_view key) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    for (std::string_view line : lines) {
        if (line.size() > key.size() && line.substr(0, key.size()) == key &&
            line[key.size()] == ':') {
            line.remove_prefix(key.size() + 1);
            while (!line.empty() && (line[0] == '\t' || line[0] == ' ')) {
                line.remove_prefix(1);
            }
            return line;
        }
    }
    return std::nullopt;
}

void checkStatusText(std::string_view text) {
    const std::optional<platform::TaskStatus> parsed = platform::parseTaskStatus(text);
    const std::optional<std::string_view> tracer = referenceField(text, "TracerPid");
    const std::optional<std::string_view> seccomp = referenceField(text, "Seccomp");
    const std::optional<int> tracerPid = tracer ? referenceNumber(*tracer) : std::nullopt;
    const std::optional<int> mode = seccomp ? referenceNumber(*seccomp) : std::optional<int>(0);
    require(parsed.has_value() == (tracerPid.has_value() && mode.has_value()),
            "a status parses exactly when both fields are well formed");
    if (parsed) {
        require(parsed->tracerPid == *tracerPid, "TracerPid is the first line's value");
        require(parsed->seccompMode == *mode, "Seccomp is the first line's value, or 0");
    }
    // A line before the text changes nothing: fields are found at the start of a line only.
    const std::string prefixed = "Name:\tTracerPid:\t1 Seccomp:\t2\n" + std::string(text);
    const std::optional<platform::TaskStatus> again = platform::parseTaskStatus(prefixed);
    require(again.has_value() == parsed.has_value() &&
                (!again || (again->tracerPid == parsed->tracerPid &&
                            again->seccompMode == parsed->seccompMode)),
            "an unrelated first line changes nothing");
}

void checkGroupIds(std::string_view text) {
    const std::optional<platform::GroupIds> parsed = platform::parseGroupIds(text);
    if (parsed) {
        require(referenceField(text, "Gid") && referenceField(text, "Groups"),
                "credentials parse only from a Gid and a Groups line");
    }
    const std::string prefixed = "Name:\tGid:\t1 1 1 1\n" + std::string(text);
    const std::optional<platform::GroupIds> again = platform::parseGroupIds(prefixed);
    require(again.has_value() == parsed.has_value() &&
                (!again || (again->real == parsed->real && again->saved == parsed->saved &&
                            again->supplementary == parsed->supplementary)),
            "an unrelated first line changes no credential");
}

void checkAuxv(std::string_view bytes) {
    std::optional<bool> expected;
    for (std::size_t at = 0; at + 16 <= bytes.size(); at += 16) {
        std::uint64_t key = 0;
        std::uint64_t value = 0;
        std::memcpy(&key, bytes.data() + at, 8);
        std::memcpy(&value, bytes.data() + at + 8, 8);
        if (key == 0) {
            break;
        }
        if (key == 23) {
            expected = value == 1;
            break;
        }
    }
    require(platform::parseSecureExecution(bytes) == expected,
            "AT_SECURE is the first entry of its key before AT_NULL, and holds only as 1");
}

void checkPages(std::string_view bytes) {
    const std::size_t count = bytes.size() / sizeof(std::uint64_t);
    if (count == 0) {
        return;
    }
    std::vector<std::uint64_t> entries(count);
    std::memcpy(entries.data(), bytes.data(), count * sizeof(std::uint64_t));
    bool expectCopy = false;
    for (const std::uint64_t entry : entries) {
        const bool present = (entry >> 63) & 1;
        const bool swapped = (entry >> 62) & 1;
        const bool file = (entry >> 61) & 1;
        const bool copy = (present || swapped) && !file;
        require(platform::isPrivateCopyEntry(entry) == copy, "an entry's verdict is its bits'");
        expectCopy |= copy;
    }
    quillfen::UniqueFd fd(::memfd_create("pagemap", MFD_CLOEXEC));
    require(fd.valid() && ::write(fd.get(), entries.data(), count * sizeof(std::uint64_t)) ==
                              static_cast<ssize_t>(count * sizeof(std::uint64_t)),
            "the fixture is written");
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    platform::Mapping mapping;
    mapping.end = count * page;
    mapping.executable = true;
    const platform::OSStatus status = platform::checkMappedPages(
        fd.get(), mapping, std::chrono::steady_clock::now() + std::chrono::hours(1));
    require(status == (expectCopy ? platform::kStatusStaticCodeNotFound : platform::kStatusSuccess),
            "a mapping is refused exactly when one of its pages is a private copy");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 1) == 0) {
        checkStatusText(rest);
        checkGroupIds(rest);
    } else if (data[0] == 3) {
        checkAuxv(rest);
    } else {
        checkPages(rest);
    }
    return 0;
}
