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

# libdeflate: CRC-32 (the zlib polynomial) with carry-less-multiply folding,
# several times faster than zlib's on the page-checksum hot path.
if(NOT TARGET oxa::libdeflate)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
  add_library(oxa::libdeflate ALIAS PkgConfig::LIBDEFLATE)
endif()
