// Signing client copies with quillfen-codesign and the development PKI.
#include "support/signed_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

namespace quillfen::testing {

namespace {

constexpr const char* kCodesign = QUILLFEN_BIN_DIR "/quillfen-codesign";
constexpr std::string_view kPkiDir = QUILLFEN_PKI_DIR;
// A phrase of the client's usage text, present once in its binary.
constexpr std::string_view kUsageMarker = "utilisation : quillfen-helper-client";

std::string pkiFile(std::string_view stem, std::string_view extension) {
    return std::string(kPkiDir) + "/" + std::string(stem) + std::string(extension);
}

}  // namespace

std::optional<std::string> signClient(const Identity& identity, const TempDir& dir) {
    return signPaddedClient(identity, dir, 0);
}

std::optional<std::string> signPaddedClient(const Identity& identity, const TempDir& dir,
                                            std::uint64_t padding) {
    const std::string path = dir.file("quillfen");
    std::error_code error;
    std::filesystem::copy_file(kUnsignedClient, path,
                               std::filesystem::copy_options::overwrite_existing, error);
    const std::uintmax_t size = error ? 0 : std::filesystem::file_size(path, error);
    if (!error && padding > 0) {
        std::filesystem::resize_file(path, size + padding, error);
    }
    if (error) {
        ADD_FAILURE() << "copy " << kUnsignedClient << ": " << error.message();
        return std::nullopt;
    }
    // Other users must reach it too (clients run as another user).
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(path.c_str(), 0755);

    std::vector<std::string> words{kCodesign,
                                   "sign",
                                   "--identifier",
                                   std::string(identity.identifier),
                                   "--key",
                                   pkiFile(identity.leaf, ".key"),
                                   "--cert",
                                   pkiFile(identity.leaf, ".pem"),
                                   "--chain",
                                   pkiFile(identity.intermediate, ".pem"),
                                   path};
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    const std::string outputPath = dir.file("codesign.out");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, kCodesign, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "spawn " << kCodesign << ": " << std::strerror(spawned);
        return std::nullopt;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string output = readFile(outputPath).value_or("");
    std::filesystem::remove(outputPath, error);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "signing with " << identity.leaf << " failed (status " << status << "):\n"
                      << output;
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
