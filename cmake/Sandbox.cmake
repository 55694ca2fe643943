# add_sandbox_test(NAME <name> [NO_STAGE] COMMAND <program> [args...])
# Registers a test that runs inside tests/sandbox over the staged root (build/stage); with
# NO_STAGE over the machine's root alone (tests of the real programs that the stage replaces by
# the fake tool, such as pppd's option parser).
# The stage is made by the `stage` target (tests/fakes/CMakeLists.txt), part of ALL: run
# `cmake --build BUILD` before ctest. Test programs do not depend on it; a sandbox started
# without it stops with a message saying how to build it.
# In a cross build a command that is one of the build's programs ($<TARGET_FILE:...>) runs under
# the build's emulator (CMAKE_CROSSCOMPILING_EMULATOR).
set(TARNIX_STAGE_DIR ${PROJECT_BINARY_DIR}/stage)
function(add_sandbox_test)
  cmake_parse_arguments(ST "NO_STAGE" "NAME" "COMMAND" ${ARGN})
  if(CMAKE_CROSSCOMPILING AND ST_COMMAND MATCHES "^[$]<TARGET_FILE:")
    set(ST_COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${ST_COMMAND})
  endif()
  if(ST_NO_STAGE)
    add_test(NAME ${ST_NAME} COMMAND ${PROJECT_SOURCE_DIR}/tests/sandbox -- ${ST_COMMAND})
  else()
    add_test(NAME ${ST_NAME}
      COMMAND ${PROJECT_SOURCE_DIR}/tests/sandbox --stage ${TARNIX_STAGE_DIR} -- ${ST_COMMAND})
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Tests read this to pass over what user-mode emulation cannot show
    # (tests/unit/support/emulation.h).
    set_property(TEST ${ST_NAME} APPEND PROPERTY ENVIRONMENT TARNIX_EMULATED=1)
  endif()
  if(TARNIX_SANITIZE)
    # Every finding stops the program with a report; an allocation too big for the sanitizer's
    # allocator returns null as the C library's would (the code under test handles that).
    set_property(TEST ${ST_NAME} APPEND PROPERTY ENVIRONMENT
      "ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
    # The sanitizer run (scripts/test.sh: ctest -L sanitize) takes the unit and scripted tests
    # and the fuzz targets; the lab scenarios run in the default build alone.
    if(ST_NAME MATCHES "^(unit|script|fuzz)\\.")
      set_property(TEST ${ST_NAME} APPEND PROPERTY LABELS sanitize)
    endif()
  endif()
endfunction()
