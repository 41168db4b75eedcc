# The tests write their archives with libzip itself; the program only loads it at run time.
target_link_libraries(tests_models PRIVATE PkgConfig::LIBZIP)
