# The Windows cross build (cmake/mingw-w64.cmake): the groups that build for
# Windows today — text, the per-system tables, the operating-system layer
# with its Windows sources, the terminal streams and sessions and the
# launcher — and their tests, which run under Wine
# (scripts/test-windows.sh).  Included by the top CMakeLists.txt, which stops
# after it.
#
# Libraries come from the Linux machine without a Windows package of their
# own: nlohmann-json's headers are copied from Debian's package, GoogleTest
# is built from Debian's source package.  utf8proc has no Windows build and
# no source on Debian, so this build links an ASCII-only stand-in
# (cmake/windows/utf8proc_ascii.cpp) that fails loudly on other text.

set(ZARV_HOST_INCLUDE ${PROJECT_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${ZARV_HOST_INCLUDE})
file(COPY /usr/include/nlohmann DESTINATION ${ZARV_HOST_INCLUDE})
file(COPY /usr/include/utf8proc.h DESTINATION ${ZARV_HOST_INCLUDE})

find_package(Threads REQUIRED)

# gmtime_r and friends from mingw-w64's <time.h>; `environ` left to the code.
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS=200112L)
add_compile_options(-include ${PROJECT_SOURCE_DIR}/cmake/windows/compat.h)

add_library(zarv_win_json INTERFACE)
target_include_directories(zarv_win_json SYSTEM INTERFACE ${ZARV_HOST_INCLUDE})

add_library(zarv_win_utf8proc STATIC ${PROJECT_SOURCE_DIR}/cmake/windows/utf8proc_ascii.cpp)
target_include_directories(zarv_win_utf8proc SYSTEM PUBLIC ${ZARV_HOST_INCLUDE})
target_compile_definitions(zarv_win_utf8proc PUBLIC UTF8PROC_STATIC)

function(zarv_win_library name)
  cmake_parse_arguments(G "" "" "SOURCES;LIBS" ${ARGN})
  list(TRANSFORM G_SOURCES PREPEND "${PROJECT_SOURCE_DIR}/")
  add_library(zarv_${name} STATIC ${G_SOURCES})
  target_include_directories(zarv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zarv_${name} PUBLIC ${G_LIBS})
  target_compile_features(zarv_${name} PUBLIC cxx_std_20)
endfunction()

# paths.cpp (link-following resolution) is POSIX-only so far (lstat,
# S_ISLNK, char paths) and stays out until it has a Windows form.
zarv_win_library(text
  SOURCES src/text.cpp src/json_text.cpp
  LIBS zarv_win_json zarv_win_utf8proc)

zarv_win_library(system_tables
  SOURCES src/system/posix_env.cpp src/system/windows_env.cpp src/system/posix_hooks.cpp
          src/system/windows_hooks.cpp src/system/posix_limits.cpp src/system/windows_limits.cpp
          src/system/posix_bundle.cpp src/system/windows_bundle.cpp src/stdio.cpp src/system/stopgap.cpp
  LIBS zarv_text)

# The operating-system interface and its Windows implementation.
zarv_win_library(system
  SOURCES src/system/system.cpp src/system/windows.cpp src/system/windows_job.cpp src/system/windows_io.cpp
          src/system/windows_process.cpp src/system/windows_stdio.cpp
  LIBS zarv_system_tables zarv_text Threads::Threads bcrypt)

# Terminal byte streams, the session base, the pseudo-console session and
# the launcher.  agent_assets does not build here yet: its own_command comes
# from a stand-in with the same words (cmake/windows/agent_assets_own_command.cpp).
zarv_win_library(streams
  SOURCES src/terminal/output_buffer.cpp src/terminal/program_status.cpp src/terminal/conpty/filters.cpp
          src/terminal/conpty/start_helpers.cpp
  LIBS zarv_text)

zarv_win_library(pty_session
  SOURCES src/terminal/pty_session.cpp
  LIBS zarv_streams zarv_system zarv_text Threads::Threads)

zarv_win_library(conpty_session
  SOURCES src/terminal/conpty/conpty_session.cpp src/terminal/conpty/launcher_argv.cpp
          cmake/windows/agent_assets_own_command.cpp
  LIBS zarv_pty_session zarv_streams zarv_system zarv_text Threads::Threads)
# The session registers itself with system::session_class() when linked.
target_link_options(zarv_conpty_session INTERFACE "LINKER:-u,zarv_conpty_session_link")

zarv_win_library(launch
  SOURCES src/terminal/conpty/launch.cpp
  LIBS zarv_streams zarv_system zarv_text)

if(ZARV_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

  # One test program; it is also the child program that the tests start
  # (its own main tells the two apart).
  file(GLOB ZARV_WIN_TESTS CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/tests/system/windows_*_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/terminal/conpty/*_win_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/terminal/conpty/launch_win_test.cpp)
  add_executable(test_windows ${ZARV_WIN_TESTS})
  target_link_libraries(test_windows PRIVATE zarv_conpty_session zarv_launch zarv_system gtest gmock)
endif()
