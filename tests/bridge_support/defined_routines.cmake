# cmake -DPROGRAM=path -DEXPECT=defined|absent -P defined_routines.cmake
# Whether the program defines the crash handler's replacements of the C library's routines:
# zelbridge must, a program that links only the shared bridge facilities must not.
execute_process(COMMAND nm --defined-only "${PROGRAM}" OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm cannot read ${PROGRAM}")
endif()
foreach(routine sigaction signal sigprocmask pthread_sigmask pthread_create)
  string(REGEX MATCH "\n[0-9a-f]+ T ${routine}\n" found "\n${symbols}")
  if(EXPECT STREQUAL "defined" AND NOT found)
    message(FATAL_ERROR "${PROGRAM} does not define ${routine}")
  elseif(EXPECT STREQUAL "absent" AND found)
    message(FATAL_ERROR "${PROGRAM} defines ${routine}")
  endif()
endforeach()
