# The Linux stand-in, in its layers: the signing library (which links nothing of the caller
# check, so quillfen-codesign links it alone), the caches above it, and the caller check.
target_sources(quillfen_signing PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/signing/certificates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signing/code_signature.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signing/code_signer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signing/protected_install.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signing/requirement_language.cpp)
target_sources(quillfen_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/caches/block_device_rule.cpp
  ${CMAKE_CURRENT_LIST_DIR}/caches/descriptor_budget.cpp
  ${CMAKE_CURRENT_LIST_DIR}/caches/digest_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/caches/lease_break_handler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/caches/signature_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/caches/system_file_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cached_verification.cpp
  ${CMAKE_CURRENT_LIST_DIR}/check_steps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exec_protection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/guest_code.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer_token.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proc_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_tree.cpp
  ${CMAKE_CURRENT_LIST_DIR}/running_code.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_holder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/verification_caches.cpp)
