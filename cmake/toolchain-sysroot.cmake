# Builds the installer with this machine's compiler against the C library and
# development files of an older Debian release unpacked in a sysroot, so that
# the binary runs on distributions with that older C library:
#
#   scripts/build-portable.sh      (makes the sysroot, then uses this file)
#
# The processor is this machine's, unless a toolchain file that includes this
# one (cmake/toolchain-arm64.cmake) named another and its cross compiler.
#
# TALVORN_SYSROOT names the sysroot. The C++ runtime is this compiler's,
# linked in statically; libcrypto is linked in statically too, because the
# older release's libcrypto.so.1.1 is missing from newer distributions.
set(CMAKE_SYSTEM_NAME Linux)
if(NOT CMAKE_SYSTEM_PROCESSOR)
  set(CMAKE_SYSTEM_PROCESSOR ${CMAKE_HOST_SYSTEM_PROCESSOR})
endif()
if(NOT TALVORN_SYSROOT)
  set(TALVORN_SYSROOT $ENV{TALVORN_SYSROOT})
endif()
set(CMAKE_SYSROOT ${TALVORN_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(TALVORN_PORTABLE_BUILD ON)
# The compiler driver puts this machine's /usr/lib/<arch> (C start files,
# libc.so, libm.so) ahead of the sysroot: -B and -L make the sysroot's come
# first, and -rpath-link resolves the libraries' own dependencies there.
set(multiarch ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-B${TALVORN_SYSROOT}/usr/lib/${multiarch}/ -L${TALVORN_SYSROOT}/usr/lib/${multiarch} -L${TALVORN_SYSROOT}/lib/${multiarch} -Wl,-rpath-link,${TALVORN_SYSROOT}/usr/lib/${multiarch}:${TALVORN_SYSROOT}/lib/${multiarch}")
