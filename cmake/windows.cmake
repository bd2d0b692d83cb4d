# The Windows build, cross-compiled on Debian with mingw-w64 (see cmake/mingw-w64-*.cmake):
# AGnGener.dll for IIS, agngener.exe (render and version) and the test host that plays IIS.
# The C and C++ runtimes and winpthreads are linked in, so that what IIS loads imports
# nothing but Windows' own DLLs.

# Boost and CLI11 are header-only where the hosts use them: the build machine's headers,
# reached through a folder of their own so that no other POSIX header comes into view.
set(AGN_BUILD_MACHINE_HEADERS ${CMAKE_BINARY_DIR}/build-machine-include)
file(MAKE_DIRECTORY ${AGN_BUILD_MACHINE_HEADERS})
foreach(dir boost CLI)
  if(NOT EXISTS ${AGN_BUILD_MACHINE_HEADERS}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${AGN_BUILD_MACHINE_HEADERS}/${dir} SYMBOLIC)
  endif()
endforeach()
foreach(target Boost::headers CLI11::CLI11)
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
    ${AGN_BUILD_MACHINE_HEADERS})
endforeach()

# No min and max macros from windows.h (defined empty, as the sources that name it define it);
# gmtime_r and localtime_r from mingw's time.h.
add_compile_definitions(NOMINMAX= _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
add_link_options(-static)

# What IIS loads is the optimised build unless another is asked for.
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()
add_link_options($<$<CONFIG:Release>:-s>)

enable_language(RC)

function(agn_windows_targets)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(exports ${CMAKE_SOURCE_DIR}/src/hosts/isapi/isapi_exports_x86.def)
  else()
    set(exports ${CMAKE_SOURCE_DIR}/src/hosts/isapi/isapi_exports.def)
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/src/hosts/isapi/isapi_version.rc.in
    ${CMAKE_BINARY_DIR}/generated/isapi_version.rc @ONLY)
  add_library(AGnGener SHARED src/hosts/isapi/isapi_extension.cpp ${exports}
    ${CMAKE_BINARY_DIR}/generated/isapi_version.rc)
  target_link_libraries(AGnGener PRIVATE agngener_hosts)
  set_target_properties(AGnGener PROPERTIES PREFIX "" OUTPUT_NAME AGnGener
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR} ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)

  # Test code, not product: loads the DLL and drives it as IIS does (tests/iis/).
  add_executable(iis_host tests/iis/iis_host.cpp)
  set_target_properties(iis_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  target_compile_definitions(iis_host PRIVATE _WIN32_WINNT=0x0A00)  # GetCurrentThreadStackLimits

  # The Win32 platform layer checked where it runs (Windows, or Wine): a plain program whose
  # exit status counts the failed checks (no test framework is cross-built).
  add_executable(win32_platform_test tests/win32/win32_platform_test.cpp
    tests/support/pe_writer.cpp)
  target_include_directories(win32_platform_test PRIVATE tests/support)
  target_link_libraries(win32_platform_test PRIVATE agngener_core version)
  set_target_properties(win32_platform_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY
    ${CMAKE_BINARY_DIR})
  if(NOT CMAKE_CROSSCOMPILING OR CMAKE_CROSSCOMPILING_EMULATOR)
    add_test(NAME win32_platform COMMAND win32_platform_test)
  endif()
endfunction()
