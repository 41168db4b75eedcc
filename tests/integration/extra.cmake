# GCC 12 at -O2 reports a false overlap (-Wrestrict) inside std::string's operator+ once it
# inlines a test's string building differently; the code is the standard library's own.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(tests_integration PRIVATE -Wno-restrict)
endif()

# The stop tests hold the text library's lock from a connection of their own, and run a copy
# of the program beside the stand-in speech library.
target_link_libraries(tests_integration PRIVATE PkgConfig::SQLITE3)
add_dependencies(tests_integration tavrin_fake_vosk)
target_compile_definitions(tests_integration PRIVATE FAKE_VOSK_LIBRARY="$<TARGET_FILE:tavrin_fake_vosk>")

# The tests that load the machine, each alone (see tests/CMakeLists.txt).
foreach(test StuckTools.AtTheCeilingThePagesAndTheStopRouteAreStillServed
             StuckTools.RestartsBeyondTheirCeilingAreRefusedBeforeTheirReply
             Stop.AFloodOfNewConnectionsDoesNotHoldTheStop
             ShortOfThreads.TheStartEndsWithOneLineOrTheServerRefusesWhatItCannotServe
             ShortOfThreads.WithoutTheLogsThreadAStandardErrorThatNobodyReadsDoesNotHoldTheStop)
  add_test(NAME ${test} COMMAND tests_integration --gtest_filter=${test})
  set_tests_properties(${test} PROPERTIES RUN_SERIAL TRUE TIMEOUT 300 FIXTURES_REQUIRED tavrin_program)
endforeach()

# Stand-ins for a short or slow machine, preloaded into the program: thread creation that
# fails, accepting that is slow (tests/fakes).
add_library(tavrin_failing_threads SHARED EXCLUDE_FROM_ALL "${CMAKE_SOURCE_DIR}/tests/fakes/failing_threads.c")
target_link_libraries(tavrin_failing_threads PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(tests_integration tavrin_failing_threads)
target_compile_definitions(tests_integration PRIVATE FAILING_THREADS_LIBRARY="$<TARGET_FILE:tavrin_failing_threads>")
