# Run after a test binary is linked (see pellora_suite_tests in the top CMakeLists.txt): lists the binary's
# tests and writes a ctest test for each suite, which runs the suite's tests in one process; a suite of
# more than CHUNK tests is split into tests of CHUNK each ("Suite/1", "Suite/2", ...), so that no one
# process holds up the end of a parallel run.
#   -DBINARY= the test binary  -DOUT= the ctest file to write  -DWORKDIR= its working directory
#   -DTIMEOUT= seconds per test: a ctest test of several tests has three times that (a hang still ends
#               it, and a slow machine does not fail a suite that is only slow)
#   -DCHUNK= tests per process at most
#   -DSETTINGS= a file that sets ALONE (the suites whose tests run one per process) and PROPERTIES (the
#               text of further properties for every ctest test)
cmake_minimum_required(VERSION 3.25)
set(ALONE "")
set(PROPERTIES "")
if(SETTINGS)
  include("${SETTINGS}")
endif()
# Listing takes a second; on a machine loaded many times over its cores a freshly linked binary has taken
# more than a minute to start, so the limit only catches a binary that hangs.
execute_process(COMMAND "${BINARY}" --gtest_list_tests
                OUTPUT_VARIABLE listed ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 300)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "${BINARY} --gtest_list_tests failed (${rc}):\n${listed}${errors}")
endif()
string(REPLACE ";" "\\;" listed "${listed}")
string(REPLACE "\n" ";" lines "${listed}")

math(EXPR group_timeout "${TIMEOUT} * 3")
set(script "")
function(add_one name filter timeout)
  string(APPEND script
         "add_test([==[${name}]==] [==[${BINARY}]==] [==[--gtest_filter=${filter}]==] --gtest_also_run_disabled_tests)\n"
         "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] TIMEOUT ${timeout}${PROPERTIES})\n")
  set(script "${script}" PARENT_SCOPE)
endfunction()
function(add_suite suite tests)
  list(LENGTH tests count)
  # A parameterised suite is listed as "Instance/Suite", a typed one as "Suite/0".
  string(REGEX REPLACE "^[^/]*/" "" bare "${suite}")
  string(REGEX REPLACE "/[0-9]+$" "" bare "${bare}")
  string(REGEX REPLACE "/[0-9]+$" "" plain "${suite}")
  if(count EQUAL 0)
    return()
  elseif(suite IN_LIST ALONE OR bare IN_LIST ALONE OR plain IN_LIST ALONE)
    foreach(test IN LISTS tests)
      add_one("${suite}.${test}" "${suite}.${test}" ${TIMEOUT})
    endforeach()
  elseif(count EQUAL 1)
    add_one("${suite}" "${suite}.*" ${TIMEOUT})
  elseif(count LESS_EQUAL CHUNK)
    add_one("${suite}" "${suite}.*" ${group_timeout})
  else()
    set(part 0)
    set(filter "")
    set(in 0)
    foreach(test IN LISTS tests)
      string(APPEND filter "${suite}.${test}:")
      math(EXPR in "${in} + 1")
      if(in EQUAL CHUNK)
        math(EXPR part "${part} + 1")
        add_one("${suite}/${part}" "${filter}" ${group_timeout})
        set(filter "")
        set(in 0)
      endif()
    endforeach()
    if(in GREATER 0)
      math(EXPR part "${part} + 1")
      add_one("${suite}/${part}" "${filter}" ${group_timeout})
    endif()
  endif()
  set(script "${script}" PARENT_SCOPE)
endfunction()

# A suite's line starts in the first column ("Suite." or "Prefix/Suite/0.  # TypeParam = ..."), its tests'
# lines are indented ("  Test" or "  Case/0  # GetParam() = ...").
set(suite "")
set(tests "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.")
    add_suite("${suite}" "${tests}")
    set(suite "${CMAKE_MATCH_1}")
    set(tests "")
  elseif(line MATCHES "^  ([^ ]+)")
    list(APPEND tests "${CMAKE_MATCH_1}")
  endif()
endforeach()
add_suite("${suite}" "${tests}")
file(WRITE "${OUT}" "${script}")
