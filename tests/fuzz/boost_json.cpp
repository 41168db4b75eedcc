// Boost.JSON's compiled part, built here from its headers with the fuzzing flags.
#include <boost/json/src.hpp>
