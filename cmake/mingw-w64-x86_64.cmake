# Cross build for 64-bit Windows with Debian's mingw-w64 compilers (the
# "posix" thread model, which std::thread and std::mutex need). Programs link
# their runtime statically: a gateway .exe needs no DLL beside it but the
# system's own.
#
#   cmake -S . -B build-windows \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# scripts/build-windows does this and fetches the Boost headers.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mw_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mw_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mw_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${mw_mingw}-windres)

# Headers and libraries come from the cross tree only: nothing of the
# host's /usr/include or /usr/lib may reach the Windows build.
set(CMAKE_FIND_ROOT_PATH /usr/${mw_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest (and gtest_discover_tests) run the test programs under Wine, found
# on the PATH when the tests run: the build itself needs no Wine. Wine needs
# a prefix and, for ctest's pipes to close when a test ends, a wineserver
# that was started apart from them: scripts/build-windows --test sets both
# up.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
