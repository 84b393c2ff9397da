# One GoogleTest executable per test source file in <dir>/tests, so a test file
# being edited never breaks the build of another. Shared test code goes in
# <dir>/tests/support/*.cpp and is compiled into every test of the folder;
# what several folders share is the library testsupport, which every test
# links.
# Every test finds the build and source folders in XPS_BUILD_DIR and
# XPS_SOURCE_DIR, set before main unless the caller set them already.
file(WRITE ${CMAKE_BINARY_DIR}/test_environment.cpp.in [=[
#include <cstdlib>
namespace {
struct TestEnvironment {
  TestEnvironment() {
    setenv("XPS_BUILD_DIR", "@CMAKE_BINARY_DIR@", 0);
    setenv("XPS_SOURCE_DIR", "@CMAKE_SOURCE_DIR@", 0);
  }
} const testEnvironment;
}  // namespace
]=])
configure_file(${CMAKE_BINARY_DIR}/test_environment.cpp.in ${CMAKE_BINARY_DIR}/test_environment.cpp @ONLY)

# THREADS names the tests that run code on two or more threads at once (the
# part queues, the property bag, the chain, the package writer's spool
# workers, xpsfilter's signal watcher): a test file's stem for all its tests,
# or <stem>.<Suite>.<Test> for one test, `*` matching any run of characters.
# They carry the label "threads" beside the folder's, and CI runs that label
# under ThreadSanitizer. A test that starts a thread and joins it before doing
# anything else runs on one thread at a time and is not labelled.
function(xps_add_tests dir)
  cmake_parse_arguments(ARG "" "" "LIBS;THREADS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
  file(GLOB support_sources CONFIGURE_DEPENDS ${dir}/tests/support/*.cpp)
  get_filename_component(area ${dir} NAME)
  foreach(entry ${ARG_THREADS})
    string(REGEX MATCH "^[^.]+" stem "${entry}")
    if(NOT EXISTS ${dir}/tests/${stem}.cpp)
      message(FATAL_ERROR "THREADS ${entry}: there is no ${dir}/tests/${stem}.cpp")
    endif()
  endforeach()
  foreach(src ${test_sources})
    get_filename_component(stem ${src} NAME_WE)
    set(target ${area}_${stem})
    add_executable(${target} ${src} ${support_sources} ${CMAKE_BINARY_DIR}/test_environment.cpp)
    target_include_directories(${target} PRIVATE ${dir}/tests ${dir}/src)
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} testsupport GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${area})
    set(patterns "")
    foreach(entry ${ARG_THREADS})
      if(entry STREQUAL stem)
        list(APPEND patterns "*")
      elseif(entry MATCHES "^${stem}\\.(.+)$")
        list(APPEND patterns "${CMAKE_MATCH_1}")
      endif()
    endforeach()
    if(patterns)
      xps_label_discovered_tests(${target} "${area};threads" ${patterns})
    endif()
  endforeach()
endfunction()

# Gives the tests of <target> that match one of the patterns (`*` any run of
# characters) the labels LABELS. The tests are discovered when CTest runs, so
# this is a CTest script that runs after the discovery's; it warns of a
# pattern that matches no test, a test renamed or removed.
function(xps_label_discovered_tests target labels)
  set(regexes "")
  foreach(pattern ${ARGN})
    string(REPLACE "." "\\." regex "${pattern}")
    string(REPLACE "*" ".*" regex "${regex}")
    string(APPEND regexes " [==[${regex}]==]")
  endforeach()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${script} "\
set(xps_unmatched${regexes})
foreach(xps_test IN LISTS ${target}_TESTS)
  foreach(xps_regex${regexes})
    if(xps_test MATCHES \"^\${xps_regex}$\")
      set_tests_properties(\"\${xps_test}\" PROPERTIES LABELS \"${labels}\")
      list(REMOVE_ITEM xps_unmatched \"\${xps_regex}\")
    endif()
  endforeach()
endforeach()
if(${target}_TESTS AND xps_unmatched)
  message(WARNING \"${target}: no test matches \${xps_unmatched}\")
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# A filter library (called from its folder): the framework compiled in with
# hidden visibility and only the entry points of <name>.map exported, the Linux
# counterpart of the library's module definition. With CORE <lib>, the
# folder's src/*.cpp are built once as the static library <lib> (hidden
# visibility, src/ as its public include folder), linked into the filter
# library and available to the folder's tests.
function(xps_add_filter name)
  cmake_parse_arguments(ARG "" "CORE" "" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} SHARED ${sources})
  set_target_properties(${name} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/filters)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE framework platform)
  set(map ${CMAKE_CURRENT_SOURCE_DIR}/${name}.map)
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL -Wl,--version-script=${map})
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${map})
  if(ARG_CORE)
    file(GLOB core_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
    add_library(${ARG_CORE} STATIC ${core_sources})
    set_target_properties(${ARG_CORE} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
      POSITION_INDEPENDENT_CODE ON)
    target_include_directories(${ARG_CORE} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${ARG_CORE} PUBLIC framework platform)
    target_link_libraries(${name} PRIVATE ${ARG_CORE})
  endif()
endfunction()

# A resource library: the STRINGTABLE of a resource script (tools/rc_strings.py)
# compiled into the shared object OUTPUT, whose only content is the string
# table LoadStringW reads. It is compiled with the compiler alone, without the
# build's sanitizer flags, so that any program can load it; it is written
# under a temporary name and then renamed, so an interrupted build never
# leaves half a file.
function(xps_add_string_library target rc output)
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${target}_strings.cpp)
  add_custom_command(OUTPUT ${generated}
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/rc_strings.py ${rc} ${generated}
    DEPENDS ${rc} ${CMAKE_SOURCE_DIR}/tools/rc_strings.py VERBATIM)
  get_filename_component(output_dir ${output} DIRECTORY)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${output_dir}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -shared -fPIC -O1 -I${CMAKE_SOURCE_DIR}/platform/include
            -o ${output}.tmp ${generated}
    COMMAND ${CMAKE_COMMAND} -E rename ${output}.tmp ${output}
    DEPENDS ${generated} ${CMAKE_SOURCE_DIR}/platform/include/standin/resources.h VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()
