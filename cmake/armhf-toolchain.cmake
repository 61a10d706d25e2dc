# Cross build for the ARMv7 routers (32-bit, hard-float) with Debian's
# arm-linux-gnueabihf toolchain. Test programs run under qemu-arm-static
# with the target's libraries taken from the toolchain's sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

# The routers' CPU, as OpenWrt's cortex-a7 targets build for it. Debian's
# compiler defaults to plain ARMv7-A, which has no divide instruction: every
# `/` and `%` became a call into libgcc (about 1.2 KiB of the coordinator).
set(CMAKE_C_FLAGS_INIT "-mcpu=cortex-a7 -mfpu=neon-vfpv4")
set(CMAKE_CXX_FLAGS_INIT "-mcpu=cortex-a7 -mfpu=neon-vfpv4")

set(ORVIK_ARM_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${ORVIK_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ORVIK_ARM_TRIPLE}-g++)

set(ORVIK_ARM_SYSROOT /usr/${ORVIK_ARM_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${ORVIK_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest prefixes every test command with this, so the ARM test programs run
# on the build machine.
find_program(ORVIK_QEMU_ARM qemu-arm-static)
if(ORVIK_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVIK_QEMU_ARM} -L ${ORVIK_ARM_SYSROOT})
endif()
