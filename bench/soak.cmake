# The soak driver: well over 100,000 sequential connections against the test daemon, each
# reply checked. `bench/soak` builds it in Release and runs it; ctest never does.
add_executable(quillfen-soak ${CMAKE_CURRENT_SOURCE_DIR}/soak.cpp)
target_link_libraries(quillfen-soak PRIVATE quillfen_core quillfen_test_support)
# It installs a copy of itself as the client.
quillfen_installed_program(quillfen-soak)
