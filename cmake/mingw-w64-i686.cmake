# Cross-builds the Windows targets (AGnGener.dll, agngener.exe, the test IIS host) with Debian's
# mingw-w64 compilers for i686.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(AGN_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
