// The entry point: one command line becomes one running teleprompting service.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "config/config.h"
#include "db/db.h"
#include "embedded/embedded.h"
#include "log/log.h"
#include "path/path.h"
#include "server/server.h"
#include "vosk/recognizer.h"
#include "ws/hub.h"

namespace {

using namespace tavrin;

constexpr const char* kVersion = "master";

// A start-up failure: the line, then exit status 1.
int Fail(const std::string& line) {
  log::Line(line);
  return 1;
}

// Every connection holds a descriptor, and service managers start programs with a soft
// limit of 1024 open files by default, far below the hard limit they allow: the server
// takes the whole hard limit. When that fails it runs on with the limit it was given.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// SIGINT and SIGTERM go to a pipe that the main thread reads once. The handlers are set
// before any thread starts, so a signal never finds the process without them.
int signal_pipe[2] = {-1, -1};

void OnSignal(int) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

bool CatchStopSignals() {
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  int read_flags = ::fcntl(signal_pipe[0], F_GETFL);
  ::fcntl(signal_pipe[0], F_SETFL, read_flags & ~O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  return true;
}

void WaitForStopSignal() {
  char byte;
  while (::read(signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away mid-write must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  if (!CatchStopSignals()) return Fail(std::string("signal pipe: ") + std::strerror(errno));
  RaiseOpenFileLimit();

  std::string default_data_dir = cli::DefaultDataDir();
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  cli::Parsed parsed = cli::ParseOptions(arguments);
  std::string usage = cli::Usage(path::Base(argc > 0 ? argv[0] : "tavrin"), default_data_dir);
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
  if (Result<void> made = cli::MakeFolders(data_dir); !made) return Fail("data dir: " + made.error().message);

  std::string settings_path =
      options.config.empty() ? path::Join({data_dir, "settings.json"}) : options.config;
  auto loaded = config::Config::Load(settings_path);
  if (!loaded) return Fail("config: " + loaded.error().message);
  std::unique_ptr<config::Config> cfg = std::move(loaded).value();
  config::Settings& fields = cfg->UnsafeFields();
  fields.DataDir = data_dir;
  fields.DatabasePath = path::Join({data_dir, "tavrin.db"});

  cli::ListenChoice listen = cli::ChooseListenAddress(options.port, fields.ListenAddr, cli::PortAvailable);
  if (listen.port80_busy) log::Line("port 80 busy, using 8080");
  fields.ListenAddr = listen.address;

  // The displays show this name; the store keeps its own.
  std::string hostname = cli::ChooseHostname(fields.Hostname, config::kDefaultHostname, cli::MachineHostname());

  log::Line(std::string("tavrin ") + kVersion + " starting");
  log::Line("data: " + data_dir);

  auto opened = db::DB::Open(fields.DatabasePath);
  if (!opened) return Fail("database: " + opened.error().message);
  std::unique_ptr<db::DB> database = std::move(opened).value();

  std::unique_ptr<ws::Hub> hub = ws::NewHub(database.get(), cfg.get());
  hub->SetHostname(hostname);
  hub->LoadSettings();
  std::jthread hub_loop([&hub] { hub->Run(); });

  ws::Hub* hub_pointer = hub.get();
  std::shared_ptr<vosk::Recognizer> recognizer = vosk::NewRecognizer(
      cfg.get(), vosk::CommandSink{[hub_pointer](std::string type, std::optional<boost::json::value> payload) {
        hub_pointer->Inject(std::move(type), std::move(payload));
      }});
  hub->SetVoiceController(ws::VoiceController{[recognizer](bool enabled) { vosk::SetEnabled(*recognizer, enabled); }});

  config::Settings snapshot = cfg->Get();
  if (snapshot.Voice.Enabled) {
    vosk::Start(*recognizer);
    log::Line("voice: enabled (" + log::Quote(snapshot.Voice.Language) + ")");
  } else {
    log::Line("voice: disabled");
  }

  // The client's files are built into the program; a failure here is a build fault.
  auto tree = embedded::DistFS();
  if (!tree) {
    log::Line("embedded fs: " + tree.error().message);
    vosk::Close(*recognizer);
    hub->Stop();
    return 1;
  }

  std::unique_ptr<server::Server> http = server::New(cfg.get(), database.get(), hub.get(), tree.value());
  std::jthread serving([&http] {
    if (Result<void> ended = server::Start(*http); !ended) log::Line("server: " + ended.error().message);
  });

  WaitForStopSignal();

  // The orderly stop: the HTTP server first (it may still hand requests to the hub and the
  // recogniser), then the capture loop (it may be waiting for room in the hub's queue),
  // then the hub's loop; the live connections end with the hub, and the text library
  // closes last.
  log::Line("shutting down...");
  server::Shutdown(*http);
  serving.join();
  if (!server::WaitForHandlers(*http, std::chrono::seconds(5))) {
    // A request is stuck in a tool that never returns: its worker cannot be joined, and
    // the process must not hang on it.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
  http.reset();
  vosk::Close(*recognizer);
  hub->Stop();
  hub_loop.join();
  hub.reset();
  (void)database->Close();
  std::fflush(stdout);
  std::fflush(stderr);
  return 0;
}
