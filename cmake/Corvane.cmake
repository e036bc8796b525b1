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

# corvane_add_test(NAME n SOURCES ... [LIBS ...] [LABELS unit|net|ui] [TSAN] [FIXED_PORTS] [RESOURCE_LOCK lock]
#                  [DEPENDS targets...] [DEFINES NAME=value...] [LAUNCHER program args...])
# TSAN: the test is also built and run by the ThreadSanitizer preset (which holds no other test).
# FIXED_PORTS: the test uses the fixed ports 8886 to 8896 (the engine's range as shipped, the relay data
# server's 8886) and holds the ports lock; any other test's engine takes a free port
# (CORVANE_ENGINE_PORT=0), so that no two test programs, of this run or another, share one.
# DEPENDS: targets built before the test (programs and files it uses); DEFINES: compile definitions.
# LAUNCHER: the program (with its arguments) that runs the test executable, e.g. dbus-run-session --.
# ENVIRONMENT: NAME=value entries the test runs with (and the programs it starts).
function(corvane_add_test)
  cmake_parse_arguments(T "TSAN;FIXED_PORTS" "NAME;RESOURCE_LOCK" "SOURCES;LIBS;LABELS;DEPENDS;DEFINES;LAUNCHER;ENVIRONMENT" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  # The ThreadSanitizer build holds only the tests that opted in.
  if(CORVANE_SANITIZE STREQUAL "thread" AND NOT T_TSAN)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  set_property(TARGET ${T_NAME} PROPERTY CORVANE_TEST TRUE)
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
  # The discovered tests get their properties from a script that runs after the discovery, where a list
  # (two labels) stays one value: through the discovery's PROPERTIES it would be split into pairs and
  # shift every property after it (a lock among them) out of place.
  set(_props "LABELS \"${T_LABELS}\" TIMEOUT 300")
  set(_environment ${T_ENVIRONMENT})
  if(T_FIXED_PORTS)
    set(T_RESOURCE_LOCK ports)
  else()
    list(APPEND _environment CORVANE_ENGINE_PORT=0)
  endif()
  if(_environment)
    string(APPEND _props " ENVIRONMENT \"${_environment}\"")
  endif()
  if(T_RESOURCE_LOCK)
    string(APPEND _props " RESOURCE_LOCK \"${T_RESOURCE_LOCK}\"")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_LIST ${T_NAME}_TESTS)
  set(_after ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_properties.cmake)
  file(WRITE ${_after} "if(${T_NAME}_TESTS)\n  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES ${_props})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_after})
endfunction()

# corvane_add_net_test(NAME n [PEERS peer...] [PARTS part...] <corvane_add_test's other arguments>)
# A test against the local service, labelled net beside its other labels. Each peer is built before the
# test and handed to it by a definition:
#   service  the service program (corvane-service)          CORVANE_SERVICE_PROGRAM
#   oxcp     the transfer program of the OXTP engine        OXCP_PATH
#   config   the settings template of the program folder    CORVANE_CONFIG_TEMPLATE
# PARTS: the folders of service/ the test needs (relay, oxtp, lines, ...; oxcp brings peers/oxcp). The
# service is defined after the modules it tests, so its folders are what can be asked for: without one
# of them the test is not added.
function(corvane_add_net_test)
  cmake_parse_arguments(N "TSAN;FIXED_PORTS" "NAME;RESOURCE_LOCK"
    "PEERS;PARTS;SOURCES;LIBS;LABELS;DEPENDS;DEFINES;LAUNCHER;ENVIRONMENT" ${ARGN})
  set(_parts ${N_PARTS})
  if(oxcp IN_LIST N_PEERS)
    list(APPEND _parts peers/oxcp)
  endif()
  foreach(_part ${_parts})
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/service/${_part}/CMakeLists.txt)
      return()
    endif()
  endforeach()
  foreach(_peer ${N_PEERS})
    if(_peer STREQUAL "service")
      list(APPEND N_DEPENDS corvane-service)
      list(APPEND N_DEFINES CORVANE_SERVICE_PROGRAM="$<TARGET_FILE:corvane-service>")
    elseif(_peer STREQUAL "oxcp")
      list(APPEND N_DEPENDS oxcp)
      list(APPEND N_DEFINES OXCP_PATH="$<TARGET_FILE:oxcp>")
    elseif(_peer STREQUAL "config")
      list(APPEND N_DEPENDS config_resources)
      list(APPEND N_DEFINES CORVANE_CONFIG_TEMPLATE="${CORVANE_DIST_DIR}/config.dat")
    else()
      message(FATAL_ERROR "corvane_add_net_test(${N_NAME}): unknown peer ${_peer}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES N_DEPENDS)
  set(_labels net ${N_LABELS})
  list(REMOVE_DUPLICATES _labels)
  set(_flags)
  foreach(_flag TSAN FIXED_PORTS)
    if(N_${_flag})
      list(APPEND _flags ${_flag})
    endif()
  endforeach()
  if(N_RESOURCE_LOCK)
    list(APPEND _flags RESOURCE_LOCK ${N_RESOURCE_LOCK})
  endif()
  corvane_add_test(NAME ${N_NAME} ${_flags} LABELS ${_labels} SOURCES ${N_SOURCES} LIBS ${N_LIBS} DEPENDS ${N_DEPENDS}
    DEFINES ${N_DEFINES} LAUNCHER ${N_LAUNCHER} ENVIRONMENT ${N_ENVIRONMENT})
endfunction()

function(corvane_finish_tsan_target)
  get_property(_tests GLOBAL PROPERTY CORVANE_TSAN_TESTS)
  add_custom_target(tsan_tests)
  if(_tests)
    add_dependencies(tsan_tests ${_tests})
  endif()
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/Subdirs.cmake)

# Warnings are errors in product code, so that none comes back: every library and program of the tree
# except the tests, the helpers in tests/ folders and the benchmarks. Called once every folder is added.
function(corvane_product_warnings_are_errors)
  set(_dirs ${CMAKE_SOURCE_DIR})
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_subdirs DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subdirs})
    get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_target ${_targets})
      get_target_property(_type ${_target} TYPE)
      get_target_property(_test ${_target} CORVANE_TEST)
      get_target_property(_source ${_target} SOURCE_DIR)
      file(RELATIVE_PATH _where ${CMAKE_SOURCE_DIR} ${_source})
      if(_type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" AND NOT _test
         AND NOT _where MATCHES "(^|/)(tests|bench)(/|$)")
        target_compile_options(${_target} PRIVATE -Werror)
      endif()
    endforeach()
  endwhile()
endfunction()
