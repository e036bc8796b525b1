include(GoogleTest)

# The install-shaped program folder that the build assembles.
set(CORVANE_DIST_DIR ${CMAKE_BINARY_DIR}/dist)
file(MAKE_DIRECTORY ${CORVANE_DIST_DIR})

# Puts a program or shared library of the program folder there.
function(corvane_deliverable target)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CORVANE_DIST_DIR}
    LIBRARY_OUTPUT_DIRECTORY ${CORVANE_DIST_DIR})
endfunction()

# corvane_add_test(NAME n SOURCES ... [LIBS ...] [LABELS unit|net|ui] [TSAN] [RESOURCE_LOCK lock]
#                  [DEPENDS targets...] [DEFINES NAME=value...] [LAUNCHER program args...])
# TSAN: the test is also built and run by the ThreadSanitizer preset (which holds no other test).
# DEPENDS: targets built before the test (programs and files it uses); DEFINES: compile definitions.
# LAUNCHER: the program (with its arguments) that runs the test executable, e.g. dbus-run-session --.
# ENVIRONMENT: NAME=value entries the test runs with (and the programs it starts).
function(corvane_add_test)
  cmake_parse_arguments(T "TSAN" "NAME;RESOURCE_LOCK" "SOURCES;LIBS;LABELS;DEPENDS;DEFINES;LAUNCHER;ENVIRONMENT" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  # The ThreadSanitizer build holds only the tests that opted in.
  if(CORVANE_SANITIZE STREQUAL "thread" AND NOT T_TSAN)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(T_DEPENDS)
    add_dependencies(${T_NAME} ${T_DEPENDS})
  endif()
  if(T_DEFINES)
    target_compile_definitions(${T_NAME} PRIVATE ${T_DEFINES})
  endif()
  if(T_LAUNCHER)
    set_property(TARGET ${T_NAME} PROPERTY CROSSCOMPILING_EMULATOR ${T_LAUNCHER})
  endif()
  if(T_TSAN)
    set_property(GLOBAL APPEND PROPERTY CORVANE_TSAN_TESTS ${T_NAME})
  endif()
  # A list value must reach the discovered tests as one property value.
  string(REPLACE ";" "\\;" _labels "${T_LABELS}")
  set(_props LABELS "${_labels}")
  if(T_RESOURCE_LOCK)
    list(APPEND _props RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  if(T_ENVIRONMENT)
    string(REPLACE ";" "\\;" _environment "${T_ENVIRONMENT}")
    list(APPEND _props ENVIRONMENT "${_environment}")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${_props} TIMEOUT 300)
endfunction()

function(corvane_finish_tsan_target)
  get_property(_tests GLOBAL PROPERTY CORVANE_TSAN_TESTS)
  add_custom_target(tsan_tests)
  if(_tests)
    add_dependencies(tsan_tests ${_tests})
  endif()
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/Subdirs.cmake)
