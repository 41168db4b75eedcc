# The stand-in speech library the recogniser's tests (and the benchmark) load with dlopen.
if(NOT TARGET tavrin_fake_vosk)
  add_library(tavrin_fake_vosk SHARED EXCLUDE_FROM_ALL "${CMAKE_CURRENT_LIST_DIR}/fake_vosk.cpp")
  set_target_properties(tavrin_fake_vosk PROPERTIES OUTPUT_NAME fakevosk
                        LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/fixtures")
endif()
add_dependencies(tests_vosk tavrin_fake_vosk)
target_compile_definitions(tests_vosk PRIVATE
  FAKE_VOSK_LIBRARY="$<TARGET_FILE:tavrin_fake_vosk>"
  REAL_VOSK_LIBRARY="${TAVRIN_VOSK_LIBRARY}")

# The data callback benchmark (bench/voice_callback.cpp), run by hand, never by the tests.
if(NOT TARGET tavrin_bench_voice_callback)
  add_executable(tavrin_bench_voice_callback EXCLUDE_FROM_ALL "${CMAKE_SOURCE_DIR}/bench/voice_callback.cpp")
  target_link_libraries(tavrin_bench_voice_callback PRIVATE tavrin_vosk)
  target_compile_definitions(tavrin_bench_voice_callback PRIVATE FAKE_VOSK_LIBRARY="$<TARGET_FILE:tavrin_fake_vosk>")
  add_dependencies(tavrin_bench_voice_callback tavrin_fake_vosk)
  set_target_properties(tavrin_bench_voice_callback PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
endif()
