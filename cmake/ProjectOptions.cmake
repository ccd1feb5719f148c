# Flags for the project's own targets: high warnings, errors where VORNIDE_WERROR is set, the
# runtime linked statically on Windows (the DLL and test programs need no MinGW DLLs beside them),
# sanitizers for the native build.
add_library(vornide_options INTERFACE)
target_compile_options(vornide_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
if(VORNIDE_WERROR)
  target_compile_options(vornide_options INTERFACE -Werror)
endif()
target_include_directories(vornide_options INTERFACE "${PROJECT_SOURCE_DIR}/src")

if(WIN32)
  target_compile_definitions(vornide_options INTERFACE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
  # Everything links the C and C++ runtimes and winpthreads statically.
  add_link_options(-static -static-libgcc -static-libstdc++)
elseif(VORNIDE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# A test program: built, run by ctest (a Windows one through the Wine wrapper, with the main of tests/support/).
# Extra ctest properties (ENVIRONMENT for the ANSI code page, for instance) go through PROPERTIES.
include(GoogleTest)
function(vornide_add_gtest target)
  cmake_parse_arguments(T "" "TEST_PREFIX" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  if(WIN32)
    target_link_libraries(${target} PRIVATE ${T_LIBS} vornide_test_main vornide_options)
  else()
    target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main vornide_options)
  endif()
  if(NOT T_TEST_PREFIX)
    set(T_TEST_PREFIX "${target}.")
  endif()
  gtest_discover_tests(${target} TEST_PREFIX "${T_TEST_PREFIX}" DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES ${T_PROPERTIES})
endfunction()

# A copy of `target`'s image, `file_name` in this folder's build folder (target `stem` of it), whose import descriptor
# for `dll` has no lookup table, as older linkers leave it; the build stops if the image is not what the copier
# expects.
function(vornide_copy_without_import_lookup target dll file_name)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(copier "${PROJECT_SOURCE_DIR}/tools/drop_import_lookup.py")
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${file_name}")
  add_custom_command(OUTPUT "${output}"
                     COMMAND "${Python3_EXECUTABLE}" "${copier}" --dll "${dll}" "$<TARGET_FILE:${target}>" "${output}"
                     DEPENDS ${target} "${copier}"
                     COMMENT "Copying ${target} without the lookup table of its ${dll} imports"
                     VERBATIM)
  get_filename_component(stem "${file_name}" NAME_WE)
  add_custom_target(${stem} ALL DEPENDS "${output}")
endfunction()
