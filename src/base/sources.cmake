target_sources(quillfen_base PRIVATE ${CMAKE_CURRENT_LIST_DIR}/log.cpp)
