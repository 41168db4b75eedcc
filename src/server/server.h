// The HTTP server: REST routes, the live channel at /ws and the browser client.
//
// Thread rules: New, Start and Shutdown are called by the entry point: Start on a thread
// of its own (it serves until Shutdown), Shutdown from the main thread. Handlers run
// concurrently, each request on a task of its own.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "display/manager.h"
#include "embedded/embedded.h"
#include "models/manager.h"
#include "result/result.h"
#include "server/http.h"
#include "wifi/manager.h"
#include "ws/hub.h"

namespace tavrin::server {

struct Server {
  config::Config* cfg = nullptr;
  db::DB* database = nullptr;
  ws::Hub* hub = nullptr;  // may be absent: the voice routes then skip the switching
  wifi::Manager wifiMgr;
  std::unique_ptr<display::Manager> displayMgr;
  std::unique_ptr<models::Manager> modelsMgr;
  const embedded::FS* staticFS = nullptr;

  struct Transport;  // the listening HTTP server, built by Start
  // Guards `transport` (written by Start on the serving thread, read by Shutdown on the main
  // thread) and `stopped`.
  std::mutex transport_mutex;
  std::shared_ptr<Transport> transport;
  bool stopped = false;  // set by Shutdown
  ~Server();
};

// Makes the display manager, then the models manager (which creates the models folder).
std::unique_ptr<Server> New(config::Config* cfg, db::DB* database, ws::Hub* hub,
                            const embedded::FS* staticFS);

// Listens on the stored ListenAddr and serves until Shutdown. Gives the listen error at
// once, or the server-closed error after Shutdown.
Result<void> Start(Server& server);

// The stop's grace period: how long the requests in progress get to finish.
inline constexpr std::chrono::seconds kStopGrace{5};

// Graceful stop by the deadline: the listener closes at once (the connections that waited
// in its queue by then are still taken and served), a connection kept alive between
// requests ends unless its next request has begun to arrive, restarts still waiting after
// their reply are called off, downloads still transferring are cancelled, and the requests
// in progress, the connections closing after their last reply and the work after replies
// get until the deadline, which is waited for at most; then every connection still open
// is closed. True when everything ended by then; false when some work still runs (a tool
// that never returns): the server must then be left to the process's end, not destroyed.
// Before Start has built a server it only makes Start return (the server-closed error)
// without serving.
bool Shutdown(Server& server,
              std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kStopGrace);

// One entry of the route table: "GET /api/texts/{id}", or "/" for every method.
struct Route {
  std::string pattern;
  Handler handler;
  // The handler never blocks and leaves `after_flush` unset (the client's files from memory,
  // the stop route): it runs where the request was read and needs no worker, so it is
  // served however many handlers are running.
  bool never_blocks = false;
};

// The REST routes of each group, in table order, bound to the server.
std::vector<Route> TextRoutes(Server& server);     // texts and settings
std::vector<Route> AdminRoutes(Server& server);    // Wi-Fi and screen modes
std::vector<Route> VoiceRoutes(Server& server);    // voice and speech models
std::vector<Route> ServiceRoutes(Server& server);  // network information, restart, stop

}  // namespace tavrin::server
