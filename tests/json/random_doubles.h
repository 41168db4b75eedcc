// Random finite doubles for round-trip tests: any bit pattern that is not infinity or NaN,
// subnormals and negative zero among them, from a fixed seed so that a failure repeats.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace tavrin::testing {

inline std::vector<double> RandomFiniteDoubles(std::size_t count) {
  std::mt19937_64 random(20240611);
  std::vector<double> values;
  values.reserve(count);
  while (values.size() < count) {
    double value = std::bit_cast<double>(random());
    if (std::isfinite(value)) values.push_back(value);
  }
  return values;
}

}  // namespace tavrin::testing
