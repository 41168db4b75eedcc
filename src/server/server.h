// The HTTP server: REST routes, the live channel at /ws and the browser client.
//
// Thread rules: New, Start and Shutdown are called by the entry point: Start on a thread
// of its own (it serves until Shutdown), Shutdown from the main thread. Handlers run
// concurrently, each request on a task of its own.
#pragma once

#include <chrono>
#include <memory>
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
  std::shared_ptr<Transport> transport;
  bool stopped = false;  // set by Shutdown; with `transport`, under the transport's lock
  ~Server();
};

// Makes the display manager, then the models manager (which creates the models folder).
std::unique_ptr<Server> New(config::Config* cfg, db::DB* database, ws::Hub* hub,
                            const embedded::FS* staticFS);

// Listens on the stored ListenAddr and serves until Shutdown. Gives the listen error at
// once, or the server-closed error after Shutdown.
Result<void> Start(Server& server);

// Graceful stop with a 5 s deadline: the listener and the idle connections close at once,
// restarts still waiting after their reply are called off, and the requests in progress and
// the work after replies get until the deadline, which is waited for at most. Before Start
// has built a server it only makes Start return (the server-closed error) without serving.
void Shutdown(Server& server);

// After Shutdown: waits, at most `limit`, until no request handler and no work after a
// reply runs. False when one still does (a tool that never returns): the server must then
// be left to the process's end, not destroyed.
bool WaitForHandlers(Server& server, std::chrono::milliseconds limit);

// One entry of the route table: "GET /api/texts/{id}", or "/" for every method.
struct Route {
  std::string pattern;
  Handler handler;
};

// The REST routes of each group, in table order, bound to the server.
std::vector<Route> TextRoutes(Server& server);     // texts and settings
std::vector<Route> AdminRoutes(Server& server);    // Wi-Fi and screen modes
std::vector<Route> VoiceRoutes(Server& server);    // voice and speech models
std::vector<Route> ServiceRoutes(Server& server);  // network information, restart, stop

}  // namespace tavrin::server
