# Cross-builds the Windows targets (AGnGener.dll, agngener.exe, the test IIS host) with Debian's
# mingw-w64 compilers for x86_64.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(AGN_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
