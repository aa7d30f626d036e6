target_sources(quillfen_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/requirement_language.cpp
  ${CMAKE_CURRENT_LIST_DIR}/code_signature.cpp
  ${CMAKE_CURRENT_LIST_DIR}/code_signer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/descriptor_budget.cpp
  ${CMAKE_CURRENT_LIST_DIR}/digest_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exec_protection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signature_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/guest_code.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer_token.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proc_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_tree.cpp
  ${CMAKE_CURRENT_LIST_DIR}/running_code.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_holder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_file_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/verification_caches.cpp)
