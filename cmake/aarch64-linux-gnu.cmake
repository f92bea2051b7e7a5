# Cross-build for the boat's ARM64 board with Debian's aarch64 cross compiler
# (g++-aarch64-linux-gnu) and Debian's arm64 multiarch -dev packages, which
# install beside the build machine's own in /usr/lib/aarch64-linux-gnu.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# The tests then run through qemu-user (qemu-user-static): CTest and the
# end-to-end harness start every arm64 program through the emulator, so the
# build machine needs no binfmt_misc registration.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch: arm64 libraries and their CMake and pkg-config files sit under
# /usr/lib/aarch64-linux-gnu; the headers in /usr/include are shared. Programs
# (pkg-config, the emulator) are the build machine's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The programs run on the arm64 C library of the multiarch packages (libc6:arm64,
# which the -dev packages bring), the same runtime as the board's. No -L
# /usr/aarch64-linux-gnu: that loader is the cross toolchain's build of the C
# library, and mixed with libc6:arm64's libc.so.6 a program hangs at its
# first thread start.
find_program(BOATD_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(BOATD_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${BOATD_QEMU_AARCH64}")
endif()

# The Debian package is for the board's architecture.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
