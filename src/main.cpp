// The entry point: one command line becomes one running teleprompting service.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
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
#include "posix/exit_now.h"
#include "posix/folders.h"
#include "server/server.h"
#include "vosk/recognizer.h"
#include "ws/hub.h"

namespace {

using namespace tavrin;

constexpr const char* kVersion = "master";

// A start-up failure: the line, then exit status 1.
int Fail(const std::string& line) {
  log::Line(line);
  log::Flush(std::chrono::steady_clock::now() + log::kFlushAtExit);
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

// SIGINT and SIGTERM. The handlers are set before any thread starts, so that every thread
// the process has catches them alike. Until the stop is armed (the running phase) a signal
// has its default effect: the handler restores the default action and raises the signal
// again, and the process ends at once, killed by it, wherever the start-up is (a settings
// file that blocks, a locked text library). Once armed, the first signal goes to a pipe
// that the main thread reads once; later ones change nothing.
int signal_pipe[2] = {-1, -1};
std::atomic<bool> stop_armed{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");

void OnSignal(int number) {
  if (!stop_armed.load()) {
    ::signal(number, SIG_DFL);
    ::raise(number);
    return;
  }
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

// A program started with standard input, output or error closed would hand those numbers
// to the first descriptors it opens (the signal pipe, the database), and its log lines and
// output would land there. They are opened on the null device instead.
void OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", O_RDWR);
    // The lowest free number is this one; should it not be, it is not ours to keep.
    if (opened >= 0 && opened != fd) ::close(opened);
  }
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

// The running service: its parts in the order they were built, so that the stop takes
// them down in the opposite order, each once the parts that call it have ended: the HTTP
// server (its handlers call everything below), the capture loop (it feeds the hub), the
// hub's loop with its live connections, and the text library.
struct Service {
  using Clock = std::chrono::steady_clock;
  // After the stop's deadline (the HTTP server's grace for the requests in progress, past
  // which nothing is waited for), how long the hub's loop may take to see that the text
  // library gave up on it, and the server's task to return once the server has stopped.
  static constexpr auto kAfterDeadline = std::chrono::milliseconds(500);

  std::unique_ptr<config::Config> cfg;
  std::unique_ptr<db::DB> database;
  std::unique_ptr<ws::Hub> hub;
  std::jthread hub_loop;
  std::future<void> hub_loop_ended;
  std::shared_ptr<vosk::Recognizer> recognizer;
  std::unique_ptr<server::Server> http;
  std::jthread serving;
  std::future<void> serving_ended;

  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() { Stop(); }

  // Starts the hub's loop and the live connections' loops; an error when no thread can
  // be had for them.
  Result<void> RunHub() {
    try {
      hub->StartLoops();
      std::promise<void> ended;
      hub_loop_ended = ended.get_future();
      hub_loop = std::jthread([hub = hub.get(), ended = std::move(ended)]() mutable {
        hub->Run();
        ended.set_value();
      });
    } catch (const std::exception& failure) {
      hub_loop_ended = {};
      return MakeError(failure.what());
    }
    return {};
  }

  // Starts the HTTP server's task. A server that cannot be started, or that stops before
  // the stop sequence began (it cannot listen on its address, or has no network threads),
  // ends the process like any start-up failure: one line and status 1, closing nothing, so
  // that a service manager never takes a process that serves nothing for a healthy one.
  void Serve() {
    try {
      std::promise<void> ended;
      serving_ended = ended.get_future();
      serving = std::jthread([this, ended = std::move(ended)]() mutable {
        if (Result<void> result = server::Start(*http); !result) {
          const std::string line = "server: " + log::Plain(result.error().message);
          if (!stop_begun.load()) EndAtStart(line);
          log::Line(line);
        }
        ended.set_value();
      });
    } catch (const std::exception& failure) {
      serving_ended = {};
      EndAtStart(std::string("server: ") + failure.what());
    }
  }

  // The stop sequence, run once, within one deadline. The HTTP server's stop waits at most
  // until the deadline for the requests in progress; whatever still runs after it (a
  // handler or a restart stuck in a tool, a statement waiting for a text library that
  // another program holds, a capture loop still loading its model) is not waited for. The
  // capture loop is told to stop, and the hub's loop and the text library still close.
  // True when every part ended and has been freed; false when stuck work still holds some
  // of them, which must then be left to the process's end.
  bool Stop(Clock::time_point deadline = Clock::now() + server::kStopGrace) {
    if (stopped) return clean;
    stopped = true;
    stop_begun.store(true);
    if (http) {
      clean = server::Shutdown(*http, deadline);
      // The server's task returns once the server has stopped; it is waited for no longer.
      if (serving_ended.valid() &&
          serving_ended.wait_until(std::max(deadline, Clock::now() + kAfterDeadline)) != std::future_status::ready) {
        serving.detach();
        clean = false;
      }
      if (serving.joinable()) serving.join();
      // A model download still unpacking (or leaving after its cancel) goes on beside the
      // process's end, never beside its destructors.
      clean = clean && (!http->modelsMgr || http->modelsMgr->Idle());
      // Work that still runs holds the server: it is left to the process's end.
      if (clean) {
        http.reset();
      } else {
        (void)http.release();
      }
    }
    // Past the deadline, statements still waiting for the text library give up.
    if (!clean) InterruptLibrary();
    if (recognizer) {
      vosk::Close(*recognizer);
      clean = clean && vosk::WaitUntilIdle(*recognizer, std::chrono::milliseconds(0));
    }
    if (hub) {
      hub->Stop();
      bool ended = !hub_loop_ended.valid() || hub_loop_ended.wait_until(deadline) == std::future_status::ready;
      if (!ended) {
        // The loop waits for the text library (another program holds it): it gives up now.
        InterruptLibrary();
        ended = hub_loop_ended.wait_for(kAfterDeadline) == std::future_status::ready;
      }
      if (ended) {
        if (hub_loop.joinable()) hub_loop.join();
      } else {
        hub_loop.detach();
        clean = false;
      }
      if (clean) hub.reset();
    }
    if (database) (void)database->Close();
    return clean;
  }

 private:
  [[noreturn]] static void EndAtStart(const std::string& line) {
    log::Line(line);
    log::Flush(std::chrono::steady_clock::now() + log::kFlushAtExit);
    posix::ExitNow(1);
  }

  void InterruptLibrary() {
    if (database) database->Interrupt();
  }

  bool stopped = false;
  // Read by the server's task: whether its end is the stop's doing.
  std::atomic<bool> stop_begun{false};
  bool clean = true;
};

}  // namespace

int main(int argc, char** argv) {
  // Memory running out is not survived: one line and status 1, wherever it happens.
  log::EndOnTerminateOutOfMemory();
  // A peer that goes away mid-write must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  OpenClosedStandardDescriptors();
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
  // Before any other thread: from here on no thread waits for standard error to log.
  log::Start();

  std::string data_dir = options.data.empty() ? default_data_dir : options.data;
  if (Result<void> made = posix::MakeFolders(data_dir); !made) return Fail("data dir: " + log::Plain(made.error().message));

  std::string settings_path =
      options.config.empty() ? path::Join({data_dir, "settings.json"}) : options.config;
  Service service;
  auto loaded = config::Config::Load(settings_path);
  if (!loaded) return Fail("config: " + log::Plain(loaded.error().message));
  service.cfg = std::move(loaded).value();
  config::Config* cfg = service.cfg.get();
  config::Settings& fields = cfg->UnsafeFields();
  fields.DataDir = data_dir;
  fields.DatabasePath = path::Join({data_dir, "tavrin.db"});

  cli::ListenChoice listen = cli::ChooseListenAddress(options.port, fields.ListenAddr, cli::PortAvailable);
  if (listen.port80_busy) log::Line("port 80 busy, using 8080");
  fields.ListenAddr = listen.address;

  // The displays show this name; the store keeps its own.
  std::string hostname = cli::ChooseHostname(fields.Hostname, config::kDefaultHostname, cli::MachineHostname());

  log::Line(std::string("tavrin ") + kVersion + " starting");
  log::Line("data: " + log::Plain(data_dir));

  auto opened = db::DB::Open(fields.DatabasePath);
  if (!opened) return Fail("database: " + log::Plain(opened.error().message));
  service.database = std::move(opened).value();

  service.hub = ws::NewHub(service.database.get(), cfg);
  ws::Hub* hub = service.hub.get();
  hub->SetHostname(hostname);
  hub->LoadSettings();
  // Like every start-up failure, one here ends the process at once, closing nothing.
  if (Result<void> running = service.RunHub(); !running) {
    log::Line("hub: " + log::Plain(running.error().message));
    log::Flush(std::chrono::steady_clock::now() + log::kFlushAtExit);
    posix::ExitNow(1);
  }

  service.recognizer = vosk::NewRecognizer(
      cfg, vosk::CommandSink{[hub](std::string type, std::optional<boost::json::value> payload) {
        hub->Inject(std::move(type), std::move(payload));
      }});
  hub->SetVoiceController(
      ws::VoiceController{[recognizer = service.recognizer](bool enabled) { vosk::SetEnabled(*recognizer, enabled); }});

  config::Settings snapshot = cfg->Get();
  if (snapshot.Voice.Enabled) {
    vosk::Start(*service.recognizer);
    log::Line("voice: enabled (" + log::Plain(snapshot.Voice.Language) + ")");
  } else {
    log::Line("voice: disabled");
  }

  // The client's files are built into the program; a failure here is a build fault. Like
  // every start-up failure it ends the process at once, closing nothing.
  auto tree = embedded::DistFS();
  if (!tree) {
    log::Line("embedded fs: " + log::Plain(tree.error().message));
    log::Flush(std::chrono::steady_clock::now() + log::kFlushAtExit);
    posix::ExitNow(1);
  }

  service.http = server::New(cfg, service.database.get(), hub, tree.value());
  // The stop is armed before the server's task starts, so that once the server says it
  // listens (or why it cannot), a signal always gets the orderly stop.
  stop_armed.store(true);
  service.Serve();

  WaitForStopSignal();
  const Service::Clock::time_point stop_deadline = Service::Clock::now() + server::kStopGrace;
  log::Line("shutting down...");
  const bool clean = service.Stop(stop_deadline);
  // The last lines get what is left of the stop's deadline, within the log's bound, and a
  // moment when none is left: a standard error that nobody reads never holds the end up.
  const Service::Clock::time_point now = Service::Clock::now();
  log::Flush(std::clamp(stop_deadline, now + std::chrono::milliseconds(100), now + log::kFlushAtExit));
  if (!clean) posix::ExitNow(0);
  std::fflush(stdout);
  std::fflush(stderr);
  return 0;
}
