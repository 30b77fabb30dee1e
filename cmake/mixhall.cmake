# Helpers shared by the package folders.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)
if(MIXHALL_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# promtool as scripts/setup.sh unpacks it from Debian's prometheus package, never an installed
# one (the package starts a Prometheus server); looked for at every configure, whatever an
# earlier one found.
unset(MIXHALL_PROMTOOL CACHE)
find_program(MIXHALL_PROMTOOL promtool PATHS ${PROJECT_SOURCE_DIR}/third_party/promtool NO_DEFAULT_PATH NO_CACHE)

# mixhall_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Headers are included by their path from the repository root.
function(mixhall_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# mixhall_test(<target> SOURCES ... [DEPS ...] [LABELS ...])
# Tests labelled "integration" need peers (servers, tools) and are skipped under sanitizers.
function(mixhall_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(env "")
  if(MIXHALL_SANITIZE)
    set(env ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan_suppressions.txt")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${env} LABELS "${ARG_LABELS}")
endfunction()

# mixhall_benchmark(<target> SOURCES ... [DEPS ...])
function(mixhall_benchmark target)
  if(NOT MIXHALL_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
