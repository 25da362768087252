# qb_fuzz_target(name SOURCES ... [LIBS ...] CORPUS dir)
#
# The sources define LLVMFuzzerTestOneInput. Every build makes <name>_replay, which feeds each
# file of the corpus folder to it once, registered as the ctest <name> (label fuzz), so saved
# inputs keep passing. With QB_FUZZ=ON under clang the target also builds as the libFuzzer
# binary <name>; the libraries it fuzzes get coverage instrumentation, which needs the
# sanitizer runtime, so such a build also sets QB_SANITIZE=address (see fuzz/CMakeLists.txt).

set(QB_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/../fuzz/replay_main.cpp)

if(QB_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(WARNING "QB_FUZZ needs clang: only the corpus replay runners are built")
  elseif(NOT QB_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "QB_FUZZ needs -DQB_SANITIZE=address (the instrumented libraries link "
                        "against the sanitizer runtime)")
  endif()
endif()

function(qb_fuzz_target name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES OR NOT ARG_CORPUS)
    message(FATAL_ERROR "qb_fuzz_target(${name}) needs SOURCES and CORPUS")
  endif()
  get_filename_component(corpus ${ARG_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})

  if(QB_BUILD_TESTS)
    if(NOT TARGET qb_fuzz_replay_main)
      add_library(qb_fuzz_replay_main STATIC ${QB_FUZZ_REPLAY_MAIN})
      target_include_directories(qb_fuzz_replay_main PUBLIC ${PROJECT_SOURCE_DIR})
      qb_target_settings(qb_fuzz_replay_main)
    endif()
    add_executable(${name}_replay ${ARG_SOURCES})
    target_link_libraries(${name}_replay PRIVATE qb_fuzz_replay_main ${ARG_LIBS})
    qb_target_settings(${name}_replay)
    add_test(NAME ${name} COMMAND ${name}_replay ${corpus})
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 120)
  endif()

  if(QB_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    qb_target_settings(${name})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    # Coverage of the code under test, not only of the harness.
    foreach(lib ${ARG_LIBS})
      if(TARGET ${lib})
        get_target_property(type ${lib} TYPE)
        get_target_property(imported ${lib} IMPORTED)
        if(type STREQUAL "STATIC_LIBRARY" AND NOT imported)
          target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
        endif()
      endif()
    endforeach()
  endif()
endfunction()
