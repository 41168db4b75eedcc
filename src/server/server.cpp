// Building the server; the listening side is in listener.cpp, each connection in http_session.cpp.
#include "server/server.h"

namespace tavrin::server {

Server::~Server() = default;

std::unique_ptr<Server> New(config::Config* cfg, db::DB* database, ws::Hub* hub, const embedded::FS* staticFS) {
  // The display manager comes first, then the models manager, which creates its folder.
  auto displayMgr = display::NewManager();
  auto modelsMgr = models::NewManager(cfg->Get().DataDir);
  auto server = std::make_unique<Server>();
  server->cfg = cfg;
  server->database = database;
  server->hub = hub;
  server->displayMgr = std::move(displayMgr);
  server->modelsMgr = std::move(modelsMgr);
  server->staticFS = staticFS;
  return server;
}

}  // namespace tavrin::server
