# Cross toolchain for 64-bit Windows: Debian's mingw-w64 (GCC 12, posix thread model).
#
# The libraries without mingw packages (libcurl with Schannel, RE2, utf8proc, cpp-httplib,
# GoogleTest, yaml-cpp) are cross-built by scripts/windows-deps into MINGW_EXTRA_PREFIX,
# build/windows-deps/prefix unless told otherwise. Headers, libraries, CMake packages and
# pkg-config files are looked up only there and in the mingw root, never in the host's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TOOLCHAIN_PREFIX x86_64-w64-mingw32)

set(CMAKE_C_COMPILER   ${TOOLCHAIN_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOOLCHAIN_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER  ${TOOLCHAIN_PREFIX}-windres)
set(CMAKE_AR           /usr/bin/${TOOLCHAIN_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB       /usr/bin/${TOOLCHAIN_PREFIX}-ranlib CACHE FILEPATH "")

if(NOT MINGW_EXTRA_PREFIX)
  get_filename_component(MINGW_EXTRA_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps/prefix" ABSOLUTE)
endif()
set(MINGW_EXTRA_PREFIX "${MINGW_EXTRA_PREFIX}" CACHE PATH "Prefix of the cross-built libraries")
# try_compile projects read this file again: hand them the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MINGW_EXTRA_PREFIX)

# Search headers/libs only in the target root (plus our own prefix), programs on the host.
set(CMAKE_FIND_ROOT_PATH /usr/${TOOLCHAIN_PREFIX} ${MINGW_EXTRA_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config: the prefix's .pc files only, with what a static link needs (Libs.private:
# ws2_32, crypt32, bcrypt and the like for libcurl).
set(ENV{PKG_CONFIG_LIBDIR} "${MINGW_EXTRA_PREFIX}/lib/pkgconfig:${MINGW_EXTRA_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN "--static" CACHE STRING "Extra pkg-config arguments")

# Ship a single .exe: no libstdc++-6.dll / libgcc_s_seh-1.dll / libwinpthread-1.dll beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Let ctest / add_test run .exe files through wine.
find_program(WINE_EXECUTABLE NAMES wine wine64)
if(WINE_EXECUTABLE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_EXECUTABLE})
endif()
