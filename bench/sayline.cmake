# sayline's benchmark is a script that drives the real binary against a
# private audio server: `cmake --build BUILD --target bench_sayline`.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_target(bench_sayline
  COMMAND ${CMAKE_COMMAND} -E env VOICELINES_BIN=${CMAKE_BINARY_DIR}
          ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/sayline_bench.py
  DEPENDS sayline
  USES_TERMINAL)
