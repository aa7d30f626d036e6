target_sources(quillfen_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/listening_socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/startup.cpp)
