# Cross-builds qor_aux.dll for 64-bit Windows (x64).
#   cmake -S . -B build-win64 -G Ninja --toolchain cmake/toolchains/windows-x64.cmake
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(QOR_MINGW_TRIPLE x86_64-w64-mingw32)
set(QOR_WINE /usr/lib/wine/wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
