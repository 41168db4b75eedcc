# The stand-in speech library the recogniser's tests (and the benchmark) load with dlopen.
if(NOT TARGET tavrin_fake_vosk)
  add_library(tavrin_fake_vosk SHARED "${CMAKE_CURRENT_LIST_DIR}/fake_vosk.cpp")
  set_target_properties(tavrin_fake_vosk PROPERTIES OUTPUT_NAME fakevosk
                        LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/fixtures")
endif()
add_dependencies(tests_vosk tavrin_fake_vosk)
target_compile_definitions(tests_vosk PRIVATE
  FAKE_VOSK_LIBRARY="$<TARGET_FILE:tavrin_fake_vosk>"
  REAL_VOSK_LIBRARY="${TAVRIN_VOSK_LIBRARY}")
