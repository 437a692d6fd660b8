# Cross-builds for macOS on Linux with the Zig toolchain, which carries the
# macOS SDK's C library headers and libSystem stubs and links its own libc++
# into each program. tests/macos/cross_build.sh configures with it:
#   -DTOLMAR_MACOS_ARCH=arm64|x86_64   the architecture
#   -DTOLMAR_MACOS_SYSROOT=DIR         the only place headers and libraries
#                                      are looked up (Boost's headers, and
#                                      GoogleTest once cross-built): the
#                                      host's /usr/include must never stand
#                                      in for the SDK's
#   -DCMAKE_OSX_DEPLOYMENT_TARGET=13.3 (the project sets it itself)
set(CMAKE_SYSTEM_NAME Darwin)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLMAR_MACOS_ARCH TOLMAR_MACOS_SYSROOT)

if(TOLMAR_MACOS_ARCH STREQUAL "arm64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
  set(zig_arch aarch64)
elseif(TOLMAR_MACOS_ARCH STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(zig_arch x86_64)
else()
  message(FATAL_ERROR "TOLMAR_MACOS_ARCH must be arm64 or x86_64, not '${TOLMAR_MACOS_ARCH}'")
endif()
if(NOT CMAKE_OSX_DEPLOYMENT_TARGET)
  message(FATAL_ERROR "CMAKE_OSX_DEPLOYMENT_TARGET is not set")
endif()

# The target goes in with the flags, so the four wrappers serve both
# architectures; the flags reach the compiler's identification, every
# feature check and every link.
set(target_flags "-target ${zig_arch}-macos.${CMAKE_OSX_DEPLOYMENT_TARGET}")
set(CMAKE_C_FLAGS_INIT "${target_flags}")
set(CMAKE_CXX_FLAGS_INIT "${target_flags}")
set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/toolchain/cc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/toolchain/c++)
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/toolchain/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/toolchain/ranlib CACHE FILEPATH "")
# No SDK folder: the toolchain has its own, and a host path in its place
# would be the host's headers.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")

set(CMAKE_FIND_ROOT_PATH ${TOLMAR_MACOS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Boost's headers by the module's own search in the sysroot: the host's
# package configuration would name the host's include folder.
set(Boost_NO_BOOST_CMAKE ON)
