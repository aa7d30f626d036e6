target_sources(quillfen_base PRIVATE ${CMAKE_CURRENT_LIST_DIR}/log.cpp)
if(QUILLFEN_STEP_TIMING)
  target_sources(quillfen_base PRIVATE ${CMAKE_CURRENT_LIST_DIR}/step_times.cpp)
endif()
