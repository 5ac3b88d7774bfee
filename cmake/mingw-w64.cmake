# Cross-building for 64-bit Windows with Debian's mingw-w64 (POSIX threads
# flavour, for std::thread), everything linked statically so that
# replybot.exe needs no DLL beside it. Programs built here run under Wine.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DREPLYBOT_WIN_DEPS=<prefix printed by tools/windows/deps.sh> ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)

# Headers and libraries come only from mingw's own folder and the
# cross-built dependencies; programs (cmake, perl) from the build machine.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES REPLYBOT_WIN_DEPS REPLYBOT_WINE_EMULATOR)
set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${REPLYBOT_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static libraries only: OpenSSL, zlib, and (through -static) the C++
# runtime, libgcc and winpthreads.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine: a prefix of the build's own, no debug
# output, no Mono or Gecko installer dialogs (tools/windows/wine-run.sh).
if(NOT DEFINED REPLYBOT_WINE_EMULATOR OR REPLYBOT_WINE_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_CURRENT_LIST_DIR}/../tools/windows/wine-run.sh ${CMAKE_BINARY_DIR}/wineprefix)
endif()
