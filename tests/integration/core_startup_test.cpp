// The built program's start-up and shutdown: the data folder, the listen address, fatal
// start-up errors with status 1, and the orderly stop on SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "integration/http_client.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrin::testing::Finished;
using tavrin::testing::FreeLoopbackPort;
using tavrin::testing::Process;
using tavrin::testing::ProcessOptions;
using tavrin::testing::RunToEnd;
using tavrin::testing::WaitUntil;

// Reads the whole file as bytes. A missing or unreadable file gives an empty string, which lets
// tests compare a file's contents before and after a run even when it does not exist.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Sends one HTTP request to 127.0.0.1 and returns the whole response (empty on failure).
std::string HttpRequest(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Five-second send and receive timeouts keep a stalled server from blocking the test; a receive
  // timeout ends the read loop with whatever has arrived.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  // MSG_NOSIGNAL makes a write to a closed connection fail instead of raising SIGPIPE in the test
  // process. A partial send counts as failure and leaves the response empty.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    // Reads until the server closes the connection (recv returns 0) or an error or timeout occurs;
    // the request's "Connection: close" is what ends the loop normally.
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return response;
}

// A change of settings that saves the whole file.
std::string SaveSettingsOverHttp(int port) {
  // The body is the empty JSON object, two bytes, which matches the Content-Length header.
  return HttpRequest(port,
                     "PUT /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
}

// The text of the log line after its "YYYY/MM/DD HH:MM:SS " prefix.
std::string Message(const std::string& line) { return line.size() > 20 ? line.substr(20) : line; }

// Splits standard error into lines and strips the time prefix from each. getline yields no empty
// element after a final line break.
std::vector<std::string> Messages(const std::string& stderr_text) {
  std::vector<std::string> messages;
  std::istringstream lines(stderr_text);
  for (std::string line; std::getline(lines, line);) messages.push_back(Message(line));
  return messages;
}

// Each test gets a temporary root folder with a home folder inside it; the whole root is removed
// afterwards.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavrin-core-start-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fs::create_directory(root_ + "/home");
  }
  void TearDown() override { fs::remove_all(root_); }

  // HOME points into the root and APPDATA is removed, and the working directory is the root, so
  // relative paths and default folders all land inside it.
  ProcessOptions Options(std::vector<std::string> arguments) const {
    ProcessOptions options;
    options.arguments = std::move(arguments);
    options.environment = {{"HOME", root_ + "/home"}, {"APPDATA", std::nullopt}};
    options.working_directory = root_;
    return options;
  }

  // Waits until the server takes connections on the port and catches the stop signals.
  static void WaitUntilServing(Process& process, int port) {
    // The order matters: the log line comes first, then a connection must succeed, then both stop
    // handlers must be in place. A stop signal sent earlier could end the process by the signal
    // itself, as the start-up test shows with status -N, instead of through the orderly stop that
    // exits with 0.
    ASSERT_TRUE(process.WaitForStderr("server: listening on", 20s)) << process.Stderr();
    ASSERT_TRUE(WaitUntil([port] { return CanConnect(port); }, 20s)) << process.Stderr();
    WaitUntilCatchingStopSignals(process);
  }

  static void WaitUntilCatchingStopSignals(Process& process) {
    ASSERT_TRUE(WaitUntil([&process] { return process.Catches({SIGINT, SIGTERM}); }, 20s)) << process.Stderr();
  }

  std::string root_;
};

TEST_F(Startup, CreatesTheDataFolderServesAndStopsOnSigterm) {
  int port = FreeLoopbackPort();
  // Three folder levels below the root are missing, and the start-up must create all of them.
  std::string data = root_ + "/new/nested/data";
  Process server(Options({"-p", std::to_string(port), "-d", data}));
  ASSERT_TRUE(server.started()) << server.start_error();
  WaitUntilServing(server, port);

  struct stat info {};
  ASSERT_EQ(::stat(data.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // Both the data folder and the intermediate folder are expected to have mode 0755.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_EQ(::stat((root_ + "/new").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  // The database file exists as soon as the server serves, but the settings file appears only once
  // something changes.
  EXPECT_TRUE(fs::exists(data + "/tavrin.db"));
  EXPECT_FALSE(fs::exists(data + "/settings.json"));  // nothing changed, nothing saved

  ASSERT_TRUE(server.Signal(SIGTERM));
  ASSERT_EQ(server.Wait(20s), 0) << server.Stderr();
  std::vector<std::string> messages = Messages(server.Stderr());
  // Only the first two lines have a fixed position; the other expected lines may appear anywhere.
  ASSERT_GE(messages.size(), 4u) << server.Stderr();
  EXPECT_EQ(messages[0], "tavrin master starting");
  EXPECT_EQ(messages[1], "data: " + data);
  EXPECT_NE(std::find(messages.begin(), messages.end(), "voice: disabled"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "server: listening on :" + std::to_string(port)),
            messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "shutting down..."), messages.end());
  // All logging goes to standard error.
  EXPECT_EQ(server.Stdout(), "");
}

// Started with its standard output and error closed, the server's first descriptors must
// not take their numbers: its log lines would go into them (into the signal pipe, which
// stops it).
TEST_F(Startup, ClosedStandardStreamsNeitherStopNorHarmIt) {
  int port = FreeLoopbackPort();
  // /bin/sh runs the script with $0 set to the program and "$@" set to the remaining words. ">&-"
  // and "2>&-" close descriptors 1 and 2 before exec, so the program starts with both closed.
  ProcessOptions options =
      Options({"-c", "exec \"$0\" \"$@\" >&- 2>&-", TAVRIN_BINARY, "-p", std::to_string(port), "-d", root_ + "/data"});
  options.executable = "/bin/sh";
  Process server(options);
  ASSERT_TRUE(server.started()) << server.start_error();
  // With no readable log, readiness is judged by a successful connection alone.
  ASSERT_TRUE(WaitUntil([port] { return CanConnect(port); }, 20s));
  WaitUntilCatchingStopSignals(server);
  // A write followed by a read of the same text shows that the server still works after logging to
  // the closed streams.
  EXPECT_EQ(tavrin::testing::HttpExchange(port, "POST", "/api/texts", R"({"title":"t","content":"c"})").status, 201);
  EXPECT_EQ(tavrin::testing::HttpExchange(port, "GET", "/api/texts/1").status, 200);
  // A Wait with zero time that has no value means the process is still running.
  EXPECT_FALSE(server.Wait(0ms).has_value());
  ASSERT_TRUE(server.Signal(SIGTERM));
  EXPECT_EQ(server.Wait(20s), 0);
}

TEST_F(Startup, TakesTheWholeOpenFileLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // The test lowers the soft limit to 256, so it needs a hard limit above that to tell a raised
  // soft limit from an unchanged one.
  if (own.rlim_max <= 256) GTEST_SKIP() << "the hard open-file limit is only " << own.rlim_max;
  // Started as a service manager starts it: a soft limit far below the hard one.
  int port = FreeLoopbackPort();
  // "ulimit -Sn 256" lowers only the shell's soft limit, and exec passes it on to the program with
  // the hard limit unchanged.
  ProcessOptions options = Options({"-c", "ulimit -Sn 256 && exec \"$0\" \"$@\"", TAVRIN_BINARY, "-p",
                                    std::to_string(port), "-d", root_ + "/data"});
  options.executable = "/bin/sh";
  Process server(options);
  ASSERT_TRUE(server.started()) << server.start_error();
  WaitUntilServing(server, port);

  std::string soft, hard;
  std::ifstream limits("/proc/" + std::to_string(server.pid()) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    // The label "Max open files" is 14 characters long, so substr(14) skips it and the next two
    // words are the soft and hard values, as in "Max open files 1024 524288 files".
    if (line.starts_with("Max open files")) std::istringstream(line.substr(14)) >> soft >> hard;
  }
  EXPECT_FALSE(soft.empty());
  // The soft limit has been raised to the hard one, and the hard one is still the test's own,
  // inherited unchanged.
  EXPECT_EQ(soft, hard);
  EXPECT_EQ(hard, std::to_string(own.rlim_max));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(20s), 0) << server.Stderr();
}

TEST_F(Startup, ASecondSignalDuringShutdownHasNoEffect) {
  int port = FreeLoopbackPort();
  Process server(Options({"--port=" + std::to_string(port), "--data", root_ + "/data"}));
  ASSERT_TRUE(server.started()) << server.start_error();
  WaitUntilServing(server, port);
  // Only the first signal must be delivered. The later ones are not checked, because the process
  // may already have exited.
  ASSERT_TRUE(server.Signal(SIGINT));
  server.Signal(SIGINT);
  server.Signal(SIGTERM);
  ASSERT_EQ(server.Wait(20s), 0) << server.Stderr();
  std::vector<std::string> messages = Messages(server.Stderr());
  // The stop runs exactly once, however many signals arrive.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "shutting down..."), 1) << server.Stderr();
}

TEST_F(Startup, AStopSignalDuringTheStartUpEndsItAtOnce) {
  // A settings file that is a FIFO: the start-up waits in its read as long as a writer
  // holds the other end open and writes nothing.
  std::string fifo = root_ + "/settings.fifo";
  // The settings path is a FIFO created with mode 0600 and reused for both signals.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (int signal_number : {SIGTERM, SIGINT}) {
    Process server(Options({"-p", std::to_string(FreeLoopbackPort()), "-d", root_ + "/data", "-c", fifo}));
    ASSERT_TRUE(server.started()) << server.start_error();
    // Opening the writing end succeeds only once the server has the reading end open.
    int writer = -1;
    ASSERT_TRUE(WaitUntil(
        [&] {
          // A non-blocking open of a FIFO for writing fails while no reader has it open, so
          // success shows that the server has opened it. Holding it open without writing keeps the
          // server's read blocked with no end of file. O_CLOEXEC keeps the descriptor out of
          // processes started later.
          writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          return writer >= 0;
        },
        20s));
    ASSERT_TRUE(server.Signal(signal_number));
    // Status -N means the process was ended by signal N itself rather than by exiting; that is the
    // expected outcome during the blocked start-up.
    EXPECT_EQ(server.Wait(20s), -signal_number) << server.Stderr();
    ::close(writer);
  }
}

TEST_F(Startup, ADataFolderEndingInALineBreakIsLoggedWithItsEscape) {
  int port = FreeLoopbackPort();
  // The folder name really ends in a line break, and the server creates the folder with that name.
  std::string data = root_ + "/data\n";
  Process server(Options({"-p", std::to_string(port), "-d", data}));
  ASSERT_TRUE(server.started()) << server.start_error();
  WaitUntilServing(server, port);
  EXPECT_TRUE(fs::is_directory(data));
  ASSERT_TRUE(server.Signal(SIGTERM));
  ASSERT_EQ(server.Wait(20s), 0) << server.Stderr();
  std::vector<std::string> messages = Messages(server.Stderr());
  ASSERT_GE(messages.size(), 2u) << server.Stderr();
  // The line break is logged as a backslash and "n", so the data line stays on one line and is
  // still the second message.
  EXPECT_EQ(messages[1], "data: " + root_ + "/data\\n");
}

TEST_F(Startup, AppDataChoosesTheDefaultDataFolder) {
  int port = FreeLoopbackPort();
  ProcessOptions options = Options({"-p", std::to_string(port)});
  // Replaces the removal of APPDATA that Options set up, so this run has APPDATA pointing into the
  // root.
  options.environment["APPDATA"] = root_ + "/AppData";
  Process server(options);
  ASSERT_TRUE(server.started()) << server.start_error();
  WaitUntilServing(server, port);
  EXPECT_TRUE(server.WaitForStderr("data: " + root_ + "/AppData/Kestrova Tavrin", 1s));
  EXPECT_TRUE(fs::is_directory(root_ + "/AppData/Kestrova Tavrin"));
  // Nothing is created under HOME when APPDATA decides the data folder.
  EXPECT_FALSE(fs::exists(root_ + "/home/.config"));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(20s), 0);
}

TEST_F(Startup, ThePortOptionIsStoredWithTheNextSaveAndUsedByLaterStarts) {
  int port = FreeLoopbackPort();
  std::string data = root_ + "/data";
  {
    Process server(Options({"-p", std::to_string(port), "-d", data}));
    ASSERT_TRUE(server.started()) << server.start_error();
    WaitUntilServing(server, port);
    std::string response = SaveSettingsOverHttp(port);
    // rfind with position 0 is a prefix check: the reply must begin with "HTTP/1.1 200".
    EXPECT_EQ(response.rfind("HTTP/1.1 200", 0), 0u) << response;
    server.Signal(SIGTERM);
    ASSERT_EQ(server.Wait(20s), 0) << server.Stderr();
  }
  std::string saved = ReadFile(data + "/settings.json");
  // The saved file must begin with the port given by -p, then the built-in host name, indented by
  // two spaces. With port 40123 the file starts "{\n  \"listenAddr\": \":40123\",". Only this
  // prefix is checked.
  EXPECT_EQ(saved.rfind("{\n  \"listenAddr\": \":" + std::to_string(port) + "\",\n  \"hostname\": \"tavrin.local\",\n", 0),
            0u)
      << saved;
  struct stat info {};
  ASSERT_EQ(::stat((data + "/settings.json").c_str(), &info), 0);
  // The saved settings file has mode 0600.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Without the option the stored address is used, with no probe of port 80.
  Process again(Options({"-d", data}));
  ASSERT_TRUE(again.started()) << again.start_error();
  WaitUntilServing(again, port);
  // The second start has no -p and still listens on the stored port.
  EXPECT_TRUE(again.WaitForStderr("server: listening on :" + std::to_string(port), 1s)) << again.Stderr();
  // No "port 80 busy" line shows that port 80 was not probed when an address was stored.
  EXPECT_EQ(again.Stderr().find("port 80 busy"), std::string::npos);
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(20s), 0);
}

TEST_F(Startup, ATakenPort80FallsBackTo8080) {
  // Holding port 80 on the loopback address is enough to make the probe on every address
  // fail; when the port cannot be held, something else has it, which serves as well.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(80);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The result of the bind and listen is computed but discarded; the test goes on whether or not
  // it holds the port.
  bool held = ::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(holder, 1) == 0;
  (void)held;
  Process server(Options({"-d", root_ + "/data"}));
  ASSERT_TRUE(server.started()) << server.start_error();
  // With port 80 unavailable, the fallback line must appear before the listening line.
  EXPECT_TRUE(server.WaitForStderr("port 80 busy, using 8080", 20s)) << server.Stderr();
  // Port 8080 may be taken too; either way the server's line comes and the process runs on.
  EXPECT_TRUE(server.WaitForStderr("server: listening on :8080", 20s)) << server.Stderr();
  // The holder socket stays open until the server has stopped, so port 80 stays taken for the
  // whole run.
  WaitUntilCatchingStopSignals(server);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(20s), 0) << server.Stderr();
  ::close(holder);
}

TEST_F(Startup, AStoredAddressWithAHostIsUsedWithoutAProbe) {
  int port = FreeLoopbackPort();
  std::string data = root_ + "/data";
  fs::create_directory(data);
  std::string address = "127.0.0.1:" + std::to_string(port);
  {
    // The inner scope closes the stream, which flushes the file before the server starts.
    std::ofstream(data + "/settings.json") << "{\"listenAddr\": \"" << address << "\"}";
  }
  Process server(Options({"-d", data}));
  ASSERT_TRUE(server.started()) << server.start_error();
  WaitUntilServing(server, port);
  // The stored host and port are logged exactly as they were written.
  EXPECT_TRUE(server.WaitForStderr("server: listening on " + address, 1s)) << server.Stderr();
  EXPECT_EQ(server.Stderr().find("port 80 busy"), std::string::npos);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(20s), 0);
  // The file is unchanged byte for byte, because nothing in this run leads to a save.
  EXPECT_EQ(ReadFile(data + "/settings.json"), "{\"listenAddr\": \"" + address + "\"}");
}

// Reuses the Startup fixture with a port string as the parameter.
class UnusablePort : public Startup, public ::testing::WithParamInterface<const char*> {};

// Nothing would be served: the start-up ends with the listen error and status 1, so that a
// service manager does not take the process for a healthy one.
TEST_P(UnusablePort, EndsTheStartUpWithStatusOne) {
  const char* port = GetParam();
  Process server(Options({"-p", port, "-d", root_ + "/data"}));
  ASSERT_TRUE(server.started()) << server.start_error();
  // The process must end by itself with status 1 within the time limit.
  EXPECT_EQ(server.Wait(20s), 1) << server.Stderr();
  std::vector<std::string> messages = Messages(server.Stderr());
  // The listening line is logged even for a port that cannot be used, and exactly one line
  // starting "server: listen tcp :" follows it.
  EXPECT_NE(std::find(messages.begin(), messages.end(), std::string("server: listening on :") + port), messages.end())
      << server.Stderr();
  // The listen error is the one "server: " line after it.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.rfind("server: listen tcp :", 0) == 0; }),
            1)
      << server.Stderr();
  // The orderly stop never runs for a failed listen.
  EXPECT_EQ(server.Stderr().find("shutting down..."), std::string::npos) << server.Stderr();
}

// The test name comes from the first character of the parameter: "-1" gives negative and "70000"
// gives above_65535.
INSTANTIATE_TEST_SUITE_P(Ports, UnusablePort, ::testing::Values("-1", "70000"), [](const auto& info) {
  return std::string(info.param[0] == '-' ? "negative" : "above_65535");
});

TEST_F(Startup, ASettingsFileInAMissingFolderGivesTheDefaults) {
  int port = FreeLoopbackPort();
  Process server(Options({"-p", std::to_string(port), "-d", root_ + "/data", "-c", root_ + "/none/settings.json"}));
  ASSERT_TRUE(server.started()) << server.start_error();
  WaitUntilServing(server, port);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(20s), 0) << server.Stderr();
  // The missing folder is not created, because nothing changed and nothing was saved.
  EXPECT_FALSE(fs::exists(root_ + "/none"));
}

TEST_F(Startup, KeysThatMatchNoSettingAreIgnoredWhateverTheyHold) {
  std::string data = root_ + "/data";
  fs::create_directory(data);
  // Unknown keys, at the top level and nested, hold 1e400, which is beyond any double, and are
  // still ignored; only the known key speed is taken.
  std::ofstream(data + "/settings.json") << R"({"unknownKey": 1e400, "voice": {"other": -1e400}, "speed": 4})";
  int port = FreeLoopbackPort();
  Process server(Options({"-p", std::to_string(port), "-d", data}));
  ASSERT_TRUE(server.started()) << server.start_error();
  WaitUntilServing(server, port);
  // Only the start of the loaded line is checked, with speed=4 taken from the file.
  EXPECT_TRUE(server.WaitForStderr("settings: loaded (speed=4,", 10s)) << server.Stderr();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(20s), 0) << server.Stderr();
}

TEST_F(Startup, FatalErrorsLogTheirLineAndExitWith1) {
  std::string data = root_ + "/data";
  fs::create_directory(data);
  // Truncated JSON with no closing brace, so the file cannot be decoded.
  const std::string bad_settings = "{\"speed\": \"fast\",";
  // prepare runs before each run, and line_start must be the beginning of the last log message.
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::vector<std::string> arguments;
    std::string line_start;
  };
  // The cases run in order and share the data folder. Each settings case overwrites the file, the
  // folder case reads another path through -c, and the database case first removes the settings
  // file so that no config error comes before the database is opened.
  const Case cases[] = {
      {"data folder through a file", [&] { std::ofstream(root_ + "/plain") << "x"; },
       {"-d", root_ + "/plain/sub"}, "data dir: mkdir " + root_ + "/plain: not a directory"},
      {"settings that do not decode", [&] { std::ofstream(data + "/settings.json") << bad_settings; },
       {"-d", data}, "config: "},
      {"settings of the wrong kind", [&] { std::ofstream(data + "/settings.json") << "{\"fontSize\": 3.5}"; },
       {"-d", data}, "config: json: cannot unmarshal number 3.5 into field fontSize"},
      {"a number out of range for a setting",
       [&] { std::ofstream(data + "/settings.json") << R"({"x": 1, "lineHeight": 1e400})"; },
       {"-d", data}, "config: number out of range"},
      {"settings path that is a folder", [&] { fs::create_directory(root_ + "/folder.json"); },
       {"-d", data, "-c", root_ + "/folder.json"}, "config: "},
      {"database that is no database",
       [&] {
         fs::remove(data + "/settings.json");
         // A 4096-byte file of 'x' characters stands in the database's place, so opening it fails.
         std::ofstream(data + "/tavrin.db") << std::string(4096, 'x');
       },
       {"-d", data}, "database: file is not a database"},
  };
  for (const Case& c : cases) {
    c.prepare();
    // Records the settings file's contents, which are empty when it is absent, to show that the
    // failing run leaves the file unchanged.
    std::string before_settings = ReadFile(data + "/settings.json");
    Finished finished = RunToEnd(Options(c.arguments));
    ASSERT_EQ(finished.status, 1) << c.name << "\n" << finished.err;
    std::vector<std::string> messages = Messages(finished.err);
    ASSERT_FALSE(messages.empty()) << c.name;
    // Cases whose detail varies check only the "config: " prefix.
    EXPECT_EQ(messages.back().rfind(c.line_start, 0), 0u) << c.name << ": " << messages.back();
    EXPECT_EQ(ReadFile(data + "/settings.json"), before_settings) << c.name;
  }
  // The bad database file is neither replaced nor rewritten by any of the failing starts.
  EXPECT_EQ(ReadFile(data + "/tavrin.db"), std::string(4096, 'x'));
}

}  // namespace
