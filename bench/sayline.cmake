# sayline's benchmark is a script that drives the real binary against a
# private audio server: `cmake --build BUILD --target bench_sayline`.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_target(bench_sayline
  COMMAND ${CMAKE_COMMAND} -E env VOICELINES_BIN=${CMAKE_BINARY_DIR}
          ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/sayline_bench.py
  DEPENDS sayline
  USES_TERMINAL)

# sayline: the neural voice alone, in one process: its load, and its first
# audio and real-time factor on a long text. bench/sayline_bench.py runs it.
add_executable(bench_sayline_voice ${CMAKE_CURRENT_LIST_DIR}/sayline_voice_load.cpp)
target_link_libraries(bench_sayline_voice PRIVATE platform_linux_say common)
add_dependencies(bench_sayline bench_sayline_voice)
