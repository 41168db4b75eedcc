#include "server/thread_runner.h"

#include <memory>
#include <system_error>
#include <thread>

namespace tavrin::server {

void RunDetached(std::function<void()> work) {
  auto shared = std::make_shared<std::function<void()>>(std::move(work));
  try {
    std::thread([shared] { (*shared)(); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the work runs here rather than not at all.
    (*shared)();
  }
}

}  // namespace tavrin::server
