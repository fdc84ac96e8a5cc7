# Shared helpers for the library CMake files.

# oxa_add_library(NAME SOURCES...): a static library with its public include dir.
function(oxa_add_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
endfunction()

# oxa_add_py_library(NAME SOURCES...): the Python-facing part of a library
# (its register function and bindings); built only with the extension.
function(oxa_add_py_library name)
  if(NOT OXA_BUILD_EXTENSION)
    return()
  endif()
  add_library(${name} STATIC ${ARGN})
  target_link_libraries(${name} PUBLIC oxa_py)
endfunction()

# oxa_add_gtest(NAME SOURCES... LIBS libs...): one GoogleTest binary under CTest.
function(oxa_add_gtest name)
  if(NOT OXA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

# oxa_add_bench(NAME SOURCES... LIBS libs... [SQLITE]): a native benchmark
# program that bench/run.py starts. SQLITE: it measures against SQLite's C
# library (libsqlite3-dev), which only the tests and the benchmarks install,
# so without it the program is left out and everything else still builds.
function(oxa_add_bench name)
  cmake_parse_arguments(B "SQLITE" "" "LIBS" ${ARGN})
  if(B_SQLITE)
    find_package(SQLite3 QUIET)
    if(NOT SQLite3_FOUND)
      get_property(told GLOBAL PROPERTY OXA_BENCH_TOLD_NO_SQLITE)
      if(NOT told)
        message(STATUS "bench: the programs that measure against SQLite are left out: "
                       "its C library is missing (scripts/bootstrap bench)")
        set_property(GLOBAL PROPERTY OXA_BENCH_TOLD_NO_SQLITE TRUE)
      endif()
      return()
    endif()
    # CMake names the target SQLite3::SQLite3 from 4.1 on, SQLite::SQLite3 before.
    if(TARGET SQLite3::SQLite3)
      list(APPEND B_LIBS SQLite3::SQLite3)
    else()
      list(APPEND B_LIBS SQLite::SQLite3)
    endif()
  endif()
  add_executable(${name} ${B_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${B_LIBS})
endfunction()

# libdeflate: CRC-32 (the zlib polynomial) with carry-less-multiply folding,
# several times faster than zlib's on the page-checksum hot path.
if(NOT TARGET oxa::libdeflate)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
  add_library(oxa::libdeflate ALIAS PkgConfig::LIBDEFLATE)
endif()
