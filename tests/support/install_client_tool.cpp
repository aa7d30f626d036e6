// quillfen-install-client: installProtectedCopy for the shell scripts (the demo, the package
// test), so that they install a client exactly as the C++ tests do.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "support/daemon_launcher.h"

namespace {

constexpr const char* kUsage =
    "usage: quillfen-install-client [--as-is] SOURCE DESTINATION\n"
    "Installs SOURCE at DESTINATION as the client is installed: signed with the development\n"
    "identity (with --as-is: left as it is, signed already or not), then owned\n"
    "root:%u, mode 02755.\n";

}  // namespace

int main(int argc, char** argv) {
    const bool asIs = argc == 4 && std::string_view(argv[1]) == "--as-is";
    if (argc != 3 && !asIs) {
        std::fprintf(stderr, kUsage, static_cast<unsigned>(quillfen::testing::kClientGroup));
        return 2;
    }
    const std::optional<quillfen::testing::Identity> identity =
        asIs ? std::nullopt : std::optional(quillfen::testing::kGoodIdentity);
    if (const std::optional<std::string> failure =
            quillfen::testing::installProtectedCopy(argv[argc - 2], argv[argc - 1], identity)) {
        std::fprintf(stderr, "quillfen-install-client: %s\n", failure->c_str());
        return 1;
    }
    return 0;
}
