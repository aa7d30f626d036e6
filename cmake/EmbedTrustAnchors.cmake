# quillfen_trust_anchors(NAME PEM_FILE DEPENDS_TARGET): an object library that defines
# embeddedTrustAnchorsPem() with the text of PEM_FILE ("" embeds nothing). The daemon
# then needs no file at run time to know whom it trusts.
function(quillfen_trust_anchors name pem dep)
  set(out ${CMAKE_BINARY_DIR}/generated/${name}.cpp)
  if(pem)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DPEM=${pem} -DOUT=${out} -P ${CMAKE_SOURCE_DIR}/cmake/WriteTrustAnchors.cmake
      DEPENDS ${pem} ${CMAKE_SOURCE_DIR}/cmake/WriteTrustAnchors.cmake ${dep}
      COMMENT "Embedding trust anchors from ${pem}")
  else()
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DPEM= -DOUT=${out} -P ${CMAKE_SOURCE_DIR}/cmake/WriteTrustAnchors.cmake
      DEPENDS ${CMAKE_SOURCE_DIR}/cmake/WriteTrustAnchors.cmake
      COMMENT "Embedding no trust anchor")
  endif()
  add_library(${name} OBJECT ${out})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
endfunction()
