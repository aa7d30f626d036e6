target_sources(quillfen_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/capture_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exec_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exec_response.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tool_runner.cpp)
