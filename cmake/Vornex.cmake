# Shared helpers for the project's CMake files.

# The headers precompiled once for the libraries, and with GoogleTest's for
# the test programs and benchmarks (VORNEX_PCH): those that most sources
# include, directly or through the project's own headers.
set(VORNEX_PRECOMPILED_HEADERS
  <algorithm> <any> <array> <atomic> <chrono> <condition_variable> <coroutine> <deque> <filesystem>
  <fstream> <functional> <future> <map> <memory> <mutex> <optional> <random> <set> <span> <sstream>
  <string> <thread> <unordered_map> <variant> <vector>
  <cerrno> <cstring> <fcntl.h> <sys/socket.h> <sys/stat.h> <sys/wait.h> <unistd.h>)

# vornex_test(NAME SOURCES src... LIBS lib... [RESOURCE_LOCK name] [TIMEOUT seconds])
# One GoogleTest executable whose cases are registered with CTest one by one.
# RESOURCE_LOCK keeps its cases from running beside other cases holding the
# same lock (for example the machine's loop devices and /dev nodes), in this
# CTest run and in any other on the machine (see tests/support/MachineLock.cpp).
# TIMEOUT (300 seconds by default) bounds each case.
# Every test program links VornexTestCommon (built once, in tests/support) and
# reuses its precompiled headers when VORNEX_PCH is on.
function(vornex_test name)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} VornexTestCommon GTest::gtest GTest::gmock GTest::gtest_main
                                        Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  if(VORNEX_PCH)
    target_precompile_headers(${name} REUSE_FROM VornexTestCommon)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
    set(lock VornexMachineLock_${ARG_RESOURCE_LOCK})
    if(NOT TARGET ${lock})
      add_library(${lock} OBJECT ${PROJECT_SOURCE_DIR}/tests/support/MachineLock.cpp)
      target_link_libraries(${lock} PRIVATE GTest::gtest)
      target_compile_definitions(${lock} PRIVATE VORNEX_MACHINE_LOCK="${ARG_RESOURCE_LOCK}")
    endif()
    target_link_libraries(${name} PRIVATE ${lock})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# vornex_libraries_reuse_precompiled_headers(FROM DIR...)
# Every C++ library defined in DIR or its subfolders (static, shared or object
# library) that has no precompiled header of its own reuses FROM's.
function(vornex_libraries_reuse_precompiled_headers from)
  foreach(dir ${ARGN})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      get_target_property(own ${target} PRECOMPILE_HEADERS)
      get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
      if(type MATCHES "^(STATIC|SHARED|OBJECT)_LIBRARY$" AND NOT target STREQUAL from AND NOT own AND NOT reused)
        target_precompile_headers(${target} REUSE_FROM ${from})
      endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    if(subdirs)
      vornex_libraries_reuse_precompiled_headers(${from} ${subdirs})
    endif()
  endforeach()
endfunction()

# vornex_helper_objects(NAME SOURCES src... LIBS lib... [INCLUDES dir...])
# The sources of a test helper that is built as several programs, one per
# identity or embedded property list (vornex_embed_bundle), compiled once:
# each program is `add_executable(PROGRAM)` linked PRIVATE to NAME, which
# brings the objects, LIBS and INCLUDES.
function(vornex_helper_objects name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_library(${name} OBJECT ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  if(ARG_INCLUDES)
    target_include_directories(${name} PUBLIC ${ARG_INCLUDES})
  endif()
endfunction()

# vornex_benchmark(NAME SOURCES src... LIBS lib...)
function(vornex_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  # A program, as the test programs are: their precompiled headers fit.
  if(VORNEX_PCH)
    target_precompile_headers(${name} REUSE_FROM VornexTestCommon)
  endif()
endfunction()

# vornex_fuzzer(NAME SOURCES src... LIBS lib...)
# A libFuzzer target; CTest runs it for a bounded number of iterations.
function(vornex_fuzzer name)
  cmake_parse_arguments(ARG "" "RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_RUNS)
    set(ARG_RUNS 200000)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  add_dependencies(fuzzers ${name})
  add_test(NAME fuzz.${name} COMMAND ${name} -runs=${ARG_RUNS} -seed=1)
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 600)
endfunction()

# vornex_embed_bundle(TARGET [INFO_PLIST file] [LAUNCHD_PLIST file]
#                     [ENTITLEMENTS_PLIST file] [TEAM id IDENTIFIER id])
# Embeds a program's information and launch property lists, the entitlements
# it is signed with and its code identity (team identifier, signing
# identifier) into sections of its executable, where Platform/XPC and
# Platform/CodeSigning read them back.
function(vornex_embed_bundle target)
  cmake_parse_arguments(ARG "" "INFO_PLIST;LAUNCHD_PLIST;ENTITLEMENTS_PLIST;TEAM;IDENTIFIER" "" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.bundle)
  set(asm "")
  set(depends "")
  if(ARG_TEAM OR ARG_IDENTIFIER)
    if(NOT ARG_TEAM OR NOT ARG_IDENTIFIER)
      message(FATAL_ERROR "vornex_embed_bundle(${target}): TEAM and IDENTIFIER go together")
    endif()
    file(GENERATE OUTPUT ${dir}/identity CONTENT "${ARG_TEAM}\n${ARG_IDENTIFIER}\n")
    string(APPEND asm ".pushsection .vornex.identity,\\\"\\\",@progbits\\n.incbin \\\"${dir}/identity\\\"\\n.popsection\\n")
    list(APPEND depends ${dir}/identity)
  endif()
  foreach(kind INFO LAUNCHD ENTITLEMENTS)
    if(ARG_${kind}_PLIST)
      get_filename_component(file ${ARG_${kind}_PLIST} ABSOLUTE)
      string(TOLOWER ${kind} section)
      string(APPEND asm ".pushsection .vornex.${section}_plist,\\\"\\\",@progbits\\n.incbin \\\"${file}\\\"\\n.popsection\\n")
      list(APPEND depends ${file})
    endif()
  endforeach()
  file(GENERATE OUTPUT ${dir}/embed.c CONTENT "__asm__(\"${asm}\");\n")
  target_sources(${target} PRIVATE ${dir}/embed.c)
  # (A precompiled header of the target is C++'s; this source is C.)
  set_source_files_properties(${dir}/embed.c PROPERTIES OBJECT_DEPENDS "${depends}" SKIP_PRECOMPILE_HEADERS ON)
endfunction()
