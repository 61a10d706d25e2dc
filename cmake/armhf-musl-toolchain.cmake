# Cross build for the ARMv7 routers against musl, the C library of OpenWrt:
# 32-bit, hard-float, Cortex-A7. The compilers are small wrappers around Zig
# (which brings clang and musl) that `./run` writes into ORVIK_MUSL_BIN.
# The programs need no C++ run-time library, so they are linked by the C
# driver: against musl alone, statically, and they run under qemu-arm-static
# without a target root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

if(NOT ORVIK_MUSL_BIN)
  set(ORVIK_MUSL_BIN "$ENV{ORVIK_MUSL_BIN}")
endif()
if(NOT ORVIK_MUSL_BIN)
  message(FATAL_ERROR "ORVIK_MUSL_BIN: directory of the musl compiler wrappers (./run musl-toolchain writes them)")
endif()
set(ORVIK_MUSL_BIN "${ORVIK_MUSL_BIN}" CACHE PATH "Directory of the ARMv7 musl compiler wrappers")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVIK_MUSL_BIN)

set(CMAKE_C_COMPILER ${ORVIK_MUSL_BIN}/arm-musl-cc)
set(CMAKE_CXX_COMPILER ${ORVIK_MUSL_BIN}/arm-musl-c++)
set(CMAKE_AR ${ORVIK_MUSL_BIN}/arm-musl-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${ORVIK_MUSL_BIN}/arm-musl-ranlib CACHE FILEPATH "")

# Linked by the C driver (no C++ library), always with -Os last: Zig builds
# musl in the optimisation mode of the link, and one mode for every link
# (CMake's compiler checks included) means musl is built once per cache.
set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_C_COMPILER> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES> -Os")
# The unit tests under musl (GoogleTest needs a C++ library): every program
# of that build is linked by the C++ driver, with Zig's libc++ built for
# musl, still -Os last so that musl and libc++ are built once.
option(ORVIK_MUSL_CXX_RUNTIME "Link the programs with Zig's libc++ (for the test programs)" OFF)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVIK_MUSL_CXX_RUNTIME)
if(ORVIK_MUSL_CXX_RUNTIME)
  set(CMAKE_CXX_LINK_EXECUTABLE
      "<CMAKE_CXX_COMPILER> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES> -Os")
endif()
set(CMAKE_C_LINK_EXECUTABLE
    "<CMAKE_C_COMPILER> <FLAGS> <CMAKE_C_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES> -Os")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(ORVIK_QEMU_ARM qemu-arm-static)
if(ORVIK_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVIK_QEMU_ARM})
endif()
