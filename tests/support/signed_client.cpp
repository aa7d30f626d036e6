// Signing client copies for a test, with every failure reported to it.
#include "support/signed_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace quillfen::testing {

namespace {

// A phrase of the client's usage text, present once in its binary.
constexpr std::string_view kUsageMarker = "utilisation : quillfen-helper-client";

}  // namespace

std::optional<std::string> signClient(const Identity& identity, const TempDir& dir) {
    return signPaddedClient(identity, dir, 0);
}

std::optional<std::string> signPaddedClient(const Identity& identity, const TempDir& dir,
                                            std::uint64_t padding) {
    const std::string path = dir.file("quillfen");
    // Other users must reach it too (clients run as another user).
    ::chmod(dir.path().c_str(), 0755);
    if (const std::optional<std::string> failure =
            signCopy(kUnsignedClient, path, identity, padding)) {
        ADD_FAILURE() << *failure;
        return std::nullopt;
    }
    return path;
}

bool modifySignedClient(const std::string& path) {
    std::optional<std::string> bytes = readFile(path);
    if (!bytes) {
        return false;
    }
    const std::size_t at = bytes->find(kUsageMarker);
    if (at == std::string::npos) {
        return false;
    }
    (*bytes)[at] = 'U';
    return writeFile(path, *bytes);
}

}  // namespace quillfen::testing
