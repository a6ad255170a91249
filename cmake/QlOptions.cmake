# Build options shared by every target: language level, warnings, sanitizers.
option(QL_WERROR "Treat warnings as errors" OFF)
option(QL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(QL_BENCH "Build the benchmarks" OFF)
option(QL_FUZZ "Build the libFuzzer targets (clang only)" OFF)

if(DEFINED ENV{CI} AND NOT "$ENV{CI}" STREQUAL "" AND NOT "$ENV{CI}" STREQUAL "false")
  set(QL_WERROR ON CACHE BOOL "" FORCE)
endif()

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Debug CACHE STRING "Build type" FORCE)
endif()

set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

if(QL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(QL_FUZZ)
  # Every library is instrumented for coverage; only the fuzz targets link libFuzzer.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  # clang flags std::stable_sort inside libstdc++ 12 as deprecated; not ours to fix.
  add_compile_options(-Wno-deprecated-declarations)
  add_link_options(-fsanitize=address,undefined)
endif()

function(ql_set_options target)
  target_compile_features(${target} PRIVATE cxx_std_23)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
  if(QL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# One static library per module folder, with its unit tests (*_test.cpp beside the
# code) in one test executable named <target>_tests.
#   ql_module(<target> [RECURSE] DEPS <public deps...> TEST_DEPS <extra test deps...>
#             TEST_LABELS <labels...> TEST_LOCK <resource>)
function(ql_module target)
  cmake_parse_arguments(M "RECURSE" "TEST_LOCK" "DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_LABELS;EXCLUDE" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(M_RECURSE)
    file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*.cpp)
  else()
    file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cpp)
  endif()
  foreach(ex IN LISTS M_EXCLUDE)
    list(FILTER all EXCLUDE REGEX "${ex}")
  endforeach()
  set(srcs ${all})
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  set(tests ${all})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")

  add_library(${target} STATIC ${srcs})
  ql_set_options(${target})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})

  if(tests AND NOT QL_FUZZ)
    add_executable(${target}_tests ${tests})
    ql_set_options(${target}_tests)
    target_link_libraries(${target}_tests PRIVATE ${target} ${M_PRIVATE_DEPS} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target}_tests PRIVATE QL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    # gtest_discover_tests flattens list-valued properties, so a module gets one label.
    set(label unit)
    if(M_TEST_LABELS)
      list(GET M_TEST_LABELS 0 label)
    endif()
    # TEST_LOCK: tests that share something outside their process (the one keyring of a
    # run) and would see each other's changes in their checks never run side by side.
    set(lock)
    if(M_TEST_LOCK)
      set(lock RESOURCE_LOCK ${M_TEST_LOCK})
    endif()
    gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label} ${lock})
  endif()
endfunction()
