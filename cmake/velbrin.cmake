# Shared settings for the project's own targets: warnings, sanitizers and the test helper.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
include(GoogleTest)

set(VELBRIN_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

# velbrin_defaults(target): warnings as the project keeps them, sanitizers in the debug preset.
function(velbrin_defaults target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)
  if(VELBRIN_SANITIZE)
    target_compile_options(${target} PRIVATE ${VELBRIN_SANITIZER_FLAGS})
    target_link_options(${target} PRIVATE ${VELBRIN_SANITIZER_FLAGS})
  endif()
endfunction()

# velbrin_test(NAME name SOURCES a_test.cpp ... [LIBS extra ...] [LABELS ...] [TIMEOUT s])
# One GoogleTest program; its cases are registered with CTest one by one when it is built.
function(velbrin_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  velbrin_defaults(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE velbrin_core GTest::gtest GTest::gtest_main GTest::gmock ${T_LIBS})
  target_compile_definitions(${T_NAME} PRIVATE
    VELBRIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELBRIN_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
