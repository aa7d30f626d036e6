// The certificates that a signing chain must end in, fixed when the binary is built.
#pragma once

#include <string_view>

namespace quillfen::platform {

// PEM text of zero or more certificates. Each executable links its own definition,
// generated from a PEM file at build time (see cmake/EmbedTrustAnchors.cmake).
std::string_view embeddedTrustAnchorsPem();

}  // namespace quillfen::platform
