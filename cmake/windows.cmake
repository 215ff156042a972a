# The Windows cross build (cmake/mingw-w64.cmake): the libraries that the
# Linux build takes from Debian, made for Windows under the same target
# names, the Windows install layout, and the test programs that run under
# Wine (scripts/test-windows.sh).  Included by the top CMakeLists.txt, whose
# groups then build the same way on both systems.
#
#   header-only  nlohmann-json, toml++, CLI11, Boost.Asio/Beast: Debian's
#                headers, reached through links in <build>/host-include
#   utf8proc     compiled from Debian's source package of the installed
#                version (cmake/windows/debian-source.sh)
#   SQLite       the one-file form made from Debian's source package of the
#                installed version (cmake/windows/sqlite-amalgamation.sh)
#   GoogleTest   built from Debian's source package in /usr/src
#
# The install layout: <build>/install/resources/host/zarv-host.exe with the
# prompt files in zarv/assets beside it, and <build>/install/bin/zarv.cmd.
# Every program of the build (the tests too) lies beside zarv-host.exe, as in
# the Linux build, so the tests find the program and its files the same way.

enable_language(C)
find_package(Threads REQUIRED)

# gmtime_r and friends from mingw-w64's <time.h>; `environ` left to the code.
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS=200112L)
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${PROJECT_SOURCE_DIR}/cmake/windows/compat.h>")
# Boost.Asio's Windows sockets, and Windows 10's names in every header.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX)

set(ZARV_INSTALL_DIR ${PROJECT_BINARY_DIR}/install)
set(ZARV_PROGRAM_DIR ${ZARV_INSTALL_DIR}/resources/host)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${ZARV_PROGRAM_DIR})
set(ZARV_STATIC_RUNTIME_OPTIONS "")  # the toolchain links everything statically
set(ZARV_PTY_LIBS "")
set(ZARV_SOCKET_LIBS ws2_32 mswsock)
# The standard streams' Windows form, beside the rest of stdio.
set(ZARV_STDIO_SOURCES src/system/windows_stdio.cpp)

# ---- header-only libraries ----------------------------------------------------------
set(ZARV_HOST_INCLUDE ${PROJECT_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${ZARV_HOST_INCLUDE})
foreach(dir nlohmann toml++ CLI boost)
  if(NOT EXISTS ${ZARV_HOST_INCLUDE}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${ZARV_HOST_INCLUDE}/${dir} SYMBOLIC)
  endif()
endforeach()
add_library(zarv_win_headers INTERFACE)
target_include_directories(zarv_win_headers SYSTEM INTERFACE ${ZARV_HOST_INCLUDE})
add_library(nlohmann_json::nlohmann_json ALIAS zarv_win_headers)
add_library(CLI11::CLI11 ALIAS zarv_win_headers)
add_library(zarv_tomlpp INTERFACE)
target_link_libraries(zarv_tomlpp INTERFACE zarv_win_headers)

# ---- utf8proc and SQLite from Debian's source packages ------------------------------------
set(ZARV_WIN_SOURCES ${PROJECT_BINARY_DIR}/debian-sources)
function(zarv_debian_source package out)
  execute_process(
    COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/windows/debian-source.sh ${ZARV_WIN_SOURCES} ${package}
    OUTPUT_VARIABLE tree OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "The source of ${package} could not be fetched (cmake/windows/debian-source.sh).")
  endif()
  set(${out} ${tree} PARENT_SCOPE)
endfunction()

zarv_debian_source(libutf8proc-dev ZARV_UTF8PROC_TREE)
add_library(zarv_utf8proc STATIC ${ZARV_UTF8PROC_TREE}/utf8proc.c)
target_include_directories(zarv_utf8proc SYSTEM PUBLIC ${ZARV_UTF8PROC_TREE})
target_compile_definitions(zarv_utf8proc PUBLIC UTF8PROC_STATIC)
target_compile_options(zarv_utf8proc PRIVATE -w)

zarv_debian_source(libsqlite3-dev ZARV_SQLITE_TREE)
set(ZARV_SQLITE_DIR ${PROJECT_BINARY_DIR}/sqlite-amalgamation)
execute_process(
  COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/windows/sqlite-amalgamation.sh ${ZARV_SQLITE_TREE} ${ZARV_SQLITE_DIR}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "SQLite's one-file form could not be made (cmake/windows/sqlite-amalgamation.sh).")
endif()
add_library(zarv_sqlite STATIC ${ZARV_SQLITE_DIR}/sqlite3.c)
target_include_directories(zarv_sqlite SYSTEM PUBLIC ${ZARV_SQLITE_DIR})
# The options Debian builds its library with, as far as this program uses
# them: threads serialised per connection, and no extension loading.
target_compile_definitions(zarv_sqlite PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
target_compile_options(zarv_sqlite PRIVATE -w)
target_link_libraries(zarv_sqlite PUBLIC Threads::Threads)

# ---- the install's zarv command ----------------------------------------------------------
# One line that runs the host program with the command's arguments.
file(MAKE_DIRECTORY ${ZARV_INSTALL_DIR}/bin)
file(WRITE ${ZARV_INSTALL_DIR}/bin/zarv.cmd "@\"%~dp0..\\resources\\host\\zarv-host.exe\" %*\r\n")

# ---- tests ------------------------------------------------------------------------
if(ZARV_TESTS)
  enable_testing()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# The tests that run under Wine, group by group: those whose subject Wine
# can run.  The rest need what Wine lacks, a file at a time:
#   links (Wine makes no symbolic links): tests/paths_test.cpp
#   git (none that a Windows program can start): the git, review, plans,
#     orchestrator, tools, host, server, projects and selftest groups,
#     the command line's
#     commands (tests/cli/cli_{start,tasks,project,connections}_test.cpp)
#   POSIX processes (fork, /bin/sh fakes, shell scripts as agents): the
#     project layout's and bootstrap's tests, the reports' racing writers,
#     adapters' tests, tests/db/{attempts,moves,state}_test.cpp (racing
#     writers), tests/db/{schema,connection}_test.cpp, the POSIX tables'
#     environment tests, tests/stdio_test.cpp, tests/terminal/pty_session_test.cpp
# and single tests by name in tests/windows/skips.txt.
set(ZARV_WIN_TESTS_text tests/text_test.cpp tests/json_text_test.cpp)
set(ZARV_WIN_TESTS_db tests/db/db_test.cpp tests/db/derived_test.cpp tests/db/reads_test.cpp
    tests/db/requests_test.cpp tests/db/rows_test.cpp tests/db/sessions_test.cpp)
set(ZARV_WIN_TESTS_system_tables tests/system/windows_env_test.cpp tests/system/windows_hooks_test.cpp
    tests/system/windows_limits_test.cpp tests/system/windows_bundle_test.cpp tests/system/posix_bundle_test.cpp
    tests/system/posix_limits_test.cpp tests/system/stopgap_test.cpp)
set(ZARV_WIN_TESTS_streams tests/terminal/output_buffer_test.cpp tests/terminal/program_status_test.cpp
    tests/terminal/conpty/filters_test.cpp tests/terminal/conpty/start_helpers_test.cpp)
set(ZARV_WIN_TESTS_conpty_session tests/terminal/conpty/launcher_argv_test.cpp)
set(ZARV_WIN_TESTS_agent_settings tests/agent_settings/agent_settings_test.cpp)
set(ZARV_WIN_TESTS_mcp tests/mcp/mcp_server_test.cpp tests/mcp/guard_test.cpp)
set(ZARV_WIN_TESTS_cli tests/cli/cli_parser_test.cpp)
set(ZARV_WIN_TESTS_project tests/project/task_card_test.cpp tests/project/report_test.cpp)
# Racing writers are forked processes; the fake agent programs are POSIX
# programs that no test run here starts.
set(ZARV_TESTSUPPORT_EXCLUDE "/db_race\\.cpp$")
set(ZARV_FAKE_PROGRAMS_EXCLUDE ".*")
# ctest starts each test program under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# Single tests that need what Wine lacks: "<program> <test pattern> <reason>"
# lines; each program runs without them, and the run prints them.
file(STRINGS ${PROJECT_SOURCE_DIR}/tests/windows/skips.txt ZARV_WIN_SKIPS REGEX "^[^#]")

# A group's test program: built with the Windows tests and run by ctest
# under Wine, one entry per program, without its skipped tests.
function(zarv_win_test target)
  add_dependencies(zarv_win_tests ${target})
  target_compile_options(${target} PRIVATE "SHELL:-include ${PROJECT_SOURCE_DIR}/cmake/windows/test_compat.h")
  set(skipped "")
  foreach(line IN LISTS ZARV_WIN_SKIPS)
    string(REGEX MATCH "^([^ ]+) +([^ ]+)" found "${line}")
    if(CMAKE_MATCH_1 STREQUAL target)
      list(APPEND skipped ${CMAKE_MATCH_2})
    endif()
  endforeach()
  if(skipped)
    list(JOIN skipped ":" filter)
    add_test(NAME ${target} COMMAND ${target} --gtest_filter=-${filter})
  else()
    add_test(NAME ${target} COMMAND ${target})
  endif()
endfunction()
add_custom_target(zarv_win_tests)

# The Windows layer's own test program, made once every group exists.
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL include ${PROJECT_SOURCE_DIR}/cmake/windows/tests.cmake)
