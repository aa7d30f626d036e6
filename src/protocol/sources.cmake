target_sources(quillfen_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/request_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_handler.cpp)
