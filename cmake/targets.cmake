# kelo_shared_library(NAME OBJECTS <object-lib> MAP <version script>)
# A shared library made of one object library, exporting only what its version script lists.
# Tests link the object library directly so they can reach the internals.
function(kelo_shared_library name)
  cmake_parse_arguments(ARG "" "OBJECTS;MAP" "" ${ARGN})
  add_library(${name} SHARED $<TARGET_OBJECTS:${ARG_OBJECTS}>)
  target_link_libraries(${name} PRIVATE ${ARG_OBJECTS})
  target_link_options(${name} PRIVATE
    "-Wl,--version-script=${ARG_MAP}" ${KELO_NO_UNDEFINED_FLAG})
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${ARG_MAP})
endfunction()

# kelo_sources(VAR DIR...): every C/C++ source below the given folders, picked up when files are added.
function(kelo_sources var)
  set(all "")
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND all ${found})
  endforeach()
  list(SORT all)
  set(${var} ${all} PARENT_SCOPE)
endfunction()

# kelo_test(NAME SOURCES... LIBS... LABELS... [TESTBED] [THREADED] [TIMEOUT s])
# One GoogleTest executable; its cases are registered with CTest one by one.
# TESTBED: the cases need the local test service (mosquitto and the simulators) started by the fixture.
# THREADED: the executable is also built and run under ThreadSanitizer.
function(kelo_test name)
  cmake_parse_arguments(ARG "TESTBED;THREADED" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kelo_test_support GTest::gtest_main GTest::gmock Threads::Threads)
  set(labels ${ARG_LABELS})
  if(ARG_THREADED)
    list(APPEND labels threaded)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # Source, build and testbed folders reach the tests as compile definitions of kelo_test_support.
  # Labels and the environment are set by a script of our own after discovery: gtest_discover_tests
  # splits a list value in PROPERTIES ("LABELS unit threaded" would keep only the first label).
  # No test sees the developer's display: those that need one start an X server of their own.
  set(props TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "DISPLAY=")
  if(ARG_TESTBED)
    list(APPEND props FIXTURES_REQUIRED testbed)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS PROPERTIES ${props})
  set(environment "DISPLAY=")
  if(KELO_SANITIZER STREQUAL "thread")
    # GLib's slice allocator hands a block one thread freed to another thread without a free and
    # a malloc that ThreadSanitizer could see; each block then comes from malloc.
    list(APPEND environment "G_SLICE=always-malloc")
  endif()
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${label_script}
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\" ENVIRONMENT \"${environment}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
  set_property(GLOBAL APPEND PROPERTY KELO_TEST_TARGETS ${name})
  if(ARG_THREADED)
    set_property(GLOBAL APPEND PROPERTY KELO_THREADED_TEST_TARGETS ${name})
  endif()
endfunction()
