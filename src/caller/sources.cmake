target_sources(quillfen_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/caller_check.cpp)
