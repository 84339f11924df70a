# What keeps a build from an empty tree short: a precompiled header where the
# outside headers outweigh the file's own code (the tests, with gtest), and
# unity batches. Neither changes what is built; both can be switched off. The
# linker is chosen for sound unwind tables, not speed (below).
#
# The core, the families and the windows get no precompiled header: loading
# one costs a file about as much as it saves there (measured on a loaded
# machine: a small file of the core 1.9 s without, 4.0 s with one; a window
# with Qt 16.3 s without, 17.7 s with one; a test 14.3 s without, 8.8 s with).

# The default preset keeps line tables only (-g1): crash backtraces and
# addr2line get functions, files and lines, and the compiles take a third less
# time than with full debug info (measured: the HTTP server 35.6 s with -g,
# 26.0 s with -g1; a test batch 42.1 s and 22.8 s). The asan and tsan presets
# build with full debug info for a debugger.

option(ORDALINK_PCH "Precompile gtest and the standard headers for the test executables" ON)

# The files of one test folder compile a few at a time as one (a unity
# build): they share gtest, the support headers and most templates, which a
# batch then parses and generates once (measured: tests/Classes/Text, seven
# files, 42.5 s one by one, 11.8 s as one). Names at file scope of the files of
# one folder must therefore differ, also in anonymous namespaces.
option(ORDALINK_UNITY_TESTS "Compile the files of a test folder in batches (unity build)" ON)
set(ORDALINK_UNITY_BATCH_SIZE 8)

# The same for the libraries without Qt (the core and the families): their
# files share Boost.Asio/Beast, fmt and the core's headers. A file whose
# headers define macros or hide declarations its neighbours use is marked
# SKIP_UNITY_BUILD_INCLUSION where its library lists it.
option(ORDALINK_UNITY_LIBRARIES "Compile the files of a library in batches (unity build)" ON)
function(ordalink_unity target)
  if(ORDALINK_UNITY_LIBRARIES)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ORDALINK_UNITY_BATCH_SIZE})
    # A batch includes its files like headers: GCC would warn of every class
    # with a member whose type is in a file's anonymous namespace.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# A compiler cache caches files built with a precompiled header only when it
# may ignore the header's time stamps and defines (it hashes the header itself).
if(ORDALINK_PCH AND ORDALINK_CCACHE AND CMAKE_CXX_COMPILER_LAUNCHER STREQUAL ORDALINK_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime" ${ORDALINK_CCACHE})
endif()

# The linker of the program and the tests. GNU ld by default: LLD 14 pointed
# two `.cold` clones' search entries in .eh_frame_hdr at empty unwind entries,
# so an exception thrown there ended the program although a caller caught it.
# Another linker only once scripts/check-unwind passes on everything it links
# (scripts/test runs that check after every build).
set(ORDALINK_LINKER "bfd" CACHE STRING "Linker for -fuse-ld= (bfd; another only where scripts/check-unwind passes)")
if(ORDALINK_LINKER)
  add_link_options(-fuse-ld=${ORDALINK_LINKER})
endif()

set(ORDALINK_PCH_STANDARD
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <filesystem> <fstream>
  <functional> <map> <memory> <mutex> <optional> <span> <sstream> <stdexcept> <string>
  <string_view> <thread> <vector>
  <fmt/format.h> <fmt/printf.h>)
set(ORDALINK_PCH_TEST <gtest/gtest.h>)

# ordalink_precompile(<target> [REUSE <target>] [HEADERS <header>...])
#   With HEADERS the target gets a precompiled header of its own; with REUSE
#   it uses another target's, which must be built with the same flags (the
#   test support's, for the test executables without Qt).
function(ordalink_precompile target)
  if(NOT ORDALINK_PCH)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 PCH "" "REUSE" "HEADERS")
  if(PCH_REUSE)
    target_precompile_headers(${target} REUSE_FROM ${PCH_REUSE})
  else()
    target_precompile_headers(${target} PRIVATE ${PCH_HEADERS})
  endif()
endfunction()
