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

# corvala_add_test(NAME name SOURCES a_test.cpp ... LIBS lib ... [LABELS l ...])
# One GoogleTest binary, registered with CTest as one test. Every unit test carries
# the label "unit" (the sanitizer run selects it) plus the labels given.
function(corvala_add_test)
  if(CORVALA_FUZZ)
    return()  # the fuzz build compiles parsers and fuzz targets only
  endif()
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "unit;${T_LABELS}")
endfunction()

if(CORVALA_FUZZ)
  # clang 16 implements what libstdc++'s <expected> needs but still reports the
  # older concepts level, which hides std::expected; state the level it has.
  add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L
                      -fsanitize=fuzzer-no-link,address,undefined)
endif()
