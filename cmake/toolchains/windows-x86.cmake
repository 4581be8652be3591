# Cross-builds qor_aux.dll for 32-bit Windows (x86).
#   cmake -S . -B build-win32 -G Ninja --toolchain cmake/toolchains/windows-x86.cmake
# The project compiles its x86 code for SSE2 (see CMakeLists.txt).
set(CMAKE_SYSTEM_PROCESSOR X86)
set(QOR_MINGW_TRIPLE i686-w64-mingw32)
set(QOR_WINE /usr/lib/wine/wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
