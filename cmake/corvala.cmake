# Shared build settings and helpers of the Corvala project.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
if(NOT CORVALA_FUZZ)
  find_package(GTest REQUIRED)
endif()

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)

if(CORVALA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

include(GoogleTest)

# Every unit test program: the sanitizer tree builds only these (and what they need).
if(NOT CORVALA_FUZZ)
  add_custom_target(corvala_unit_tests)
endif()

# A tree whose library unit tests run in another (CI runs them in the sanitizer
# tree) leaves them out; the unit tests of the programs in apps/ stay, since the
# sanitizer tree does not build every program.
option(CORVALA_LIBRARY_UNIT_TESTS "Build and register the unit tests of the libraries" ON)

# corvala_add_test(NAME name SOURCES a_test.cpp ... LIBS lib ... [LABELS l ...])
# One GoogleTest binary, registered with CTest as one test. Every unit test carries
# the label "unit" (the sanitizer run selects it) plus the labels given.
function(corvala_add_test)
  if(CORVALA_FUZZ)
    return()  # the fuzz build compiles parsers and fuzz targets only
  endif()
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  set(apps_dir "${PROJECT_SOURCE_DIR}/apps")
  cmake_path(IS_PREFIX apps_dir "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE in_apps)
  if(NOT CORVALA_LIBRARY_UNIT_TESTS AND NOT in_apps)
    # Still a target, so that the lines after it in its folder hold; never built.
    add_executable(${T_NAME} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "unit;${T_LABELS}")
  add_dependencies(corvala_unit_tests ${T_NAME})
endfunction()

if(CORVALA_FUZZ)
  # clang 16 implements what libstdc++'s <expected> needs but still reports the
  # older concepts level, which hides std::expected; state the level it has.
  add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L
                      -fsanitize=fuzzer-no-link,address,undefined)
endif()

# Options only for the test programs' own code (for example a lower -O level in
# a tree that exists only to run the tests); the libraries they test keep the
# build type's flags.
set(CORVALA_TEST_COMPILE_OPTIONS "" CACHE STRING "Extra compile options of the test programs")

# Marks libraries that only tests link (clients, fakes, harnesses): they are
# compiled as test code.
function(corvala_test_code)
  set_target_properties(${ARGN} PROPERTIES CORVALA_TEST_CODE ON)
endfunction()

# Precompiled headers. Half of a typical translation unit's compile time here is
# parsing the standard library, nlohmann/json, GoogleTest and, in the server,
# Boost.Asio and Beast. gcc accepts a precompiled header only under the flags,
# -fPIC/-fPIE and predefined macros it was made with, so there is one per kind
# of target: libraries and test programs (with GoogleTest), each with or without
# Asio and Beast. Each is compiled once and reused by every target of its kind.
# Targets with the property CORVALA_NO_PCH are left alone. gcc only; the clang
# fuzz build is small.
option(CORVALA_PCH "Share precompiled headers between targets (gcc)" ON)
# ccache caches what is compiled with a precompiled header only when told that
# the header's macros and time stamps need not match.
foreach(lang C CXX)
  if(CORVALA_PCH AND CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "ccache$")
    set(CMAKE_${lang}_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros
        ${CMAKE_${lang}_COMPILER_LAUNCHER})
  endif()
endforeach()

set(CORVALA_PCH_COMMON
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <expected> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread> <vector>
  <nlohmann/json.hpp>)
set(CORVALA_PCH_ASIO
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/experimental/channel.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/use_awaitable.hpp>
  <boost/beast/core/flat_buffer.hpp> <boost/beast/http.hpp> <boost/beast/websocket.hpp>)
# Targets that link one of these directly compile Asio and Beast code.
set(CORVALA_PCH_ASIO_LINKS Boost::headers corvala_asio corvala_http_text corvala_server corvala_http corvala_ws corvala_ws_harness
  corvala_server_testing corvala_e2e_support)

function(_corvala_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _corvala_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once at the end of the top-level CMakeLists.txt, when every target exists.
function(corvala_finish_targets)
  _corvala_collect_targets(${PROJECT_SOURCE_DIR} targets)
  set(use_pch ${CORVALA_PCH})
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(use_pch OFF)
  endif()
  if(use_pch)
    set(dir ${CMAKE_BINARY_DIR}/pch)
    file(WRITE ${dir}/pch_library.cpp "// holds a precompiled header for libraries\n")
    file(WRITE ${dir}/pch_test.cpp "// holds a precompiled header for test programs\nint main() { return 0; }\n")
    foreach(flavour IN ITEMS plain asio)
      set(headers ${CORVALA_PCH_COMMON})
      if(flavour STREQUAL "asio")
        list(APPEND headers ${CORVALA_PCH_ASIO})
      endif()
      add_library(corvala_pch_library_${flavour} STATIC ${dir}/pch_library.cpp)
      target_precompile_headers(corvala_pch_library_${flavour} PRIVATE ${headers})
      add_executable(corvala_pch_test_${flavour} ${dir}/pch_test.cpp)
      target_link_libraries(corvala_pch_test_${flavour} PRIVATE GTest::gtest GTest::gmock)
      if(flavour STREQUAL "asio")
        # With the macros that select Asio's and Beast's compiled parts.
        target_link_libraries(corvala_pch_library_asio PRIVATE corvala_asio)
        target_link_libraries(corvala_pch_test_asio PRIVATE corvala_asio)
      endif()
      target_compile_options(corvala_pch_test_${flavour} PRIVATE ${CORVALA_TEST_COMPILE_OPTIONS})
      target_precompile_headers(corvala_pch_test_${flavour} PRIVATE ${headers} <gtest/gtest.h> <gmock/gmock.h>)
    endforeach()
  endif()
  foreach(target IN LISTS targets)
    get_target_property(imported ${target} IMPORTED)
    get_target_property(type ${target} TYPE)
    if(imported OR NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(libs ${target} LINK_LIBRARIES)
    if(NOT libs)
      set(libs "")
    endif()
    get_target_property(test_code ${target} CORVALA_TEST_CODE)
    set(kind "")
    if(test_code OR "GTest::gtest" IN_LIST libs OR "GTest::gtest_main" IN_LIST libs)
      set(kind test)
      target_compile_options(${target} PRIVATE ${CORVALA_TEST_COMPILE_OPTIONS})
      if(type STREQUAL "STATIC_LIBRARY")
        # Only linked into test programs: compiled like them (-fPIE, GoogleTest's
        # macros), so that their precompiled header serves it too.
        set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
        target_compile_options(${target} PRIVATE -fPIE)
        target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock)
      endif()
    elseif(type STREQUAL "STATIC_LIBRARY")
      set(kind library)
    endif()
    get_target_property(no_pch ${target} CORVALA_NO_PCH)
    if(NOT use_pch OR no_pch OR kind STREQUAL "")
      continue()
    endif()
    set(flavour plain)
    foreach(lib IN LISTS CORVALA_PCH_ASIO_LINKS)
      if(lib IN_LIST libs)
        set(flavour asio)
      endif()
    endforeach()
    target_precompile_headers(${target} REUSE_FROM corvala_pch_${kind}_${flavour})
  endforeach()
endfunction()
