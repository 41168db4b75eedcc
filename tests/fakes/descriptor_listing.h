// Reading the `ls -l /proc/self/fd/` listing that a started program writes of itself.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace tavrin::testing {

// The descriptors of the listing other than the listing's own folder, as "number -> target",
// in the listing's order.
inline std::vector<std::string> ListedDescriptors(const std::string& listing) {
  std::vector<std::string> descriptors;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    std::string target = line.substr(arrow + 4);
    std::string before = line.substr(0, arrow);
    std::string number = before.substr(before.rfind(' ') + 1);
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
    descriptors.push_back(number + " -> " + target);
  }
  return descriptors;
}

}  // namespace tavrin::testing
