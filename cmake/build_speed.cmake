# What keeps a fresh build short on a small machine: precompiled headers for the
# third-party and standard headers nearly every file includes, a lighter optimisation
# level for test code, and lld when the machine has it.
#
# qm_precompile(<target> [FMT] [TESTS] [REUSE_FROM <target>]) gives <target> a precompiled
# header of the standard headers and nlohmann/json; FMT adds fmt (only for targets that
# link it: the header-only and the shared library define it differently), TESTS adds
# GoogleTest and GoogleMock. REUSE_FROM takes another target's header instead of building
# one more: the two must be compiled with the same options, and the user must define every
# macro the other target defines, with the same value (GCC ignores the header otherwise,
# with a -Winvalid-pch warning).
include(CheckLinkerFlag)

option(QUILLMOTH_PCH "Precompile the widely included third-party and standard headers" ON)
option(QUILLMOTH_LLD "Link with lld when the compiler can use it" ON)

# ccache only caches a file compiled with a precompiled header when told that the
# header's macros and time stamps may be trusted; without this it compiles every such
# file again.
if(QUILLMOTH_PCH)
  foreach(lang C CXX)
    if(CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "ccache" AND NOT CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "SLOPPINESS")
      set(CMAKE_${lang}_COMPILER_LAUNCHER
        ${CMAKE_COMMAND} -E env "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
        ${CMAKE_${lang}_COMPILER_LAUNCHER})
    endif()
  endforeach()
endif()

# A CI build is thrown away after its tests: line tables are enough there (a crash's
# backtrace still names files and lines), and full debug information of the libraries is
# about a third of their compile time.
option(QUILLMOTH_LINE_TABLES_ONLY "Debug information as line tables only, for every target" OFF)
if(QUILLMOTH_LINE_TABLES_ONLY)
  add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
endif()

# Unity builds: each batch of a target's files compiles as one translation unit, so the
# headers and the templates they instantiate (nlohmann/json above all) are compiled once
# per batch instead of once per file: about half the CPU time of a fresh build. An
# incremental build then recompiles the whole batch of a changed file, so this is for
# builds made once (CI); local builds keep it off unless asked. A file whose file-local
# names clash with a neighbour's is left out of the batches (app/cmake/unity.cmake).
option(QUILLMOTH_UNITY "Compile each target's files in batches (unity build)" OFF)
set(QUILLMOTH_UNITY_BATCH 12 CACHE STRING "Files per unity batch")
if(QUILLMOTH_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${QUILLMOTH_UNITY_BATCH})
endif()

# The optimisation level of everything but the test code in a RelWithDebInfo build, in
# place of the build type's -O2. CI sets -O1 (scripts/build.sh): about a fifth less
# compile time for code that runs only the tests; a release build keeps -O2.
set(QUILLMOTH_OPT_LEVEL "" CACHE STRING "Optimisation flag of a RelWithDebInfo build instead of -O2 (e.g. -O1)")
if(QUILLMOTH_OPT_LEVEL)
  add_compile_options($<$<CONFIG:RelWithDebInfo>:${QUILLMOTH_OPT_LEVEL}>)
endif()

if(QUILLMOTH_LLD)
  check_linker_flag(CXX "-fuse-ld=lld" QM_HAVE_LLD)
  if(QM_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Test code: line tables only (a failing test's backtrace still names files and lines)
# and -Og, which compiles about a third faster than -O2; the code under test keeps the
# build type's level, since it is compiled into the libraries.
set(QM_TEST_COMPILE_OPTIONS $<$<CONFIG:Debug,RelWithDebInfo>:-g1> $<$<CONFIG:RelWithDebInfo>:-Og>)

set(QM_PCH_STD
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdlib>
  <cstring> <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
  <set> <span> <sstream> <stop_token> <string> <string_view> <system_error> <thread>
  <utility> <vector>)

function(qm_precompile target)
  if(NOT QUILLMOTH_PCH)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "FMT;TESTS" "REUSE_FROM" "")
  if(arg_REUSE_FROM)
    target_precompile_headers(${target} REUSE_FROM ${arg_REUSE_FROM})
    return()
  endif()
  set(headers ${QM_PCH_STD} <nlohmann/json.hpp>)
  if(arg_FMT)
    list(APPEND headers <fmt/format.h>)
  endif()
  if(arg_TESTS)
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
