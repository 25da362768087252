# Shared settings for every target of the project.

# The warnings every target is built with.
function(qb_target_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
    -Wformat=2 -Wimplicit-fallthrough -Wcast-align -Wmissing-declarations)
  if(QB_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The warnings, and the sanitizers of a checking build.
function(qb_target_settings target)
  qb_target_warnings(${target})
  # Undefined behaviour ends the program like any other finding, so a test cannot pass over it.
  if(QB_SANITIZE STREQUAL "address")
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=all
                                             -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  elseif(QB_SANITIZE STREQUAL "thread")
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=thread)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # gcc warns that its TSan does not model the fences inside Boost.Asio; clang's does.
      target_compile_options(${target} PRIVATE -Wno-tsan)
    endif()
  elseif(NOT QB_SANITIZE STREQUAL "")
    message(FATAL_ERROR "QB_SANITIZE must be empty, address or thread")
  endif()
  # The checking builds are clang's: its analysis of the lock annotations
  # (platform/thread_annotations.h) fails them on an access without the lock it names.
  if(NOT QB_SANITIZE STREQUAL "" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety -Werror=thread-safety)
  endif()
endfunction()

# qb_library(name SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# Static library whose includes start at the repository root ("platform/event.h").
function(qb_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  qb_target_settings(${name})
endfunction()

# qb_program(name SOURCES ... [LIBS ...]) — lands in build/bin.
function(qb_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  qb_target_settings(${name})
endfunction()

# qb_test(name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT seconds] [SERIAL])
# One GoogleTest binary registered as one CTest test.
function(qb_test name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  qb_target_settings(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}"
    ENVIRONMENT "QB_TEST_BINARY_DIR=${PROJECT_BINARY_DIR};QB_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

