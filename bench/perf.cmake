# The side-by-side benchmark: the driver, its looping client in four sizes and the tool
# it runs. `bench/run` builds them in Release and runs the driver; ctest never does.

# The large clients carry a read-only array of about N MiB, defined with a non-zero
# element so that it lands in .rodata at full size: the size comes from the ELF itself,
# since the signature must cover the whole file.
function(quillfen_bench_pad name bytes)
  set(out ${CMAKE_BINARY_DIR}/generated/${name}.cpp)
  set(template [=[
// Generated: the read-only array that sets the size of a benchmark client.
#include <cstddef>
extern const unsigned char kPad[];
extern const std::size_t kPadSize;
const unsigned char kPad[@bytes@] = {1};
const std::size_t kPadSize = @bytes@;
]=])
  string(CONFIGURE "${template}" text @ONLY)
  if(EXISTS ${out})
    file(READ ${out} old)
  endif()
  if(NOT "${old}" STREQUAL "${text}")
    file(WRITE ${out} "${text}")
  endif()
  set(${name}_source ${out} PARENT_SCOPE)
endfunction()

quillfen_bench_pad(bench_pad_small 1)
add_executable(quillfen-bench-client ${CMAKE_CURRENT_SOURCE_DIR}/perf_client.cpp
                                     ${bench_pad_small_source})
# Our headers only: the client links nothing of ours, so that its mappings stay its own.
target_include_directories(quillfen-bench-client PRIVATE ${CMAKE_SOURCE_DIR}/src)
quillfen_installed_program(quillfen-bench-client)

# Built only on demand (bench/run): together they take some 420 MB of the build tree.
add_custom_target(quillfen-bench-large-clients)
foreach(mib 1 16 64 128)
  # 64 KiB below the round figure leaves room for the code and the signature.
  math(EXPR bytes "${mib} * 1048576 - 65536")
  quillfen_bench_pad(bench_pad_${mib}m ${bytes})
  add_executable(quillfen-bench-client-${mib}m EXCLUDE_FROM_ALL
                 ${CMAKE_CURRENT_SOURCE_DIR}/perf_client.cpp ${bench_pad_${mib}m_source})
  target_include_directories(quillfen-bench-client-${mib}m PRIVATE ${CMAKE_SOURCE_DIR}/src)
  quillfen_installed_program(quillfen-bench-client-${mib}m)
  add_dependencies(quillfen-bench-large-clients quillfen-bench-client-${mib}m)
endforeach()

add_executable(quillfen-bench-writer ${CMAKE_CURRENT_SOURCE_DIR}/perf_writer.cpp)
target_link_libraries(quillfen-bench-writer PRIVATE quillfen_test_files)

# The costly callers' program: many threads, descriptors or mapped files, a lease trap, or a
# library it inherited. Our headers only, so that its mappings are what it chose.
add_executable(quillfen-bench-costly-caller ${CMAKE_CURRENT_SOURCE_DIR}/costly_caller.cpp)
target_include_directories(quillfen-bench-costly-caller PRIVATE ${CMAKE_SOURCE_DIR}/src)
quillfen_installed_program(quillfen-bench-costly-caller)

add_executable(quillfen-bench ${CMAKE_CURRENT_SOURCE_DIR}/perf_main.cpp
                              ${CMAKE_CURRENT_SOURCE_DIR}/perf_harness.cpp
                              ${CMAKE_CURRENT_SOURCE_DIR}/perf_steps.cpp
                              ${CMAKE_CURRENT_SOURCE_DIR}/costly_callers.cpp)
# The launcher of tests/support starts the daemon and signs the clients, as for the tests.
target_link_libraries(quillfen-bench PRIVATE quillfen_core quillfen_anchors_test quillfen_launcher)
add_dependencies(quillfen-bench quillfen-bench-client quillfen-bench-writer
                 quillfen-bench-costly-caller)

# Only for `quillfen-bench --callgrind`: see the file's head.
add_library(quillfen-bench-valgrind-shim MODULE ${CMAKE_CURRENT_SOURCE_DIR}/perf_valgrind_shim.cpp)
target_link_libraries(quillfen-bench-valgrind-shim PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(quillfen-bench-valgrind-shim PROPERTIES
  PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_dependencies(quillfen-bench quillfen-bench-valgrind-shim)

# The timing build's one test: its daemon times a few PINGs and writes sums that the driver
# reads back. It asserts no time; the normal build has no such test.
if(QUILLFEN_STEP_TIMING)
  add_test(NAME StepTimingSumsParse COMMAND quillfen-bench --step-timing 50)
endif()
