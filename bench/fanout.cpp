// Fan-out benchmark of the live channel: starts the server, connects WebSocket clients on
// loopback and measures how "state" messages reach them.
//
//   tavrin_bench_fanout --server build/tavrin [--seconds 3] [--quick] [--only fanout|saved|slider|idle]
//                       [--clients N] [--text BYTES] [--pace max|100] [--client-threads 2]
//
// Cases: N clients (10, 100, 500) with a loaded text of 1 KB and 100 KB, one of them
// sending "scroll.position" as fast as every client keeps up (at most a small window of
// updates not yet delivered to all) and at a fixed 100 per second. Then the end-to-end cost
// of a saved command, position latency while a slider sends a saved command every 60 ms,
// and the server's resident memory idle and per idle client.
//
// The fan-out clients run on a few threads of the benchmark (2 unless --client-threads says
// otherwise), the sender on one more; the server is its own process. TAVRIN_BENCH_DEBUG=1
// prints the clients' progress, failed reads and sends, and the server's log.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// The process environment that posix_spawn can be given; StartServer below builds its own minimal
// environment instead of passing this one.
extern char** environ;

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
// Completion token that makes each co_await return a tuple with the error code first, so failures
// come back as values instead of exceptions.
constexpr auto kAwait = net::as_tuple(net::use_awaitable);

// Positions carry a sequence number: seq / 2^20 is exact in a double.
constexpr double kScale = 1048576.0;

// ---- The server process ------------------------------------------------------------------

struct Server {
  // A value of -1 or below means no process is running, so StopServer does nothing.
  pid_t pid = -1;
  int port = 0;
  std::string folder;
};

// Binds port 0 on loopback so the kernel picks an unused port, and reads the port back. The
// acceptor closes when the function returns, which leaves the port free for the server to bind.
int FreePort() {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// A blocking connect used only to poll for readiness; any error, such as a refused connection,
// counts as not ready.
bool CanConnect(int port) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  beast::error_code error;
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), error);
  return !error;
}

// Spawns the server in a fresh temporary folder and returns once its port accepts connections, or
// after about 10 seconds (200 tries of 50 ms) even if it never does.
Server StartServer(const std::string& binary) {
  Server server;
  const char* temporary = std::getenv("TMPDIR");
  std::string pattern = std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") +
                        "/tavrin-bench-XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place, so pattern afterwards holds the real folder
  // name.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  server.folder = pattern;
  // PATH points at this empty folder, so the server cannot find any external program by name.
  std::filesystem::create_directories(server.folder + "/no-tools");
  server.port = FreePort();
  std::string port = std::to_string(server.port);
  std::string data = server.folder + "/data";
  std::vector<std::string> arguments = {binary, "-p", port, "-d", data};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // The child's whole environment is this single PATH entry; nothing else is inherited from the
  // benchmark.
  std::string path = "PATH=" + server.folder + "/no-tools";
  std::vector<char*> envp = {path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string log = server.folder + "/server.log";
  // The server's stderr goes to server.log in the temporary folder, which StopServer prints when
  // TAVRIN_BENCH_DEBUG is set. Its stdin reads /dev/null.
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (posix_spawn(&server.pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", binary.c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  // Example: a server that listens after 1.2 s is detected on about the 25th try.
  for (int i = 0; i < 200 && !CanConnect(server.port); ++i) ::usleep(50000);
  return server;
}

// Asks for a clean exit with SIGTERM and polls for up to 10 seconds (100 × 100 ms). If the process
// has not been reaped by then, it sends SIGKILL and waits for it without a limit. Afterwards it
// removes the temporary folder.
void StopServer(Server& server) {
  if (server.pid <= 0) return;
  ::kill(server.pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    // WNOHANG makes waitpid return 0 while the child is still running, so only a return equal to
    // the pid means it was reaped.
    if (::waitpid(server.pid, &status, WNOHANG) == server.pid) {
      server.pid = -1;
      break;
    }
    ::usleep(100000);
  }
  // pid is still positive only if the polling loop never reaped the process.
  if (server.pid > 0) {
    ::kill(server.pid, SIGKILL);
    ::waitpid(server.pid, &status, 0);
  }
  if (std::getenv("TAVRIN_BENCH_DEBUG")) {
    std::ifstream log(server.folder + "/server.log");
    std::fprintf(stderr, "%s", std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>()).c_str());
  }
  // Removal errors are collected here and ignored, so a failed cleanup does not stop the
  // benchmark.
  std::error_code ignored;
  std::filesystem::remove_all(server.folder, ignored);
}

// CPU time of the process, in seconds.
double CpuSeconds(pid_t pid) {
  // Reads /proc/PID/stat as described in proc(5). The process name in parentheses may contain
  // spaces, so parsing starts after the last ')'.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Skipping ") " makes the first token field 3 (state), which is why the index counter starts at
  // 3.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    // Fields 14 and 15 are user and system time in clock ticks. Their sum divided by _SC_CLK_TCK
    // gives seconds; for example, 250 ticks at 100 per second is 2.5 s.
    if (index == 14 || index == 15) ticks += std::stod(field);
    if (index == 15) break;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// "VmRSS" or "VmHWM" in KiB.
long MemoryKiB(pid_t pid, const char* key) {
  // Finds the line that begins with key and parses the number after key plus one character. atol
  // skips the padding spaces and stops at " kB". Returns 0 if the key is missing or the process is
  // gone.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
  return 0;
}

// Starts a fresh peak for VmHWM.
void ResetPeak(pid_t pid) {
  // Writing 5 to clear_refs resets the kernel's peak resident set size, so a later VmHWM reading
  // covers only what came after this call.
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
}

// ---- Clients -------------------------------------------------------------------------------

struct Run;

// A single-threaded client used by the driver, the slider, the saved-command case and the idle
// case. All its fields are touched only by coroutines on one io_context.
struct Client {
  explicit Client(net::io_context& ioc) : ws(ioc) {}
  websocket::stream<beast::tcp_stream> ws;
  // Set only after a successful handshake. ReadLoop clears it on the first read error so that the
  // client is counted as dropped once.
  bool open = false;
  // Starts at -1 so that even sequence 0 would count as newer; the sender's own reads update this,
  // and slowest() in FanOut reads it.
  int64_t last_seq = -1;
  std::string last_content_marker;
};

// Counters shared by ReadLoop coroutines on one io_context, so none of them need to be atomic.
struct Stats {
  std::vector<uint32_t> latencies_us;
  std::vector<int> delivered_count;  // per sequence number
  std::vector<Clock::time_point> sent_at;
  // Highest sequence number that every active client has received, along with every number before
  // it.
  int64_t fully_delivered = 0;  // sequence number 0 is never sent
  int64_t deliveries = 0;
  int active = 0;
  int dropped = 0;
  // A waiter can sleep on this timer; ReadLoop cancels it to wake the waiter early as soon as
  // progress happens.
  std::shared_ptr<net::steady_timer> progress;  // cancelled when fully_delivered moves
  int64_t saved_seen = 0;                       // font-size states seen by the measuring client
  std::shared_ptr<net::steady_timer> saved_progress;
  // Zero means no font-size change is pending; otherwise it holds the size whose "state" echo
  // ReadLoop is waiting for.
  int64_t expected_font_size = 0;
  bool awaiting_marker = false;  // whether readers look for a loaded-text marker
};

// Returns -1 if key is absent, otherwise whatever strtod reads right after it. A key followed by
// something that is not a number yields 0.
double ParseNumberAfter(std::string_view message, std::string_view key) {
  size_t at = message.find(key);
  if (at == std::string_view::npos) return -1;
  return std::strtod(message.data() + at + key.size(), nullptr);
}

// Reads messages until the first error. For each message it tracks the newest position sequence,
// counts font-size echoes when measure_saved is set, and picks up a loaded-text marker when asked.
net::awaitable<void> ReadLoop(Client& client, Stats& stats, bool measure_saved) {
  beast::flat_buffer buffer;
  for (;;) {
    // The buffer holds exactly one message per iteration, because it is emptied at the bottom of
    // the loop.
    auto [error, size] = co_await client.ws.async_read(buffer, kAwait);
    if (error) {
      if (std::getenv("TAVRIN_BENCH_DEBUG"))
        std::fprintf(stderr, "read: %s (close %d)\n", error.message().c_str(), (int)client.ws.reason().code);
      // Guarding on open ensures a client that is already closed is not subtracted from active or
      // counted as dropped twice.
      if (client.open) {
        client.open = false;
        --stats.active;
        ++stats.dropped;
      }
      co_return;
    }
    auto now = Clock::now();
    std::string_view message(static_cast<const char*>(buffer.data().data()), buffer.size());
    // "position" comes before the text, so the search stays short even for long texts.
    std::string_view head = message.substr(0, 400);
    double position = ParseNumberAfter(head, "\"position\":");
    // Zero or -1 (key missing) is skipped, which is why sequence numbers start at 1.
    if (position > 0) {
      // Rounds to the nearest integer to undo the division in PositionMessage: 3 / 2^20 parses
      // back as 3 × 2^20 / 2^20 = 3.0, and adding 0.5 before truncating guards against any tiny
      // error.
      auto seq = static_cast<int64_t>(position * kScale + 0.5);
      bool newer = seq > client.last_seq;
      if (newer) client.last_seq = seq;
      // Latency is recorded only for sequences with a send time in sent_at. The Stats objects in
      // this file never fill sent_at, so for them this step only advances last_seq.
      if (newer && seq < static_cast<int64_t>(stats.sent_at.size())) {
        stats.latencies_us.push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now - stats.sent_at[seq]).count()));
        ++stats.deliveries;
        // Once a sequence has reached every active client, fully_delivered moves forward over all
        // consecutive complete sequences. Example: if 1 through 4 are complete and 6 is not, it
        // stops at 5 once 5 completes.
        if (++stats.delivered_count[seq] >= stats.active) {
          while (stats.fully_delivered + 1 < static_cast<int64_t>(stats.delivered_count.size()) &&
                 stats.delivered_count[stats.fully_delivered + 1] >= stats.active)
            ++stats.fully_delivered;
          if (stats.progress) stats.progress->cancel();
        }
      }
    }
    // The size is reset to 0 after a match, so a second identical state message is not counted
    // twice.
    if (measure_saved && stats.expected_font_size > 0 &&
        ParseNumberAfter(head, "\"fontSize\":") == static_cast<double>(stats.expected_font_size)) {
      ++stats.saved_seen;
      stats.expected_font_size = 0;
      if (stats.saved_progress) stats.saved_progress->cancel();
    }
    if (stats.awaiting_marker) {
      constexpr std::string_view kMarker = "\"textContent\":\"mark-";
      size_t marker = message.find(kMarker);
      if (marker != std::string_view::npos) {
        size_t begin = marker + kMarker.size();
        // Keeps the text between the marker prefix and the next quote character.
        client.last_content_marker = std::string(message.substr(begin, message.find('"', begin) - begin));
        if (stats.progress) stats.progress->cancel();
      }
    }
    // Empties the buffer so the next read starts a fresh message instead of appending to this one.
    buffer.consume(buffer.size());
  }
}

// The 10-second expiry covers both the TCP connect and the WebSocket handshake. expires_never then
// lifts it, so reads can wait on an idle connection for any length of time.
net::awaitable<bool> Connect(Client& client, int port) {
  auto& stream = beast::get_lowest_layer(client.ws);
  stream.expires_after(std::chrono::seconds(10));
  auto [connect_error] = co_await stream.async_connect(
      tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), kAwait);
  // On connect failure, open stays false and the caller gets false.
  if (connect_error) co_return false;
  stream.socket().set_option(tcp::no_delay(true));  // as browsers do
  auto [handshake_error] = co_await client.ws.async_handshake("127.0.0.1:" + std::to_string(port), "/ws", kAwait);
  stream.expires_never();
  // Raises the message size limit to 64 MiB so that states carrying a 100 KB loaded text are
  // accepted.
  client.ws.read_message_max(64 * 1024 * 1024);
  client.open = !handshake_error;
  co_return client.open;
}

// Writes one text message. Errors are only logged, and the caller carries on as if the send
// succeeded.
net::awaitable<void> Send(Client& client, const std::string& text) {
  auto [error, written] = co_await client.ws.async_write(net::buffer(text), kAwait);
  (void)written;
  if (error && std::getenv("TAVRIN_BENCH_DEBUG")) std::fprintf(stderr, "send: %s\n", error.message().c_str());
}

// Uses a timer on the calling coroutine's own executor, so the wait never moves the coroutine to
// another thread.
net::awaitable<void> Sleep(Clock::duration duration) {
  net::steady_timer timer(co_await net::this_coro::executor, duration);
  co_await timer.async_wait(kAwait);
}

// Encodes seq as seq / 2^20 with 17 significant digits, which is enough for the double to survive
// text and back unchanged. For example, seq 1 becomes about 9.5367431640625e-07.
std::string PositionMessage(int64_t seq) {
  char text[96];
  std::snprintf(text, sizeof text, R"({"type":"scroll.position","data":{"position":%.17g}})",
                static_cast<double>(seq) / kScale);
  return text;
}

// One line of the fan-out table. Latencies are in milliseconds, and CPU percentages may go above
// 100 when more than one thread is busy.
struct CaseResult {
  double updates_per_second = 0;
  double deliveries_per_second = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  double cpu_percent = 0;
  long peak_rss_kib = 0;
  int dropped = 0;
  double bench_cpu_percent = 0;  // this benchmark's own client side
};

// Reorders values in place with nth_element, so the caller's vector is changed. Example: 1000
// samples at 0.99 give index 990, and the microseconds there are returned as milliseconds.
double Percentile(std::vector<uint32_t>& values, double fraction) {
  if (values.empty()) return 0;
  // std::min keeps fraction 1.0 from indexing one past the end.
  size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<long>(index), values.end());
  return values[index] / 1000.0;
}

// AsFastAsDelivered sends until the slowest reader falls a window behind; Fixed100 schedules
// update n at 10 ms × n after the start.
enum class Pace { AsFastAsDelivered, Fixed100 };

// ---- Fan-out with the clients spread over several threads --------------------------------

// One client of a fan-out case. Its reads run on its own thread's io_context; the driver
// only looks at the atomics.
struct FanClient {
  // Stores its io_context and thread index so FanConnect can start its reader on the same context
  // and FanRead can write to that thread's latency list.
  explicit FanClient(net::io_context& ioc, int thread) : ws(ioc), ioc(ioc), thread(thread) {}
  websocket::stream<beast::tcp_stream> ws;
  net::io_context& ioc;
  int thread;
  std::atomic<bool> open{false};
  // Starts at 0 because the first sequence sent is 1. Stored with release so that slowest() in the
  // driver thread sees progress.
  std::atomic<int64_t> last_seq{0};
  std::atomic<bool> saw_marker{false};
};

// State shared between the client threads and the driver thread. Only latencies_us and marker are
// not atomic: each latency list is written by a single client thread, and marker is written before
// awaiting_marker is released.
struct FanShared {
  // sent_at has one slot per possible sequence. With the 2^19 updates FanOut asks for, that is
  // 524288 atomics of 8 bytes, about 4 MiB.
  explicit FanShared(size_t max_updates, int threads) : sent_at(max_updates), latencies_us(threads) {}
  // A zero slot means that sequence has not been sent yet.
  std::vector<std::atomic<int64_t>> sent_at;  // steady-clock nanoseconds
  std::vector<std::vector<uint32_t>> latencies_us;  // one list per client thread
  std::atomic<int64_t> deliveries{0};
  std::atomic<int> dropped{0};
  std::atomic<int> connected{0};
  std::atomic<bool> awaiting_marker{false};
  std::string marker;  // set before awaiting_marker turns true
};

// Converts a steady-clock time point to an integer, so it can be kept in an atomic slot.
int64_t Nanoseconds(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// Like ReadLoop, but written for other threads to watch: the driver only reads the atomics this
// coroutine updates.
net::awaitable<void> FanRead(FanClient& client, FanShared& shared) {
  beast::flat_buffer buffer;
  // Every client on this thread writes to the same list. That is safe because the thread's
  // io_context runs on one thread only, so its handlers never run at the same time.
  std::vector<uint32_t>& latencies = shared.latencies_us[client.thread];
  for (;;) {
    auto [error, size] = co_await client.ws.async_read(buffer, kAwait);
    if (error) {
      // exchange makes sure a client is counted as dropped at most once. It also means a close
      // started after open was set false (as FanOut does at the end) is not counted.
      if (client.open.exchange(false)) ++shared.dropped;
      co_return;
    }
    int64_t now = Nanoseconds(Clock::now());
    std::string_view message(static_cast<const char*>(buffer.data().data()), buffer.size());
    double position = ParseNumberAfter(message.substr(0, 400), "\"position\":");
    if (position > 0) {
      auto seq = static_cast<int64_t>(position * kScale + 0.5);
      if (seq > client.last_seq.load(std::memory_order_relaxed) && seq < static_cast<int64_t>(shared.sent_at.size())) {
        int64_t sent = shared.sent_at[seq].load(std::memory_order_acquire);
        // Subtracting the two nanosecond stamps and dividing by 1000 gives microseconds; a slot
        // still at 0 records no latency.
        if (sent > 0) latencies.push_back(static_cast<uint32_t>((now - sent) / 1000));
        shared.deliveries.fetch_add(1, std::memory_order_relaxed);
        client.last_seq.store(seq, std::memory_order_release);
      }
    }
    // The acquire load pairs with the driver's store of true, which guarantees that marker has
    // been written before it is read here.
    if (shared.awaiting_marker.load(std::memory_order_acquire) &&
        message.find(shared.marker) != std::string_view::npos)
      client.saw_marker = true;
    buffer.consume(buffer.size());
  }
}

// Connects and hands off to FanRead. connected is incremented on both success and failure, so the
// driver's wait loop ends even when some clients cannot connect.
net::awaitable<void> FanConnect(FanClient& client, FanShared& shared, int port) {
  auto& stream = beast::get_lowest_layer(client.ws);
  stream.expires_after(std::chrono::seconds(10));
  auto [connect_error] = co_await stream.async_connect(
      tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), kAwait);
  if (!connect_error) {
    stream.socket().set_option(tcp::no_delay(true));  // as browsers do
    auto [handshake_error] = co_await client.ws.async_handshake("127.0.0.1:" + std::to_string(port), "/ws", kAwait);
    stream.expires_never();
    client.ws.read_message_max(64 * 1024 * 1024);
    if (!handshake_error) {
      client.open = true;
      // The reader runs on the client's own context, never on the driver's.
      net::co_spawn(client.ioc, FanRead(client, shared), net::detached);
    }
  }
  ++shared.connected;
}

// One fan-out case on a fresh server.
CaseResult FanOut(const std::string& binary, int clients_wanted, size_t text_bytes, Pace pace, double seconds,
                  bool with_slider, int client_threads) {
  Server server = StartServer(binary);
  // The maximum number of sequence numbers per case, 2^19 = 524288; the send loop stops one short
  // of it.
  const size_t max_updates = 1 << 19;
  // Preallocates every shared buffer so that nothing is resized while client threads are reading.
  FanShared shared(max_updates, client_threads);
  std::vector<std::unique_ptr<net::io_context>> contexts;
  using Guard = net::executor_work_guard<net::io_context::executor_type>;
  // The work guards keep each client io_context's run() from returning before its clients have any
  // work. They are cleared only after the driver has finished.
  std::vector<Guard> guards;
  for (int t = 0; t < client_threads; ++t) {
    contexts.push_back(std::make_unique<net::io_context>());
    guards.emplace_back(contexts.back()->get_executor());
    // Reserves 2 << 20 = 2097152 latency entries per thread, so that push_back in FanRead rarely
    // reallocates during a run.
    shared.latencies_us[t].reserve(2 << 20);
  }
  std::vector<std::unique_ptr<FanClient>> clients;
  // Clients are spread round-robin; for example, 5 clients on 2 threads go to threads 0, 1, 0, 1,
  // 0.
  for (int i = 0; i < clients_wanted; ++i)
    clients.push_back(std::make_unique<FanClient>(*contexts[i % client_threads], i % client_threads));
  // The driver and the slider have a thread of their own.
  net::io_context driver_context(1);
  // Sends font.size every 60 ms when with_slider is set. Its reads only keep the connection
  // drained.
  Client slider(driver_context);
  Stats slider_stats;
  CaseResult result;
  // Taken here in case the driver returns early; it is measured again just before the timed loop.
  double own_before = CpuSeconds(::getpid());

  std::vector<std::thread> threads;
  for (auto& context : contexts) threads.emplace_back([&context] { context->run(); });

  net::co_spawn(
      driver_context,
      [&]() -> net::awaitable<void> {
        // Connections are started on their own threads, and the driver polls every 2 ms until
        // every attempt has finished.
        for (auto& client : clients)
          net::co_spawn(client->ioc, FanConnect(*client, shared, server.port), net::detached);
        while (shared.connected < clients_wanted) co_await Sleep(std::chrono::milliseconds(2));
        if (with_slider && co_await Connect(slider, server.port))
          net::co_spawn(driver_context, ReadLoop(slider, slider_stats, false), net::detached);
        // The driver is a client of its own, so that its messages come from a browser too.
        Client driver(driver_context);
        // If the driver cannot connect, the case returns with result left at its default zeros.
        if (!co_await Connect(driver, server.port)) co_return;
        Stats driver_stats;
        // The driver's own ReadLoop updates driver.last_seq, which slowest() includes.
        net::co_spawn(driver_context, ReadLoop(driver, driver_stats, false), net::detached);

        // marker must be set before awaiting_marker is stored as true, because readers check the
        // flag first.
        shared.marker = "mark-loaded";
        shared.awaiting_marker = true;
        // Loads a text of text_bytes 'x' characters after the marker. Position updates are sent
        // only after clients have seen the marker, so states sent during the run already carry
        // this text.
        co_await Send(driver, R"({"type":"text.content","data":{"content":"mark-loaded )" +
                                  std::string(text_bytes, 'x') + "\"}}");
        auto marker_deadline = Clock::now() + std::chrono::seconds(10);
        for (;;) {
          // Only clients that are still open are waited for. The wait gives up after 10 seconds,
          // so a stuck client cannot hold the case forever.
          bool all = true;
          for (auto& client : clients)
            if (client->open && !client->saw_marker) all = false;
          if (all || Clock::now() > marker_deadline) break;
          co_await Sleep(std::chrono::milliseconds(2));
        }
        shared.awaiting_marker = false;

        // The sender reads its own updates too: a sender that fell 256 behind would be cut
        // off like any other browser.
        auto slowest = [&clients, &driver]() {
          int64_t lowest = driver.last_seq;
          for (auto& client : clients)
            if (client->open.load(std::memory_order_relaxed))
              lowest = std::min(lowest, client->last_seq.load(std::memory_order_acquire));
          return lowest;
        };
        // Peak memory and both CPU readings restart here, so setup and text loading are excluded
        // from the figures.
        ResetPeak(server.pid);
        double cpu_before = CpuSeconds(server.pid);
        own_before = CpuSeconds(::getpid());
        auto start = Clock::now();
        auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        auto next_slider = start;
        int64_t seq = 0;
        int font = 40;
        const int64_t window = 128;
        Clock::duration send_time{}, sleep_time{};
        int64_t sleeps = 0;
        // Stops at the time limit, or when sent_at has no slot left for the next sequence.
        while (Clock::now() < end && seq + 1 < static_cast<int64_t>(max_updates)) {
          if (with_slider && Clock::now() >= next_slider) {
            // Alternates between 40 and 41, so each slider command really changes the saved value.
            font = font == 40 ? 41 : 40;
            co_await Send(slider, R"({"type":"font.size","data":{"size":)" + std::to_string(font) + "}}");
            // Adding to the schedule instead of to the current time keeps the average period at 60
            // ms even when a send runs late.
            next_slider += std::chrono::milliseconds(60);
          }
          // Example with window 128: at seq 300 with slowest 171, the gap is 129, so the driver
          // sleeps 200 µs and checks again without sending.
          if (pace == Pace::AsFastAsDelivered && seq - slowest() > window) {
            auto sleep_start = Clock::now();
            co_await Sleep(std::chrono::microseconds(200));
            sleep_time += Clock::now() - sleep_start;
            ++sleeps;
            continue;
          }
          ++seq;
          // The send time is stored before the message is written. A reader that sees the sequence
          // then finds a nonzero time, and latency includes the driver's own send.
          shared.sent_at[seq].store(Nanoseconds(Clock::now()), std::memory_order_release);
          auto send_start = Clock::now();
          co_await Send(driver, PositionMessage(seq));
          send_time += Clock::now() - send_start;
          if (pace == Pace::Fixed100) {
            // Example: sequence 50 is due 500 ms after start; if sending ran ahead, the driver
            // sleeps only until then.
            auto due = start + std::chrono::milliseconds(10) * seq;
            if (due > Clock::now()) co_await Sleep(due - Clock::now());
          }
        }
        // Let the last updates arrive.
        auto drain_until = Clock::now() + std::chrono::seconds(2);
        while (slowest() < seq && Clock::now() < drain_until) co_await Sleep(std::chrono::milliseconds(2));
        // The wall time includes up to 2 seconds of draining, so rates cover the delivery of the
        // last updates as well.
        double wall = std::chrono::duration<double>(Clock::now() - start).count();
        if (std::getenv("TAVRIN_BENCH_DEBUG"))
          std::fprintf(stderr, "seq %lld slowest %lld send %.3f s sleep %.3f s (%lld)\n", (long long)seq,
                       (long long)slowest(), std::chrono::duration<double>(send_time).count(),
                       std::chrono::duration<double>(sleep_time).count(), (long long)sleeps);
        if (std::getenv("TAVRIN_BENCH_DEBUG"))
          for (auto& client : clients)
            std::fprintf(stderr, " %lld%s", (long long)client->last_seq.load(), client->open ? "" : "(closed)");
        // Counts only updates that every open client received, per second of wall time.
        result.updates_per_second = static_cast<double>(slowest()) / wall;
        result.deliveries_per_second = static_cast<double>(shared.deliveries.load()) / wall;
        // CPU seconds used by the server during the run as a share of wall time; 1.5 s over 3 s
        // gives 50 %.
        result.cpu_percent = (CpuSeconds(server.pid) - cpu_before) / wall * 100.0;
        result.bench_cpu_percent = (CpuSeconds(::getpid()) - own_before) / wall * 100.0;
        result.peak_rss_kib = MemoryKiB(server.pid, "VmHWM:");
        for (auto& client : clients) {
          FanClient* raw = client.get();
          // Each close is posted to the client's own context, so its stream is touched only on its
          // own thread. Setting open to false first stops FanRead from counting the close as a
          // drop.
          net::post(client->ioc, [raw] {
            raw->open = false;
            beast::error_code ignored;
            beast::get_lowest_layer(raw->ws).socket().close(ignored);
          });
        }
        beast::error_code ignored;
        beast::get_lowest_layer(driver.ws).socket().close(ignored);
        beast::get_lowest_layer(slider.ws).socket().close(ignored);
        // Gives the reads that fail after the closes time to finish before this coroutine ends.
        co_await Sleep(std::chrono::milliseconds(50));
      },
      net::detached);
  // Returns once the driver coroutine and its detached readers on this context have finished.
  driver_context.run();
  // Without the guards, each client context's run() returns once its readers have ended, so the
  // joins can complete.
  guards.clear();
  for (auto& thread : threads) thread.join();
  result.dropped = shared.dropped;
  std::vector<uint32_t> latencies;
  // Combines the per-thread lists only after every thread has joined, so no writer is still
  // running.
  for (auto& list : shared.latencies_us) latencies.insert(latencies.end(), list.begin(), list.end());
  result.p50_ms = Percentile(latencies, 0.50);
  result.p99_ms = Percentile(latencies, 0.99);
  // Converts microseconds to milliseconds; with no samples, the maximum is reported as 0.
  result.max_ms = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end()) / 1000.0;
  StopServer(server);
  return result;
}

// The end-to-end cost of a saved command: send "font.size", wait for its "state".
void SavedCommandCost(const std::string& binary, int commands) {
  // Times commands one at a time on a single client: the cost is from just before the send until
  // ReadLoop sees a state with the new font size.
  Server server = StartServer(binary);
  net::io_context ioc;
  Stats stats;
  Client client(ioc);
  std::vector<uint32_t> costs;
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        if (!co_await Connect(client, server.port)) co_return;
        stats.active = 1;
        net::co_spawn(ioc, ReadLoop(client, stats, true), net::detached);
        for (int i = 0; i < commands; ++i) {
          // Alternates 100 and 101 so that each command changes the stored size and produces a new
          // state.
          int64_t size = 100 + i % 2;
          stats.expected_font_size = size;
          int64_t seen = stats.saved_seen;
          auto start = Clock::now();
          co_await Send(client, R"({"type":"font.size","data":{"size":)" + std::to_string(size) + "}}");
          // Each pass waits on a 5-second timer that ReadLoop cancels when the echo arrives. The
          // loop ends when the count moves or the connection closes.
          while (stats.saved_seen == seen && client.open) {
            stats.saved_progress = std::make_shared<net::steady_timer>(ioc, std::chrono::seconds(5));
            co_await stats.saved_progress->async_wait(kAwait);
          }
          // A command whose echo never arrives before the connection closes is still recorded,
          // with the time until the close.
          costs.push_back(static_cast<uint32_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
        }
        beast::error_code ignored;
        beast::get_lowest_layer(client.ws).socket().close(ignored);
      },
      net::detached);
  ioc.run();
  std::printf("saved command end to end over %d font-size changes: p50 %.3f ms, p99 %.3f ms\n", commands,
              Percentile(costs, 0.5), Percentile(costs, 0.99));
  StopServer(server);
}

// The server's resident memory idle and with idle clients connected.
void IdleMemory(const std::string& binary, int clients_wanted) {
  // Waits 300 ms after the port opens before reading the idle RSS.
  Server server = StartServer(binary);
  ::usleep(300000);
  long idle = MemoryKiB(server.pid, "VmRSS:");
  net::io_context ioc;
  Stats stats;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < clients_wanted; ++i) clients.push_back(std::make_unique<Client>(ioc));
  long with_clients = 0;
  int connected = 0;
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        for (auto& client : clients)
          if (co_await Connect(*client, server.port)) ++stats.active;
        for (auto& client : clients) net::co_spawn(ioc, ReadLoop(*client, stats, false), net::detached);
        // Waits a second so the server's memory settles with all clients attached.
        co_await Sleep(std::chrono::seconds(1));
        with_clients = MemoryKiB(server.pid, "VmRSS:");
        connected = stats.active;
        for (auto& client : clients) {
          beast::error_code ignored;
          beast::get_lowest_layer(client->ws).socket().close(ignored);
        }
      },
      net::detached);
  ioc.run();
  // Example: 10000 KiB idle and 15000 KiB with 500 clients gives 10.0 KiB per client.
  std::printf("idle RSS: %ld KiB; with %d idle clients: %ld KiB (%.1f KiB per client)\n", idle, connected,
              with_clients, connected > 0 ? static_cast<double>(with_clients - idle) / connected : 0.0);
  StopServer(server);
}

}  // namespace

// Runs the selected parts in a fixed order: fan-out table, saved-command cost, slider case, idle
// memory.
int main(int argc, char** argv) {
  std::string binary;
  double seconds = 3;
  bool quick = false;
  std::string only;  // one part: fanout, saved, slider or idle
  int one_count = 0;     // --clients N: only this many clients
  size_t one_text = 0;   // --text BYTES: only this text size
  std::string one_pace;  // --pace max|100: only this pace
  int client_threads = 2;  // --client-threads N: threads the fan-out clients run on
  // Unknown arguments, and a flag at the end without a value, are silently ignored.
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--server" && i + 1 < argc) binary = argv[++i];
    else if (argument == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (argument == "--quick") quick = true;
    else if (argument == "--only" && i + 1 < argc) only = argv[++i];
    else if (argument == "--clients" && i + 1 < argc) one_count = std::atoi(argv[++i]);
    else if (argument == "--text" && i + 1 < argc) one_text = static_cast<size_t>(std::atol(argv[++i]));
    else if (argument == "--pace" && i + 1 < argc) one_pace = argv[++i];
    else if (argument == "--client-threads" && i + 1 < argc) client_threads = std::max(1, std::atoi(argv[++i]));
  }
  // Exits with status 2 if no server binary was given.
  if (binary.empty()) {
    std::fprintf(stderr, "usage: %s --server PATH [--seconds S] [--quick]\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  // With no --only, every part runs; otherwise only the one whose name matches.
  auto wanted = [&only](const char* part) { return only.empty() || only == part; };
  if (wanted("fanout")) {
  std::printf("%-8s %-6s %-10s %10s %12s %8s %8s %8s %7s %9s %7s %11s\n", "clients", "text", "pace", "updates/s",
              "delivered/s", "p50 ms", "p99 ms", "max ms", "cpu %", "peak KiB", "dropped", "bench cpu %");
  // --quick drops the 500-client cases. --clients, --text and --pace each narrow their dimension
  // to a single value.
  std::vector<int> counts = quick ? std::vector<int>{10, 100} : std::vector<int>{10, 100, 500};
  if (one_count > 0) counts = {one_count};
  std::vector<size_t> texts = {1024, 100 * 1024};
  if (one_text > 0) texts = {one_text};
  std::vector<Pace> paces = {Pace::AsFastAsDelivered, Pace::Fixed100};
  if (one_pace == "max") paces = {Pace::AsFastAsDelivered};
  if (one_pace == "100") paces = {Pace::Fixed100};
  for (int count : counts) {
    for (size_t text : texts) {
      for (Pace pace : paces) {
        // Each combination starts and stops its own server, so no state carries over between rows.
        CaseResult r = FanOut(binary, count, text, pace, seconds, false, client_threads);
        std::printf("%-8d %-6s %-10s %10.0f %12.0f %8.3f %8.3f %8.3f %7.1f %9ld %7d %11.1f\n", count,
                    text == 1024 ? "1KB" : "100KB", pace == Pace::Fixed100 ? "100/s" : "max", r.updates_per_second,
                    r.deliveries_per_second, r.p50_ms, r.p99_ms, r.max_ms, r.cpu_percent, r.peak_rss_kib, r.dropped,
                    r.bench_cpu_percent);
        std::fflush(stdout);
      }
    }
  }
  }
  // Runs 1000 font-size round trips.
  if (wanted("saved")) SavedCommandCost(binary, 1000);
  if (wanted("slider")) {
  // Uses 100 clients, a 1 KB text and 100 position updates per second, with the slider sending a
  // saved command every 60 ms.
  CaseResult slider = FanOut(binary, 100, 1024, Pace::Fixed100, seconds, true, client_threads);
  std::printf("positions at 100/s to 100 clients with a saved command every 60 ms: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
              slider.p50_ms, slider.p99_ms, slider.max_ms);
  }
  // Measures 100 idle clients with --quick and 500 otherwise.
  if (wanted("idle")) IdleMemory(binary, quick ? 100 : 500);
  return 0;
}
