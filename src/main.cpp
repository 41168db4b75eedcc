// The entry point: one command line becomes one running teleprompting service.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "config/config.h"
#include "db/db.h"
#include "embedded/embedded.h"
#include "log/log.h"
#include "server/server.h"
#include "vosk/recognizer.h"
#include "ws/hub.h"

namespace {

using namespace tavrin;

constexpr const char* kVersion = "master";

[[noreturn]] void Fatal(const std::string& line) {
  log::Line(line);
  std::_Exit(1);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  std::filesystem::path joined = std::filesystem::path(folder) / name;
  std::string cleaned = joined.lexically_normal().generic_string();
  return cleaned.empty() ? "." : cleaned;
}

// Creates the folder and every missing parent with mode 0755.
Status MakeFolders(const std::string& path) {
  std::string partial;
  size_t position = 0;
  while (position <= path.size()) {
    size_t next = path.find('/', position);
    if (next == std::string::npos) next = path.size();
    partial = path.substr(0, next);
    position = next + 1;
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      return MakeError("mkdir " + partial + ": " + std::strerror(errno));
    }
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return MakeError("stat " + path + ": " + std::strerror(errno));
  if (!S_ISDIR(info.st_mode)) return MakeError("mkdir " + path + ": not a directory");
  return {};
}

// Whether a TCP listener can be opened on the port on every local address.
bool PortAvailable(int port) {
  int socket_fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_fd >= 0) {
    int off = 0;
    ::setsockopt(socket_fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    int on = 1;
    ::setsockopt(socket_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_addr = in6addr_any;
    bool ok = ::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(socket_fd, 1) == 0;
    ::close(socket_fd);
    return ok;
  }
  socket_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_fd < 0) return false;
  int on = 1;
  ::setsockopt(socket_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = ::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(socket_fd, 1) == 0;
  ::close(socket_fd);
  return ok;
}

// SIGINT and SIGTERM go to a pipe that the main thread reads once.
int signal_pipe[2] = {-1, -1};

void OnSignal(int) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

void WaitForSignal() {
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) Fatal(std::string("signal pipe: ") + std::strerror(errno));
  int read_flags = ::fcntl(signal_pipe[0], F_GETFL);
  ::fcntl(signal_pipe[0], F_SETFL, read_flags & ~O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  char byte;
  while (::read(signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away mid-write must not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  std::string default_data_dir = cli::DefaultDataDir();
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  cli::Parsed parsed = cli::ParseOptions(arguments);
  std::string usage = cli::Usage(cli::BaseName(argc > 0 ? argv[0] : "tavrin"), default_data_dir);
  if (parsed.outcome == cli::Outcome::Help) {
    std::fputs(usage.c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == cli::Outcome::BadUsage) {
    std::fprintf(stderr, "%s\n%s", parsed.problem.c_str(), usage.c_str());
    return 2;
  }
  const cli::Options& options = parsed.options;
  if (options.version) {
    std::printf("tavrin %s\n", kVersion);
    return 0;
  }

  std::string data_dir = options.data.empty() ? default_data_dir : options.data;
  if (Status made = MakeFolders(data_dir); !made) Fatal("data dir: " + made.error().message);

  std::string settings_path = options.config.empty() ? JoinPath(data_dir, "settings.json") : options.config;
  auto loaded = config::Config::Load(settings_path);
  if (!loaded) Fatal("config: " + loaded.error().message);
  std::unique_ptr<config::Config> cfg = std::move(loaded).value();
  config::Settings& fields = cfg->UnsafeFields();
  fields.DataDir = data_dir;
  fields.DatabasePath = JoinPath(data_dir, "tavrin.db");

  if (options.port != 0) {
    fields.ListenAddr = ":" + std::to_string(options.port);
  } else if (fields.ListenAddr.empty() || fields.ListenAddr == ":80") {
    if (PortAvailable(80)) {
      fields.ListenAddr = ":80";
    } else {
      fields.ListenAddr = ":8080";
      log::Line("port 80 busy, using 8080");
    }
  }

  std::string hostname = fields.Hostname;
  if (hostname.empty() || hostname == config::kDefaultHostname) {
    char machine[256] = {};
    if (::gethostname(machine, sizeof machine - 1) == 0 && machine[0] != '\0') hostname = machine;
  }

  log::Line(std::string("tavrin ") + kVersion + " starting");
  log::Line("data: " + data_dir);

  auto opened = db::DB::Open(fields.DatabasePath);
  if (!opened) Fatal("database: " + opened.error().message);
  std::unique_ptr<db::DB> database = std::move(opened).value();

  std::unique_ptr<ws::Hub> hub = ws::NewHub(database.get(), cfg.get());
  hub->SetHostname(hostname);
  hub->LoadSettings();
  std::thread([&hub] { hub->Run(); }).detach();

  ws::Hub* hub_pointer = hub.get();
  std::shared_ptr<vosk::Recognizer> recognizer = vosk::NewRecognizer(
      cfg.get(), vosk::CommandSink{[hub_pointer](const std::string& type, std::optional<std::string> payload) {
        hub_pointer->Inject(type, std::move(payload));
      }});
  hub->SetVoiceController(ws::VoiceController{[recognizer](bool enabled) { vosk::SetEnabled(*recognizer, enabled); }});

  config::Settings snapshot = cfg->Get();
  if (snapshot.Voice.Enabled) {
    vosk::Start(*recognizer);
    log::Line("voice: enabled (" + snapshot.Voice.Language + ")");
  } else {
    log::Line("voice: disabled");
  }

  auto tree = embedded::DistFS();
  if (!tree) Fatal("embedded fs: " + tree.error().message);

  std::unique_ptr<server::Server> http = server::New(cfg.get(), database.get(), hub.get(), tree.value());
  server::Server* http_pointer = http.get();
  std::thread([http_pointer] {
    if (Status served = server::Start(*http_pointer); !served) log::Line("server: " + served.error().message);
  }).detach();

  WaitForSignal();

  log::Line("shutting down...");
  server::Shutdown(*http);
  vosk::Close(*recognizer);
  (void)database->Close();
  // The hub, the client connections and any capture loop end with the process.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
