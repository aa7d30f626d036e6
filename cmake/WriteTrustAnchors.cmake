# Writes OUT, a C++ source defining embeddedTrustAnchorsPem() with the text of PEM.
if(PEM)
  file(READ ${PEM} text)
  if(NOT text MATCHES "-----BEGIN CERTIFICATE-----")
    message(FATAL_ERROR "${PEM} holds no PEM certificate")
  endif()
else()
  set(text "")
endif()
file(WRITE ${OUT}.tmp
"// Generated at build time; do not edit.
#include \"platform/linux/signing/trust_anchors.h\"

namespace quillfen::platform {

std::string_view embeddedTrustAnchorsPem() {
    return R\"QUILLFEN_PEM(${text})QUILLFEN_PEM\";
}

}  // namespace quillfen::platform
")
file(RENAME ${OUT}.tmp ${OUT})
