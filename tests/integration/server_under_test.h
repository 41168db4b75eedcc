// The built program on a port of its own, over a data folder of its own, for the HTTP
// tests. Its PATH holds only a folder of ours with fake tools: a `sudo` that records its
// arguments unless the test gives one of its own, so no real administration command can
// ever run.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "integration/http_client.h"
#include "integration/process.h"

namespace tavrin::testing {

// The program on a port of its own, over a data folder of its own.
class ServerUnderTest {
 public:
  // `tools`: more fake programs (name to shell script body, "@ROOT@" standing for the
  // test's folder); `environment`: more changes to the program's environment.
  explicit ServerUnderTest(const std::string& name, const std::map<std::string, std::string>& tools = {},
                           const std::map<std::string, std::optional<std::string>>& environment = {}) {
    root_ = std::filesystem::temp_directory_path() / ("tavrin-http-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "bin");
    std::filesystem::create_directories(root_ / "data");
    WriteTool("sudo", "for argument in \"$@\"; do printf '%s\\n' \"$argument\"; done >> '@ROOT@/sudo.log'\n");
    for (const auto& [tool, body] : tools) WriteTool(tool, body);
    port_ = FreeLoopbackPort();
    ProcessOptions options;
    options.arguments = {"-p", std::to_string(port_), "-d", (root_ / "data").string()};
    options.environment["PATH"] = (root_ / "bin").string();
    options.environment["HOME"] = root_.string();
    options.environment["WAYLAND_DISPLAY"] = std::nullopt;
    options.environment["XDG_RUNTIME_DIR"] = (root_ / "run").string();
    for (const auto& [key, value] : environment) options.environment[key] = value;
    process_ = std::make_unique<Process>(options);
    listening_ = process_->started() &&
                 process_->WaitForStderr("server: listening on :" + std::to_string(port_), std::chrono::seconds(20)).has_value();
    // The port takes connections once the line is out; a probe makes sure.
    listening_ = listening_ && WaitUntil([this] { return HttpConnection(port_).connected(); }, std::chrono::seconds(20));
  }
  ~ServerUnderTest() {
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  bool listening() const { return listening_; }
  const std::filesystem::path& root() const { return root_; }
  int port() const { return port_; }
  Process& process() { return *process_; }
  std::string SudoLog() const {
    std::ifstream file(root_ / "sudo.log", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  HttpReply Send(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return HttpExchange(port_, method, target, body, headers);
  }

 private:
  void WriteTool(const std::string& tool, std::string body) {
    for (size_t at = body.find("@ROOT@"); at != std::string::npos; at = body.find("@ROOT@")) {
      body.replace(at, 6, root_.string());
    }
    std::filesystem::path path = root_ / "bin" / tool;
    std::ofstream script(path);
    script << "#!/bin/sh\n" << body;
    script.close();
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  std::filesystem::path root_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
  bool listening_ = false;
};

}  // namespace tavrin::testing
