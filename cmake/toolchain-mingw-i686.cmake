# Cross-compiles for 32-bit Windows (i686) with mingw-w64 (posix threads), from
# the same sources and with the same settings as the 64-bit build.
set(TAMLIN_MINGW_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
