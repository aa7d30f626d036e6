// Installing client copies for a test, with every failure reported to it.
#include "support/signed_client.h"

#include <gtest/gtest.h>

namespace quillfen::testing {

namespace {

// A phrase of the client's usage text, present once in its binary.
constexpr std::string_view kUsageMarker = "utilisation : quillfen-helper-client";

}  // namespace

std::optional<std::string> installClient(const std::optional<Identity>& identity,
                                         const TempDir& dir) {
    const std::string path = dir.file("quillfen");
    if (const std::optional<std::string> failure =
            installProtectedCopy(kUnsignedClient, path, identity)) {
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
