# Cross build for the board (64-bit Arm Linux) from a Debian 12 host with g++-aarch64-linux-gnu,
# the :arm64 -dev packages of the dependencies (multiarch, under /usr/lib/aarch64-linux-gnu) and
# qemu-user-static; tools/setup installs them all.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Multiarch: libraries and package files of the target live under the host's own /usr in
# the aarch64-linux-gnu directories, so there is no separate sysroot to re-root searches into.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Test binaries (and gtest's test discovery) run under user-mode emulation. libc6:arm64 puts the
# arm64 loader at /lib/ld-linux-aarch64.so.1 and its libraries under the multiarch directories,
# so qemu finds them from the host's own root without a separate sysroot. The static qemu is
# called directly because containers often have no binfmt_misc registration.
find_program(QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_AARCH64})
