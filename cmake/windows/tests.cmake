# The Windows layer's test program (deferred from cmake/windows.cmake to the
# end of the top CMakeLists.txt, once every group exists).  One program; it is
# also the child program that the tests start (its own main tells the two
# apart).
if(ZARV_TESTS)
  target_compile_options(zarv_testsupport PRIVATE "SHELL:-include ${PROJECT_SOURCE_DIR}/cmake/windows/test_compat.h")
  # The entry dispatch the tool server's tests reach starts the launcher here.
  if(TARGET test_mcp)
    target_link_libraries(test_mcp PRIVATE zarv_launch)
  endif()
  file(GLOB ZARV_WIN_TESTS CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/tests/system/windows_*_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/terminal/conpty/*_win_test.cpp)
  add_executable(test_windows ${ZARV_WIN_TESTS})
  target_link_libraries(test_windows PRIVATE zarv_conpty_session zarv_launch zarv_system GTest::gtest GTest::gmock)
  add_dependencies(zarv_win_tests test_windows)
  add_test(NAME test_windows COMMAND test_windows)
endif()
