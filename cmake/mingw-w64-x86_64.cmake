# Cross build for Windows x64 with Debian's mingw-w64 (posix thread model,
# g++-mingw-w64-x86-64-posix). Used for the product (scripts/build-windows.sh)
# and for its dependencies (scripts/build-windows-deps.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOVIK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOVIK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOVIK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TOVIK_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${TOVIK_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TOVIK_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Every executable is linked statically (C and C++ runtimes, winpthreads), so
# it runs from any folder, and under Wine, without extra DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Libraries, headers and CMake packages come from the cross sysroot and the
# prefix of cross-built dependencies, never from the Linux host.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOVIK_DEPS_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${TOVIK_MINGW_TRIPLE})
if(TOVIK_DEPS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${TOVIK_DEPS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
