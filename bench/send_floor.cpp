// What one loopback send of a state frame costs the thread that sends it, with nothing else
// around it: the least server CPU a delivery can take when each delivery is its own send.
//
// One thread writes a pre-built, unmasked WebSocket text frame to each of N connected
// loopback sockets, update after update; reader threads drain the other ends. The figure is
// the sending thread's own CPU time (user and system, from CLOCK_THREAD_CPUTIME_ID) over the
// deliveries. On loopback the sender's system call also runs the receiving side's TCP work
// and wakes the reader, so that is in the figure too, as it is for a server.
//
//   send_floor [--clients N] [--text-bytes B] [--mode max|rate] [--rate R] [--seconds S]
//              [--readers R]
//
// "max" sends the next update as soon as the last one is written (blocking sends);
// "rate" sends R updates a second on a fixed schedule, so the readers sleep between them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "send_floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "send_floor: %s\nusage: send_floor [--clients N] [--text-bytes B] [--mode max|rate] "
               "[--rate R] [--seconds S] [--readers R]\n",
               why);
  std::exit(2);
}

int64_t NowNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// An unmasked text frame holding `payload_bytes` bytes, as a server sends it.
std::string Frame(size_t payload_bytes) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  if (payload_bytes < 126) {
    f.push_back(static_cast<char>(payload_bytes));
  } else if (payload_bytes <= 0xFFFF) {
    f.push_back(static_cast<char>(126));
    f.push_back(static_cast<char>(payload_bytes >> 8));
    f.push_back(static_cast<char>(payload_bytes & 0xFF));
  } else {
    f.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((payload_bytes >> shift) & 0xFF));
  }
  f.append(payload_bytes, 'a');
  return f;
}

bool SendAll(int fd, const std::string& frame) {
  const char* p = frame.data();
  size_t left = frame.size();
  while (left > 0) {
    ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 100;
  long text_bytes = 1024;
  std::string mode = "max";
  int rate = 100;
  double seconds = 5;
  int readers = 4;
  bool splice_mode = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) Usage("an option without its value");
    const char* value = argv[++i];
    if (arg == "--clients") clients = std::atoi(value);
    else if (arg == "--text-bytes") text_bytes = std::atol(value);
    else if (arg == "--mode") mode = value;
    else if (arg == "--rate") rate = std::atoi(value);
    else if (arg == "--seconds") seconds = std::atof(value);
    else if (arg == "--readers") readers = std::atoi(value);
    else if (arg == "--send") splice_mode = std::string_view(value) == "splice";
    else Usage("unknown option");
  }
  if (clients < 1 || clients > 10000) Usage("--clients is 1..10000");
  if (text_bytes < 0 || text_bytes > 16L * 1024 * 1024) Usage("--text-bytes is 0..16Mi");
  if (mode != "max" && mode != "rate") Usage("--mode is max or rate");
  if (rate < 1 || rate > 100000) Usage("--rate is 1..100000");
  if (!(seconds > 0 && seconds <= 120)) Usage("--seconds is (0,120]");
  if (readers < 1 || readers > 64) Usage("--readers is 1..64");
  ::alarm(static_cast<unsigned>(seconds) + 30);  // a stuck run ends by itself

  // Roughly the size of a state message around a text of that many bytes.
  const std::string frame = Frame(static_cast<size_t>(text_bytes) + 390);

  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) Fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) Fail("bind");
  if (::listen(listener, 1024) < 0) Fail("listen");
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> out, in;
  for (int i = 0; i < clients; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (c < 0) Fail("socket (raise ulimit -n)");
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) Fail("connect");
    int s = ::accept(listener, nullptr, nullptr);
    if (s < 0) Fail("accept");
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) | O_NONBLOCK);
    out.push_back(s);
    in.push_back(c);
  }
  ::close(listener);

  // With "--send splice" the frame is mapped into one pipe per update and each client's
  // copy is a tee of its pages into the client's own pipe, spliced into the socket: the
  // kernel hands page references on instead of copying the bytes.
  int master[2] = {-1, -1};
  std::vector<std::array<int, 2>> pipes;
  int sink = -1;
  if (splice_mode) {
    const int pipe_bytes = static_cast<int>(frame.size() + 8192);
    if (::pipe(master) < 0 || ::fcntl(master[1], F_SETPIPE_SZ, pipe_bytes) < 0) Fail("pipe");
    for (int i = 0; i < clients; ++i) {
      std::array<int, 2> p{};
      if (::pipe(p.data()) < 0 || ::fcntl(p[1], F_SETPIPE_SZ, pipe_bytes) < 0) Fail("client pipe");
      pipes.push_back(p);
    }
    sink = ::open("/dev/null", O_WRONLY);
  }

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::atomic<int64_t> reader_cpu_ns{0};
  std::vector<std::thread> reading;
  for (int r = 0; r < readers; ++r) {
    reading.emplace_back([&, r] {
      int ep = ::epoll_create1(0);
      for (int i = r; i < clients; i += readers) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = in[static_cast<size_t>(i)];
        ::epoll_ctl(ep, EPOLL_CTL_ADD, in[static_cast<size_t>(i)], &ev);
      }
      std::vector<char> buf(256 * 1024);
      epoll_event events[256];
      while (!stop.load(std::memory_order_relaxed)) {
        int n = ::epoll_wait(ep, events, 256, 50);
        for (int k = 0; k < n; ++k) {
          for (;;) {
            ssize_t got = ::read(events[k].data.fd, buf.data(), buf.size());
            if (got <= 0) break;
            received.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
          }
        }
      }
      reader_cpu_ns += NowNs(CLOCK_THREAD_CPUTIME_ID);
      ::close(ep);
    });
  }

  uint64_t updates = 0;
  const int64_t start = NowNs(CLOCK_MONOTONIC);
  const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
  const int64_t cpu_start = NowNs(CLOCK_THREAD_CPUTIME_ID);
  const int64_t period = 1'000'000'000 / rate;
  int64_t next = start;
  bool ok = true;
  while (ok && NowNs(CLOCK_MONOTONIC) < end) {
    if (mode == "rate") {
      next += period;
      timespec at{static_cast<time_t>(next / 1'000'000'000), static_cast<long>(next % 1'000'000'000)};
      while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
      }
    }
    if (splice_mode) {
      iovec iov{const_cast<char*>(frame.data()), frame.size()};
      size_t mapped = 0;
      while (mapped < frame.size()) {
        ssize_t n = ::vmsplice(master[1], &iov, 1, 0);
        if (n <= 0) Fail("vmsplice");
        mapped += static_cast<size_t>(n);
        iov.iov_base = static_cast<char*>(iov.iov_base) + n;
        iov.iov_len -= static_cast<size_t>(n);
      }
      for (int i = 0; i < clients && ok; ++i) {
        ssize_t teed = ::tee(master[0], pipes[static_cast<size_t>(i)][1], frame.size(), 0);
        if (teed != static_cast<ssize_t>(frame.size())) Fail("tee");
        size_t left = frame.size();
        while (left > 0) {
          ssize_t n = ::splice(pipes[static_cast<size_t>(i)][0], nullptr, out[static_cast<size_t>(i)], nullptr, left, 0);
          if (n <= 0) {
            ok = false;
            break;
          }
          left -= static_cast<size_t>(n);
        }
      }
      size_t left = frame.size();
      while (left > 0) {
        ssize_t n = ::splice(master[0], nullptr, sink, nullptr, left, 0);
        if (n <= 0) Fail("splice to /dev/null");
        left -= static_cast<size_t>(n);
      }
      ++updates;
      continue;
    }
    for (int fd : out) {
      if (!SendAll(fd, frame)) {
        std::fprintf(stderr, "send_floor: send: %s\n", std::strerror(errno));
        ok = false;
        break;
      }
    }
    ++updates;
  }
  const int64_t sender_cpu_ns = NowNs(CLOCK_THREAD_CPUTIME_ID) - cpu_start;
  const int64_t elapsed_ns = NowNs(CLOCK_MONOTONIC) - start;

  const uint64_t expected = updates * static_cast<uint64_t>(clients) * frame.size();
  const int64_t drain_until = NowNs(CLOCK_MONOTONIC) + 5'000'000'000;
  while (received.load() < expected && NowNs(CLOCK_MONOTONIC) < drain_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  for (auto& t : reading) t.join();
  for (int fd : out) ::close(fd);
  for (int fd : in) ::close(fd);

  const double deliveries = static_cast<double>(updates) * clients;
  std::printf(
      "clients %d  frame %zu B  mode %s  updates/s %.0f  deliveries/s %.0f  sender cpu %.1f %%  "
      "sender cpu per delivery %.2f us  readers cpu per delivery %.2f us%s\n",
      clients, frame.size(), mode.c_str(), static_cast<double>(updates) * 1e9 / static_cast<double>(elapsed_ns),
      deliveries * 1e9 / static_cast<double>(elapsed_ns),
      100.0 * static_cast<double>(sender_cpu_ns) / static_cast<double>(elapsed_ns),
      static_cast<double>(sender_cpu_ns) / 1e3 / deliveries,
      static_cast<double>(reader_cpu_ns.load()) / 1e3 / deliveries,
      received.load() >= expected && ok ? "" : "  (incomplete)");
  return received.load() >= expected && ok ? 0 : 1;
}
