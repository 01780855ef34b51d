# Builds the installer for 64-bit Arm (AArch64) on an x86-64 Debian machine,
# with Debian's cross compiler (g++-aarch64-linux-gnu, GCC 12 as the native
# build) and the arm64 development packages installed beside the machine's
# own through dpkg's multiarch (libcurl4-openssl-dev:arm64, libssl-dev:arm64):
#
#   scripts/build-arm64.sh      (installs those, then uses this file)
#
# With TALVORN_SYSROOT set, the portable form: the C library and development
# files of an older arm64 Debian unpacked in that sysroot
# (cmake/toolchain-sysroot.cmake does the rest). Programs built for the
# target run on this machine under qemu's user-mode emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
# Checks that CMake compiles during the configuration see the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TALVORN_SYSROOT)
if(NOT TALVORN_SYSROOT)
  set(TALVORN_SYSROOT $ENV{TALVORN_SYSROOT})
endif()

if(TALVORN_SYSROOT)
  include(${CMAKE_CURRENT_LIST_DIR}/toolchain-sysroot.cmake)
  # Debian's cross compiler searches its own C library headers
  # (/usr/aarch64-linux-gnu/include, Debian 12's) ahead of the sysroot's:
  # the header search list is given in full, without that folder, so that
  # the older C library's headers match the library the binary links.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} --sysroot=${TALVORN_SYSROOT} -xc++ -E -v /dev/null
                  OUTPUT_QUIET ERROR_VARIABLE search RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} did not list its header folders:\n${search}")
  endif()
  string(REGEX REPLACE ".*#include <...> search starts here:\n" "" search "${search}")
  string(REGEX REPLACE "End of search list.*" "" search "${search}")
  string(REGEX REPLACE "\n" ";" search "${search}")
  set(header_flags -nostdinc)
  foreach(folder IN LISTS search)
    string(STRIP "${folder}" folder)
    if(folder STREQUAL "")
      continue()
    endif()
    get_filename_component(folder ${folder} REALPATH)
    if(NOT folder STREQUAL "/usr/aarch64-linux-gnu/include")
      list(APPEND header_flags -isystem ${folder})
    endif()
  endforeach()
  list(JOIN header_flags " " CMAKE_CXX_FLAGS_INIT)
else()
  # The machine's own x86-64 libraries and headers sit in the same prefixes
  # as the arm64 ones: find_package(CURL) and find_package(OpenSSL) would
  # take them (and the build then fails on x86 headers) unless they are
  # ignored, and pkg-config reads only the arm64 and shared .pc files.
  set(CMAKE_IGNORE_PATH
      /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/include/x86_64-linux-gnu
      /usr/lib/x86_64-linux-gnu/cmake /usr/lib/x86_64-linux-gnu/pkgconfig)
  set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
endif()
