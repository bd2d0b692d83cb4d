# Cross-builds the Windows targets (AGnGener.dll, agngener.exe, the test IIS host) with Debian's
# mingw-w64 compilers for x86_64. The -posix thread model: the win32 one lacks std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(AGN_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${AGN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${AGN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${AGN_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${AGN_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${AGN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
