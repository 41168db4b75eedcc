// The built program's HTTP side: routing and client files, the REST routes, restart and
// stop. Its PATH holds only a folder of ours with a fake `sudo` that records its arguments,
// so no real administration command can ever run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/http_client.h"
#include "integration/process.h"
#include "integration/server_under_test.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The descriptors of a process that are sockets.
std::vector<int> SocketsOf(pid_t pid) {
  std::vector<int> sockets;
  std::error_code error;
  // The error_code overloads keep this from throwing when the process has already exited or a
  // descriptor closes while the folder is listed; the loop then sees fewer entries, or none.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code ignored;
    // Each entry is a symbolic link, and socket descriptors link to a name that starts with
    // "socket:". A link that can no longer be read yields an empty path and is skipped.
    if (fs::read_symlink(entry.path(), ignored).string().starts_with("socket:")) {
      // The entry's file name is the descriptor number itself.
      sockets.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return sockets;
}

// The open-file flags of one descriptor of a process, as its fdinfo shows them (octal).
int DescriptorFlags(pid_t pid, int fd) {
  // The fdinfo file has one "name: value" line per field. The flags field is written in octal, so
  // a line such as "flags:\t02000002" parses to octal 02000002.
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  std::string line;
  while (std::getline(info, line)) {
    if (line.starts_with("flags:")) return static_cast<int>(std::stol(line.substr(6), nullptr, 8));
  }
  // Returns -1 when no flags line was read, for example when the descriptor or the process is
  // gone. Callers assert that the result is not negative.
  return -1;
}

// The fake sudo writes each argument on a line of its own, so one restart logs exactly these
// lines, with the whole shell script as one argument. Tests compare the log to this with ==, which
// also proves the command ran once and not twice.
const std::string kRestartCommand =
    "systemd-run\n--no-block\nsh\n-c\n"
    "systemctl restart tavrin-setcap; sleep 1; systemctl restart tavrin; sleep 1; systemctl restart "
    "tavrin-kiosk\n";

// Every JSON reply is expected to end in a newline. A parse error records a test failure instead
// of throwing, so one bad body does not abort the rest of the test.
boost::json::value Json(const HttpReply& reply) {
  EXPECT_TRUE(reply.body.ends_with("\n")) << reply.body;
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(reply.body, error);
  EXPECT_FALSE(error) << reply.body;
  return value;
}

TEST(HttpIntegration, ClientFilesAndRoutingRules) {
  ServerUnderTest server("static");
  ASSERT_TRUE(server.listening()) << server.process().Stderr();

  HttpReply start = server.Send("GET", "/");
  ASSERT_EQ(start.status, 200);
  EXPECT_EQ(start.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(start.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(start.Header("Last-Modified"));
  // None of these paths has a route of its own, so each gets the start page. "/api" and
  // "/apix/texts" lie outside the "/api/" prefix and so are not treated as API paths.
  for (const char* page : {"/display", "/texts/anything", "/assets/", "/api", "/apix/texts"}) {
    HttpReply reply = server.Send("GET", page);
    EXPECT_EQ(reply.status, 200) << page;
    EXPECT_EQ(reply.body, start.body) << page;
  }
  // Other methods on paths without a route get the start page too.
  EXPECT_EQ(server.Send("POST", "/texts/5", "{}").body, start.body);
  // Under /api/, whatever no route takes is not found (a mistyped route, a method the route
  // does not have), and nothing is done.
  const std::pair<const char*, const char*> not_found[] = {
      {"GET", "/api/nonexistent"}, {"POST", "/api/nonexistent"}, {"GET", "/api/restart"},
      {"GET", "/api/shutdown"},    {"POST", "/api/texts/5"},     {"GET", "/api/texts/"},
      {"DELETE", "/api/config"},
  };
  for (const auto& [method, target] : not_found) {
    // GET goes without a body. Every other method sends "{}", so that Exchange adds a
    // Content-Length.
    HttpReply reply = server.Send(method, target, method == std::string("GET") ? "" : "{}");
    EXPECT_EQ(reply.status, 404) << method << " " << target;
    EXPECT_EQ(reply.body, "{\"error\":\"not found\"}\n") << method << " " << target;
    EXPECT_EQ(reply.Header("Content-Type"), "application/json") << method << " " << target;
  }
  // Wait(0ms) with no value means the process is still running: the GET to /api/shutdown among the
  // cases above did not stop it.
  EXPECT_FALSE(server.process().Wait(0ms).has_value());

  // The script named by the start page.
  size_t at = start.body.find("/assets/index-");
  ASSERT_NE(at, std::string::npos) << start.body;
  // The script path runs from "/assets/index-" up to the next double quote, which closes the
  // attribute value in the page.
  std::string script = start.body.substr(at, start.body.find('"', at) - at);
  // The content type is only checked when the name found ends in ".js".
  if (script.ends_with(".js")) {
    HttpReply js = server.Send("GET", script);
    EXPECT_EQ(js.status, 200);
    EXPECT_EQ(js.Header("Content-Type"), "text/javascript; charset=utf-8");
  }
  // A range of bytes 0 to 3 asks for the file's first four bytes, and the answer is a partial
  // reply, 206.
  HttpReply icon = server.Send("GET", "/favicon.ico", "", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(icon.status, 206);
  EXPECT_EQ(icon.Header("Content-Type"), "image/x-icon");
  EXPECT_EQ(icon.body, std::string("\x00\x00\x01\x00", 4));
  // A range that starts past the end of the file cannot be served and gets 416.
  EXPECT_EQ(server.Send("GET", "/favicon.ico", "", {{"Range", "bytes=99999999-"}}).status, 416);

  const std::pair<const char*, const char*> redirects[] = {
      {"/index.html", "./"}, {"/assets", "assets/"}, {"/api//texts", "/api/texts"}, {"/a/../display?x=1", "/display?x=1"}};
  for (const auto& [target, location] : redirects) {
    HttpReply reply = server.Send("GET", target);
    EXPECT_EQ(reply.status, 301) << target;
    EXPECT_EQ(reply.Header("Location"), location) << target;
    EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "*") << target;
  }

  // Send is expected to pass "HEAD" through to Exchange, which then reads no body although
  // Content-Length says 3. Reading one would wait for bytes that never come, until the receive
  // time-out.
  HttpReply head = server.Send("HEAD", "/api/texts");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "application/json");
  EXPECT_EQ(head.Header("Content-Length"), "3");  // "[]\n", not sent

  // A preflight gets 200 with an empty body and the allowed methods and headers.
  HttpReply preflight = server.Send("OPTIONS", "/api/shutdown");
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Headers"), "Content-Type");
  EXPECT_EQ(server.Send("OPTIONS", "/api/restart").status, 200);
  // Preflights start nothing: a stop would end the server before the restart asked for
  // after them runs, and the restart runs once, not twice.
  EXPECT_EQ(server.Send("POST", "/api/restart").status, 200);
  // WaitUntil polls until the log holds exactly one restart command, because the command runs
  // after the reply has been sent.
  EXPECT_TRUE(WaitUntil([&] { return server.SudoLog() == kRestartCommand; }, 20s)) << server.SudoLog();
  EXPECT_EQ(server.Send("GET", "/api/texts").status, 200);
  // Checking again after one more request confirms that the log did not grow, so neither OPTIONS
  // request above started a restart.
  EXPECT_EQ(server.SudoLog(), kRestartCommand);

  // "%zz" is not a valid percent-escape, so the target cannot be decoded and the request gets 400.
  EXPECT_EQ(server.Send("GET", "/a%zz").status, 400);
  HttpConnection garbage(server.port());
  // The request line is sent raw, since Exchange would build a well-formed one. ReadReply then
  // reads whatever the server answers.
  garbage.SendRaw("NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(garbage.ReadReply().status, 400);
}

TEST(HttpIntegration, ConnectionsAreKeptAliveAndRequestsRunSideBySide) {
  ServerUnderTest server("keepalive");
  ASSERT_TRUE(server.listening()) << server.process().Stderr();

  // One connection carries all three rounds. ReadReply takes exactly Content-Length bytes of body,
  // so each next reply starts at the front of the buffer.
  HttpConnection connection(server.port());
  for (int round = 0; round < 3; ++round) {
    HttpReply reply = connection.Exchange("GET", "/api/texts");
    EXPECT_EQ(reply.status, 200) << round;
    EXPECT_EQ(reply.body, "[]\n");
  }
  // A body announced with "Expect: 100-continue" is asked for before it is sent.
  HttpConnection expecting(server.port());
  std::string body = R"({"title":"sent later"})";
  // Only the head is sent. The server must answer with the interim 100 before the body is on the
  // wire, and ReadReply returns a 1xx reply at once without looking for a body.
  expecting.SendRaw("POST /api/texts HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(expecting.ReadReply().status, 100);
  // The body goes out only after the 100. The final reply, 201, then comes on the same connection.
  expecting.SendRaw(body);
  EXPECT_EQ(expecting.ReadReply().status, 201);

  // A client that stalls halfway through its request holds up nobody else.
  HttpConnection stalled(server.port());
  // The head announces 100 body bytes but only four are sent, and the connection stays open. The
  // server is left waiting for the rest of this request.
  stalled.SendRaw("PUT /api/texts/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"ti");
  // This request goes over a new connection and is answered while the stalled one is still
  // incomplete.
  HttpReply other = server.Send("GET", "/api/texts");
  EXPECT_EQ(other.status, 200);

  HttpConnection old_client(server.port());
  // An HTTP/1.0 request that does not ask for keep-alive.
  old_client.SendRaw("GET /api/texts HTTP/1.0\r\n\r\n");
  HttpReply old_reply = old_client.ReadReply();
  EXPECT_EQ(old_reply.status, 200);
  // recv returns 0 because the server closed the connection after its reply.
  EXPECT_TRUE(old_client.ClosedByPeer());
}

TEST(HttpIntegration, BlockedHandlersHoldUpNoOtherRequest) {
  // A screen tool that hangs until the test lets it go (or its own time-out ends it).
  ServerUnderTest server("slow",
                         {{"wlr-randr",
                           ": > '@ROOT@/started-$$'\n"
                           "i=0; while [ ! -e '@ROOT@/release' ] && [ $i -lt 400 ]; do /bin/sleep 0.05; i=$((i+1)); done\n"
                           "echo 'HDMI-A-1 \"Fake\"'\n"}},
                         {{"WAYLAND_DISPLAY", "wayland-9"}});
  // The fake tool marks each run with a file named after its shell's process id, so concurrent
  // runs do not overwrite each other's marks. It then polls every 0.05 s for the release file, at
  // most 400 times (about 20 s), before printing one output line.
  ASSERT_TRUE(server.listening()) << server.process().Stderr();

  // More blocked requests than the server has network threads.
  constexpr int kSlow = 4;
  // Both counters are shared with the threads below, hence atomic.
  std::atomic<int> sent{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> slow;
  for (int i = 0; i < kSlow; ++i) {
    // Each thread uses its own connection, as HttpConnection requires. ReadReply blocks until the
    // handler answers, or until the 20 s receive time-out runs out.
    slow.emplace_back([&] {
      HttpConnection connection(server.port());
      connection.SendRaw("GET /api/display/modes HTTP/1.1\r\nHost: x\r\n\r\n");
      ++sent;
      connection.ReadReply();
      ++finished;
    });
  }
  // Counts the "started-" marks in the server's root folder, one per run of the tool.
  auto started = [&] {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(server.root())) {
      count += entry.path().filename().string().starts_with("started-") ? 1 : 0;
    }
    return count;
  };
  // The display manager runs one tool at a time: the first request runs it, the others wait
  // for it inside their handlers. Every slow request has been read by the server once its
  // connection has nothing left unread.
  EXPECT_TRUE(WaitUntil([&] { return started() >= 1; }, 20s));
  // Only the server's accepted sockets have the server port as their local port and are in the
  // established state. The listener is not counted, and neither are the client ends. An empty
  // receive queue on all four means the server has read every slow request.
  EXPECT_TRUE(WaitUntil([&] { return sent == kSlow && DrainedConnectionsTo(server.port()) >= kSlow; }, 20s));

  HttpReply quick = server.Send("GET", "/api/texts");
  EXPECT_EQ(quick.status, 200);
  // None of the slow requests has ended, although the quick one was answered in the meantime.
  EXPECT_EQ(finished.load(), 0);  // every slow request was still running
  // Creating the release file ends the tool's wait loop, which lets every blocked handler finish.
  std::ofstream(server.root() / "release").put('x');
  for (auto& thread : slow) thread.join();
  EXPECT_EQ(finished.load(), kSlow);
}

TEST(HttpIntegration, TextAndSettingsRoutes) {
  ServerUnderTest server("rest");
  ASSERT_TRUE(server.listening()) << server.process().Stderr();

  HttpReply created = server.Send("POST", "/api/texts", R"({"title":"<b>\u041f","content":"a\"b"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_NE(created.body.find("\"title\":\"\\u003cb\\u003e\xD0\x9F\""), std::string::npos) << created.body;
  int64_t id = Json(created).at("id").as_int64();
  std::string path = "/api/texts/" + std::to_string(id);

  // A leading "+" before the id is accepted as the same id.
  EXPECT_EQ(Json(server.Send("GET", "/api/texts/+" + std::to_string(id))).at("content"), "a\"b");
  HttpReply updated = server.Send("PUT", path, R"({"title":"new"})");
  EXPECT_EQ(updated.status, 200);
  // The PUT named only the title, yet content comes back empty rather than as "a\"b". The update
  // replaces the whole text.
  EXPECT_EQ(Json(updated).at("content"), "");
  // An unknown id gets the JSON body null here; its status is not checked.
  EXPECT_EQ(server.Send("PUT", "/api/texts/999", "{}").body, "null\n");

  HttpReply bad_id = server.Send("GET", "/api/texts/abc");
  EXPECT_EQ(bad_id.status, 400);
  EXPECT_EQ(bad_id.body, "{\"error\":\"invalid id\"}\n");
  // "[]" is valid JSON but not an object, so the body is rejected as invalid.
  HttpReply bad_body = server.Send("POST", "/api/texts", "[]");
  EXPECT_EQ(bad_body.status, 400);
  EXPECT_EQ(bad_body.body, "{\"error\":\"invalid request body\"}\n");
  // "-5" parses as a number, so it is not an invalid id; no text has it, so it is not found.
  EXPECT_EQ(server.Send("GET", "/api/texts/-5").status, 404);

  HttpReply deleted = server.Send("DELETE", path);
  // 204 carries no body, and no Content-Type is sent either.
  EXPECT_EQ(deleted.status, 204);
  EXPECT_FALSE(deleted.Header("Content-Type"));
  EXPECT_EQ(server.Send("GET", "/api/texts").body, "[]\n");

  HttpReply settings = server.Send("GET", "/api/config");
  EXPECT_EQ(settings.status, 200);
  // Neither string may appear anywhere in the settings that are sent out.
  EXPECT_EQ(settings.body.find("apPass"), std::string::npos);
  EXPECT_EQ(settings.body.find("mirtanse"), std::string::npos);
  HttpReply saved = server.Send("PUT", "/api/config", R"({"display":{"resolution":"1920x1080"}})");
  EXPECT_EQ(saved.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(Json(server.Send("GET", "/api/config")).at("display").at("resolution"), "1920x1080");

  HttpReply network = server.Send("GET", "/api/network/info");
  EXPECT_EQ(network.status, 200);
  EXPECT_TRUE(Json(network).is_array());
  // The network list is an array in which the loopback address never appears.
  EXPECT_EQ(network.body.find("127.0.0.1"), std::string::npos);
}

TEST(HttpIntegration, RestartRunsTheFixedCommandAfterTheReply) {
  ServerUnderTest server("restart");
  ASSERT_TRUE(server.listening()) << server.process().Stderr();

  // The body is not JSON and is ignored: the restart route reads nothing from it.
  HttpReply reply = server.Send("POST", "/api/restart", "{not json");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"status\":\"restarting\"}\n");
  EXPECT_TRUE(WaitUntil([&] { return server.SudoLog() == kRestartCommand; }, 20s)) << server.SudoLog();
  EXPECT_EQ(server.Send("GET", "/api/texts").status, 200);  // still serving
}

TEST(HttpIntegration, RestartAndStopHappenWhenTheClientResetsAtOnce) {
  ServerUnderTest server("reset");
  ASSERT_TRUE(server.listening()) << server.process().Stderr();

  // The reply cannot be written to a client that is gone; the work goes ahead all the same.
  HttpConnection restart(server.port());
  ASSERT_TRUE(restart.SendRaw("POST /api/restart HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  // The reset drops the connection before the server can write its reply, so that write fails on
  // the server's side.
  restart.Reset();
  EXPECT_TRUE(WaitUntil([&] { return server.SudoLog() == kRestartCommand; }, 20s)) << server.SudoLog();

  HttpConnection stop(server.port());
  ASSERT_TRUE(stop.SendRaw("POST /api/shutdown HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  stop.Reset();
  // The stop still ran, and the process exits with status 0.
  EXPECT_EQ(server.process().Wait(20s), 0) << server.process().Stderr();
}

TEST(HttpIntegration, OtherSitesPagesCannotChangeAnything) {
  ServerUnderTest server("origin");
  ASSERT_TRUE(server.listening()) << server.process().Stderr();
  // Both Host and the matching Origin carry the server's own address and port.
  const std::string own_host = "127.0.0.1:" + std::to_string(server.port());
  // A text/plain POST is a request a browser sends without a preflight, so the refusal has to
  // happen on the server.
  const std::vector<std::pair<std::string, std::string>> foreign = {{"Host", own_host},
                                                                    {"Origin", "http://evil.example"},
                                                                    {"Content-Type", "text/plain"}};
  const std::vector<std::pair<std::string, std::string>> own = {{"Host", own_host},
                                                                {"Origin", "http://" + own_host}};

  const std::string settings_before = server.Send("GET", "/api/config").body;
  // A page of another site posts without a preflight; none of this may happen.
  const std::pair<const char*, const char*> refused[] = {
      {"/api/texts", R"({"title":"planted"})"},
      {"/api/display/resolution", R"({"resolution":"640x480"})"},
      {"/api/wifi/ap", R"({"ssid":"planted","password":"12345678"})"},
      {"/api/shutdown", ""},
      {"/api/restart", ""},
  };
  for (const auto& [path, body] : refused) {
    HttpReply reply = server.Send("POST", path, body, foreign);
    EXPECT_EQ(reply.status, 403) << path;
    EXPECT_EQ(reply.body, "{\"error\":\"origin not allowed\"}\n") << path;
    // Even the refusal carries the CORS header, so the browser page can read the 403.
    EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "*") << path;
  }
  EXPECT_EQ(server.Send("PUT", "/api/config", R"({"display":{"resolution":"640x480"}})", foreign).status, 403);
  EXPECT_EQ(server.Send("DELETE", "/api/texts/1", "", foreign).status, 403);

  // Reading stays open to every page; the appliance's own pages and clients without an
  // Origin change what they like.
  EXPECT_EQ(server.Send("GET", "/api/texts", "", foreign).body, "[]\n");
  // The refused PUT above left the settings exactly as they were.
  EXPECT_EQ(server.Send("GET", "/api/config", "", foreign).body, settings_before);
  EXPECT_EQ(server.Send("PUT", "/api/config", R"({"display":{"resolution":"800x600"}})", own).status, 200);
  // A request without an Origin header is allowed to change things.
  EXPECT_EQ(server.Send("POST", "/api/texts", R"({"title":"mine"})").status, 201);
  // The own-origin value is stored. The foreign 640x480 never was.
  EXPECT_EQ(Json(server.Send("GET", "/api/config")).at("display").at("resolution"), "800x600");

  // Had the refused stop run, the server would be gone before this restart's command; had
  // the refused restart run, the command would show twice.
  EXPECT_EQ(server.Send("POST", "/api/restart", "", own).status, 200);
  EXPECT_TRUE(WaitUntil([&] { return server.SudoLog() == kRestartCommand; }, 20s)) << server.SudoLog();
  EXPECT_EQ(server.Send("GET", "/api/texts").status, 200);
  // One command only: neither of the refused restart or stop POSTs ran.
  EXPECT_EQ(server.SudoLog(), kRestartCommand);
}

// Builds a GET request for the text list with one more header line.
std::string RequestWith(const std::string& header_line) {
  // The extra header line is placed after Host, and the blank line ends the head.
  return "GET /api/texts HTTP/1.1\r\nHost: x\r\n" + header_line + "\r\n\r\n";
}

TEST(HttpIntegration, HeaderLinesTooLongToHoldGetAnErrorAndLeakNothing) {
  ServerUnderTest server("oversized");
  ASSERT_TRUE(server.listening()) << server.process().Stderr();
  const std::string letters(70000, 'a');
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  // The boundary lies between header values of 65533 bytes, which are held, and 65534 bytes, which
  // get 431. The name case shows that an overlong name is refused as well.
  const Case cases[] = {
      {"the longest header value held", RequestWith("X-Long: " + std::string(65533, 'v')), 200},
      {"a header value one byte longer", RequestWith("X-Long: " + std::string(65534, 'v')), 431},
      {"a header value of 70,000 bytes", RequestWith("X-Long: " + letters), 431},
      {"a header name of 70,000 bytes", RequestWith(letters + ": x"), 431},
      // The replies would need a Location header that long.
      {"a redirect to a long clean path", "GET /./" + letters + " HTTP/1.1\r\nHost: x\r\n\r\n", 500},
      {"a redirect that keeps a long query", "GET /index.html?" + letters + " HTTP/1.1\r\nHost: x\r\n\r\n", 500},
  };
  // Each case gets a fresh connection, because the server may close after an error reply.
  for (const Case& test : cases) {
    HttpConnection connection(server.port());
    ASSERT_TRUE(connection.SendRaw(test.request)) << test.what;
    HttpReply reply = connection.ReadReply();
    EXPECT_EQ(reply.status, test.status) << test.what;
    if (test.status == 500) {
      EXPECT_EQ(reply.body, "{\"error\":\"reply header too large\"}\n") << test.what;
      EXPECT_EQ(reply.Header("Content-Type"), "application/json") << test.what;
      EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "*") << test.what;
      // The 500 is sent in place of the redirect, so no Location header goes out.
      EXPECT_FALSE(reply.Header("Location")) << test.what;
    }
    // After each case an ordinary request must still be answered, and the stderr is printed if it
    // is not.
    ASSERT_EQ(server.Send("GET", "/api/texts").status, 200) << "after " << test.what << "\n"
                                                            << server.process().Stderr();
  }

  // However each of these connections ends, none stays open once its client has gone.
  const size_t before = SocketsOf(server.process().pid()).size();
  // 10 rounds of 6 cases make 60 connections. Each client closes its own when its HttpConnection
  // is destroyed at the end of the inner loop.
  for (int round = 0; round < 10; ++round) {
    for (const Case& test : cases) {
      HttpConnection connection(server.port());
      connection.SendRaw(test.request);
      EXPECT_EQ(connection.ReadReply().status, test.status) << test.what;
    }
  }
  // Polled, because the server closes its side of each connection only after it notices the client
  // has gone.
  EXPECT_TRUE(WaitUntil([&] { return SocketsOf(server.process().pid()).size() <= before; }, 20s))
      << SocketsOf(server.process().pid()).size() << " sockets open, " << before << " before";
  EXPECT_FALSE(server.process().Wait(0ms).has_value()) << server.process().Stderr();
}

TEST(HttpIntegration, ARequestNamesOneValidHost) {
  ServerUnderTest server("host");
  ASSERT_TRUE(server.listening()) << server.process().Stderr();
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  // HTTP/1.1 needs exactly one Host, even for an upgrade. HTTP/1.0 may leave Host out but not
  // repeat it. A space or user information in the host is refused, while a bracketed address with
  // a port is accepted.
  const Case cases[] = {
      {"HTTP/1.1 with a Host", "GET /api/texts HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"HTTP/1.1 without a Host", "GET /api/texts HTTP/1.1\r\n\r\n", 400},
      {"HTTP/1.1 with two", "GET /api/texts HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"HTTP/1.1 upgrade without a Host",
       "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       400},
      {"HTTP/1.0 without a Host", "GET /api/texts HTTP/1.0\r\n\r\n", 200},
      {"HTTP/1.0 with two", "GET /api/texts HTTP/1.0\r\nHost: x\r\nHost: x\r\n\r\n", 400},
      {"a host with a space", "GET /api/texts HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"HTTP/1.0 with a host with user information", "GET /api/texts HTTP/1.0\r\nHost: u@x\r\n\r\n", 400},
      {"an address and port", "GET /api/texts HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 200},
  };
  for (const Case& test : cases) {
    HttpConnection connection(server.port());
    ASSERT_TRUE(connection.SendRaw(test.request)) << test.what;
    HttpReply reply = connection.ReadReply();
    EXPECT_EQ(reply.status, test.status) << test.what;
    if (test.status == 400) {
      // After a 400 the server closes the connection instead of keeping it alive.
      EXPECT_TRUE(connection.ClosedByPeer()) << test.what;
    }
  }
}

TEST(HttpIntegration, TheServersSocketsAreClosedOnExec) {
  ServerUnderTest server("cloexec");
  ASSERT_TRUE(server.listening()) << server.process().Stderr();
  // An answered request and an upgraded live connection: the server holds both sockets.
  HttpConnection kept(server.port());
  ASSERT_EQ(kept.Exchange("GET", "/api/texts").status, 200);
  HttpConnection live(server.port());
  // A 101 reply means the connection was upgraded and stays held by the server.
  ASSERT_EQ(live.Exchange("GET", "/ws", "",
                          {{"Connection", "Upgrade"},
                           {"Upgrade", "websocket"},
                           {"Sec-WebSocket-Version", "13"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}})
                .status,
            101);

  std::vector<int> sockets = SocketsOf(server.process().pid());
  EXPECT_GE(sockets.size(), 3u);  // the listener and the two connections
  for (int fd : sockets) {
    int flags = DescriptorFlags(server.process().pid(), fd);
    ASSERT_GE(flags, 0) << fd;
    // Without O_CLOEXEC the descriptor would stay open in every program the server runs, such as
    // the fake tools and sudo.
    EXPECT_NE(flags & O_CLOEXEC, 0) << "socket " << fd << " would be inherited by every program started";
  }
}

TEST(HttpIntegration, StopEndsTheProcessAfterTheReply) {
  ServerUnderTest server("stop");
  ASSERT_TRUE(server.listening()) << server.process().Stderr();

  // Taken before the request, so the wait below covers both the reply and the exit.
  auto asked = std::chrono::steady_clock::now();
  HttpReply reply = server.Send("POST", "/api/shutdown");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"status\":\"shutting_down\"}\n");
  std::optional<int> status = server.process().Wait(10s);
  EXPECT_EQ(status, 0);
  // At least 450 ms pass between the request and the exit, so the process does not end the moment
  // the reply is sent.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 450ms);
  // The entry point's stop sequence ran.
  EXPECT_NE(server.process().Stderr().find("shutting down..."), std::string::npos) << server.process().Stderr();
}

TEST(HttpIntegration, SignalStopsTheServerGracefully) {
  ServerUnderTest server("signal");
  ASSERT_TRUE(server.listening()) << server.process().Stderr();
  HttpConnection idle(server.port());
  // The connection is kept alive after this request, so it sits idle in the server when the signal
  // arrives.
  ASSERT_EQ(idle.Exchange("GET", "/api/texts").status, 200);

  server.process().Signal(SIGTERM);
  // ClosedByPeer blocks for up to the receive time-out. It passes only if the server closes this
  // idle connection.
  EXPECT_TRUE(idle.ClosedByPeer());  // idle connections are closed at once
  EXPECT_EQ(server.process().Wait(10s), 0);
  EXPECT_NE(server.process().Stderr().find("server: http: Server closed"), std::string::npos)
      << server.process().Stderr();
}

TEST(HttpIntegration, SignalLetsARunningRequestFinish) {
  ServerUnderTest server("drain",
                         {{"wlr-randr",
                           ": > '@ROOT@/started'\n"
                           "i=0; while [ ! -e '@ROOT@/release' ] && [ $i -lt 400 ]; do /bin/sleep 0.05; i=$((i+1)); done\n"
                           "echo 'HDMI-A-1 \"Fake\"'\n"}},
                         {{"WAYLAND_DISPLAY", "wayland-9"}});
  ASSERT_TRUE(server.listening()) << server.process().Stderr();
  HttpReply slow_reply;
  // The request blocks in the fake tool until the release file exists.
  std::thread slow([&] { slow_reply = server.Send("GET", "/api/display/modes"); });
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(server.root() / "started"); }, 20s));
  server.process().Signal(SIGTERM);
  // Waits for the stop sequence to begin before checking the listener.
  EXPECT_TRUE(server.process().WaitForStderr("shutting down...", 20s).has_value());
  // The listener is closed once the stop has begun; the server then waits for the request,
  // which cannot end before the tool is released.
  EXPECT_TRUE(WaitUntil([&] { return !HttpConnection(server.port()).connected(); }, 20s));
  // The process must still be running, because it is waiting for the slow request.
  EXPECT_FALSE(server.process().Wait(0ms).has_value());
  std::ofstream(server.root() / "release").put('x');
  slow.join();
  // The running request was allowed to finish and got its full reply.
  EXPECT_EQ(slow_reply.status, 200) << server.process().Stderr();
  EXPECT_EQ(server.process().Wait(20s), 0);
}

TEST(HttpIntegration, ATakenPortEndsTheStartUpWithStatusOne) {
  int port = FreeLoopbackPort();
  // The blocker binds the port on every address and listens on it, so the server's own bind on
  // that port fails.
  int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);

  // A folder per test process id, so parallel runs do not share a root.
  auto root = fs::temp_directory_path() / ("tavrin-http-busy-" + std::to_string(::getpid()));
  fs::create_directories(root);
  ProcessOptions options;
  options.arguments = {"-p", std::to_string(port), "-d", root.string()};
  // PATH points only at the root folder, so no real administration command can run.
  options.environment["PATH"] = root.string();
  options.environment["HOME"] = root.string();
  Process process(options);
  std::string expected = "server: listen tcp :" + std::to_string(port) + ": bind: address already in use";
  // A taken port ends start-up with exit status 1 and an error line on stderr.
  EXPECT_EQ(process.Wait(20s), 1) << process.Stderr();
  EXPECT_NE(process.Stderr().find(expected + "\n"), std::string::npos) << process.Stderr();
  ::close(blocker);
  // The blocker socket has been closed just above, and the folder is removed.
  fs::remove_all(root);
}

}  // namespace
}  // namespace tavrin::testing
