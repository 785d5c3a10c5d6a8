# Cross build for arm boards with Debian's arm-linux-gnueabihf toolchain and the
# arm-linux-gnueabihf multi-arch libraries (scripts/install-cross installs both).
# Test programs run under qemu-user against the target's own multi-arch
# userland (libc6:armhf, libstdc++6:armhf under /lib and /usr/lib/arm-linux-gnueabihf), as
# on a board. Not with -L /usr/arm-linux-gnueabihf: that pairs the cross package's
# ld.so with the newer multi-arch libc.so.6 and the first pthread_create hangs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
set(VORN_ARCH arm CACHE STRING "Architecture name used for updates")
