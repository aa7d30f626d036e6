// How the client library and its tool name a failed call: "what, errno N (text)".
#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace quillfen {

// glibc's own description (strerrordesc_np, glibc 2.32): the same in every locale the
// application may set, and safe from any thread, which strerror is not.
inline std::string errnoText(std::string_view what, int error) {
    const char* description = ::strerrordesc_np(error);
    return std::string(what) + ", errno " + std::to_string(error) + " (" +
           (description != nullptr ? description : "Unknown error") + ")";
}

}  // namespace quillfen
