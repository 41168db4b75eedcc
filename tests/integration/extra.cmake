# GCC 12 at -O2 reports a false overlap (-Wrestrict) inside std::string's operator+ once it
# inlines a test's string building differently; the code is the standard library's own.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(tests_integration PRIVATE -Wno-restrict)
endif()
