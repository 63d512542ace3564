# The board's build: AArch64 Linux with Debian's cross compiler and the
# arm64 multiarch libraries (script/bootstrap --cross aarch64 installs
# both). Test programs run under qemu-aarch64-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Multiarch puts the arm64 libraries beside the host's, under the same
# root; only the library architecture tells them apart. Programs found at
# configure time (python3, pcf2bdf for the generated sources) are the
# host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config must see the arm64 .pc files only. The board's libfinal-dev
# lives apart (it cannot be installed beside the host's), first in line.
set(BRANNIX_CROSS_FINAL_ROOT /opt/brannix-cross/libfinal-dev)
set(ENV{PKG_CONFIG_LIBDIR}
  "${BRANNIX_CROSS_FINAL_ROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# ctest (and test discovery) run the test programs through qemu-user. The
# multiarch root holds the arm64 loader and libraries; BRANNIX_EMULATOR
# tells the few tests that reach past the emulator to skip
# (tests/support/emulation.hpp).
set(BRANNIX_QEMU_LD_PREFIX / CACHE PATH "root of the arm64 loader and libraries for qemu")
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env QEMU_LD_PREFIX=${BRANNIX_QEMU_LD_PREFIX}
  BRANNIX_EMULATOR=qemu-aarch64-static /usr/bin/qemu-aarch64-static)
