# add_sandbox_test(NAME <name> COMMAND <program> [args...])
# Registers a test that runs inside tests/sandbox over the staged root (build/stage).
# The stage is made by the `stage` target (tests/fakes/CMakeLists.txt), part of ALL: run
# `cmake --build BUILD` before ctest. Test programs do not depend on it; a sandbox started
# without it stops with a message saying how to build it.
set(TARNIX_STAGE_DIR ${PROJECT_BINARY_DIR}/stage)
function(add_sandbox_test)
  cmake_parse_arguments(ST "" "NAME" "COMMAND" ${ARGN})
  add_test(NAME ${ST_NAME}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/sandbox --stage ${TARNIX_STAGE_DIR} -- ${ST_COMMAND})
endfunction()
