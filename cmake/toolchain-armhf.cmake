# Cross build for 32-bit ARM phones (armv7-a, NEON, hard float) with Debian's
# arm-linux-gnueabihf toolchain. Programs built here run on this machine under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(LUMI_ARM_TRIPLE arm-linux-gnueabihf)
set(LUMI_ARM_ROOT /usr/${LUMI_ARM_TRIPLE})

set(CMAKE_C_COMPILER ${LUMI_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${LUMI_ARM_TRIPLE}-g++)

# -Wno-psabi: GCC notes every 64-bit-element iterator passed by value because its ARM ABI
# changed in GCC 7.1; everything here is built by one compiler, so the note says nothing.
set(LUMI_ARM_FLAGS "-march=armv7-a -mfpu=neon -mfloat-abi=hard -Wno-psabi")
set(CMAKE_C_FLAGS_INIT "${LUMI_ARM_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${LUMI_ARM_FLAGS}")

# Headers and libraries come from the target's tree only, never from the host's.
set(CMAKE_FIND_ROOT_PATH ${LUMI_ARM_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs (and GoogleTest's test discovery) run under user-mode emulation. The target's
# loader and C library come from the cross toolchain's tree; our own shared libraries are
# found through the build tree's RPATH, which qemu resolves on the host when the path is not
# inside that tree.
find_program(LUMI_QEMU_ARM qemu-arm)
if(NOT LUMI_QEMU_ARM)
  set(LUMI_QEMU_ARM qemu-arm)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${LUMI_QEMU_ARM} -L ${LUMI_ARM_ROOT})
