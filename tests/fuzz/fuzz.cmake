# The fuzz targets: one libFuzzer program per parser of outside input, built
# with clang in a configuration of their own (-DZARV_FUZZ=ON, which also turns
# the address and undefined-behaviour sanitizers on).  tests/fuzz/run.sh runs
# each over its seed corpus in tests/fuzz/corpus/<name>.
add_custom_target(zarv_fuzz)
function(zarv_fuzz_target name group)
  add_executable(fuzz_${name} ${PROJECT_SOURCE_DIR}/tests/fuzz/${name}_fuzz.cpp)
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(fuzz_${name} PRIVATE zarv_${group})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(zarv_fuzz fuzz_${name})
endfunction()

zarv_fuzz_target(card project)
zarv_fuzz_target(mcp_line mcp)
zarv_fuzz_target(host_frame server)
zarv_fuzz_target(path_rule review)
zarv_fuzz_target(codex_config codex)
zarv_fuzz_target(claude_state claude)
zarv_fuzz_target(plan_report plans)
