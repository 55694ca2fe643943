# Cross build for mipsel-linux-gnu with Debian's cross compiler (g++-mipsel-linux-gnu).
# TARNIX_SYSROOT: the target's libraries and headers (scripts/cross-build.sh makes it under the
# build folder). The tests run under user-mode emulation (qemu-mipsel-static).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)
set(CMAKE_STRIP mipsel-linux-gnu-strip)
set(TARNIX_SYSROOT "" CACHE PATH "Sysroot with the target's extra libraries")
if(TARNIX_SYSROOT)
  list(APPEND CMAKE_FIND_ROOT_PATH "${TARNIX_SYSROOT}")
  set(CMAKE_C_FLAGS_INIT "-isystem ${TARNIX_SYSROOT}/usr/include")
  set(CMAKE_CXX_FLAGS_INIT "-isystem ${TARNIX_SYSROOT}/usr/include")
endif()
# Our own code for executables only (-mno-shared): every program is static, so locally bound
# symbols are addressed directly instead of through the global offset table, in the calling
# convention of the C library's archives. (Leaving that convention, -mno-abicalls, is smaller
# still but crashes on the way through the C library: a test caught it.)
string(APPEND CMAKE_C_FLAGS_INIT " -mno-shared")
string(APPEND CMAKE_CXX_FLAGS_INIT " -mno-shared")
if(TARNIX_SYSROOT)
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${TARNIX_SYSROOT}/usr/lib/mipsel-linux-gnu")
endif()
# Debian 12's MIPS compiler stops with an internal error in its link-time optimiser
# (lto-partition.cc, add_symbol_to_partition_1) on our libraries.
set(TARNIX_LTO OFF CACHE BOOL "Optimise the installed commands across files at link time")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-mipsel-static CACHE STRING "")
