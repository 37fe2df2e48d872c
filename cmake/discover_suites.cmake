# Run after a test binary is linked (see pellora_suite_tests in the top CMakeLists.txt): lists the binary's
# tests and writes a ctest test for each suite, which runs the suite's tests in one process; a suite of
# more than CHUNK tests is split into tests of CHUNK each ("Suite/1", "Suite/2", ...), so that no one
# process holds up the end of a parallel run.
#   -DBINARY= the test binary  -DOUT= the ctest file to write  -DWORKDIR= its working directory
#   -DTIMEOUT= seconds per ctest test  -DCHUNK= tests per process at most
execute_process(COMMAND "${BINARY}" --gtest_list_tests
                OUTPUT_VARIABLE listed ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "${BINARY} --gtest_list_tests failed (${rc}):\n${listed}${errors}")
endif()
string(REPLACE ";" "\\;" listed "${listed}")
string(REPLACE "\n" ";" lines "${listed}")

set(script "")
function(add_one name filter)
  string(APPEND script
         "add_test([==[${name}]==] [==[${BINARY}]==] [==[--gtest_filter=${filter}]==] --gtest_also_run_disabled_tests)\n"
         "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] TIMEOUT ${TIMEOUT})\n")
  set(script "${script}" PARENT_SCOPE)
endfunction()
function(add_suite suite tests)
  list(LENGTH tests count)
  if(count EQUAL 0)
    return()
  elseif(count LESS_EQUAL CHUNK)
    add_one("${suite}" "${suite}.*")
  else()
    set(part 0)
    set(filter "")
    set(in 0)
    foreach(test IN LISTS tests)
      string(APPEND filter "${suite}.${test}:")
      math(EXPR in "${in} + 1")
      if(in EQUAL CHUNK)
        math(EXPR part "${part} + 1")
        add_one("${suite}/${part}" "${filter}")
        set(filter "")
        set(in 0)
      endif()
    endforeach()
    if(in GREATER 0)
      math(EXPR part "${part} + 1")
      add_one("${suite}/${part}" "${filter}")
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
