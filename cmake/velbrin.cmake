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

# The dynamic symbols of the project's programs: none of their own. A program carries its own
# copies of inline and template code from the standard headers (std::shared_ptr's control block,
# for one); exported, such a copy takes the place of the same-named copy inside every shared
# library the program loads, since the dynamic linker binds a library's calls to the program's
# definition first. The linker exports these whenever a library on the link line defines them too,
# and GTK's link flags (-Wl,--export-dynamic) export everything else. In the sanitizer build the
# program's copies are instrumented, and a library built without RTTI (the JavaScript engine of
# WebKitGTK) then runs into the vptr check on objects it made itself. No program here is a plug-in
# host or looks its own symbols up, so each keeps them all local; the linker still exports the
# data it copies from libraries (copy relocations), which those libraries need.
set(VELBRIN_PROGRAM_EXPORTS ${PROJECT_BINARY_DIR}/velbrin-program-exports.map)
file(WRITE ${VELBRIN_PROGRAM_EXPORTS} "{\n  local: *;\n};\n")

# velbrin_defaults(target): warnings as the project keeps them, sanitizers in the debug preset,
# and for a program the symbol rule above.
function(velbrin_defaults target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)
  if(VELBRIN_SANITIZE)
    target_compile_options(${target} PRIVATE ${VELBRIN_SANITIZER_FLAGS})
    target_link_options(${target} PRIVATE ${VELBRIN_SANITIZER_FLAGS})
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE "LINKER:--version-script=${VELBRIN_PROGRAM_EXPORTS}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${VELBRIN_PROGRAM_EXPORTS})
  endif()
endfunction()

# velbrin_module(NAME name SOURCES a.h a.cpp ... [DEPS velbrin_other ... PkgConfig::X ...])
# One module folder of backend/src: a static library velbrin_<name> (an interface library when it
# has only headers) that velbrin_core gathers. DEPS are the modules and libraries it uses.
set(VELBRIN_COMMON_LIBS nlohmann_json::nlohmann_json spdlog::spdlog fmt::fmt Threads::Threads)
function(velbrin_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS" ${ARGN})
  set(target velbrin_${M_NAME})
  set(impl ${M_SOURCES})
  list(FILTER impl INCLUDE REGEX "\\.(c|cc|cpp)$")
  if(impl)
    add_library(${target} STATIC ${M_SOURCES})
    velbrin_defaults(${target})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/backend/src ${PROJECT_BINARY_DIR}/backend/generated)
    target_compile_definitions(${target} PUBLIC SPDLOG_FMT_EXTERNAL)
    target_link_libraries(${target} PUBLIC ${VELBRIN_COMMON_LIBS} ${M_DEPS})
  else()
    add_library(${target} INTERFACE ${M_SOURCES})
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/backend/src ${PROJECT_BINARY_DIR}/backend/generated)
    target_compile_definitions(${target} INTERFACE SPDLOG_FMT_EXTERNAL)
    target_link_libraries(${target} INTERFACE ${VELBRIN_COMMON_LIBS} ${M_DEPS})
  endif()
  target_link_libraries(velbrin_core INTERFACE ${target})
endfunction()

# velbrin_test(NAME name SOURCES a_test.cpp ... [LIBS velbrin_<module> ...] [LABELS ...] [TIMEOUT s])
# One GoogleTest program linking only the modules it names; its cases are registered with CTest one
# by one when it runs.
function(velbrin_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  velbrin_defaults(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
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
