// Work on a thread of its own: the request handlers and what follows a reply (restart,
// stop) never hold up the network threads. Plain C++.
//
// Thread rules: any thread.
#pragma once

#include <functional>

namespace tavrin::server {

// Starts the work on a detached thread; when no thread can be had, runs it on the calling
// thread rather than not at all.
void RunDetached(std::function<void()> work);

}  // namespace tavrin::server
