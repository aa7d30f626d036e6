// Installed copies of quillfen-helper-client, one per identity of the development PKI.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/daemon_launcher.h"
#include "support/test_files.h"

namespace quillfen::testing {

inline constexpr const char* kUnsignedClient = QUILLFEN_BIN_DIR "/quillfen-helper-client";

// Installs the client into `dir` as it is installed for real (installProtectedCopy), signed
// with identity (nothing: unsigned); its path, or nothing after a test failure.
std::optional<std::string> installClient(const std::optional<Identity>& identity,
                                         const TempDir& dir);

// Flips one byte inside the client's usage text: signed bytes that are mapped at run
// time but never executed, so the binary still runs and its signature no longer holds.
bool modifySignedClient(const std::string& path);

}  // namespace quillfen::testing
