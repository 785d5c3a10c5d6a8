# Cross build for arm64 boards with Debian's aarch64-linux-gnu toolchain and the
# aarch64-linux-gnu multi-arch libraries (scripts/install-cross installs both).
# Test programs run under qemu-user against the target's own multi-arch
# userland (libc6:arm64, libstdc++6:arm64 under /lib and /usr/lib/aarch64-linux-gnu), as
# on a board. Not with -L /usr/aarch64-linux-gnu: that pairs the cross package's
# ld.so with the newer multi-arch libc.so.6 and the first pthread_create hangs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
set(VORN_ARCH arm64 CACHE STRING "Architecture name used for updates")
