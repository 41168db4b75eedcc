// Fake system tools for tests: a private folder that becomes the whole PATH, holding only
// the tools a test installs, each a small script that records its calls and answers from
// files the test writes. Programs that are not installed are missing, so a test never
// reaches the machine's real sudo, systemctl, nmcli, pkill, wlr-randr or xrandr.
//
// PATH and FAKE_TOOLS_DIR are the process's own: the newest FakeTools is the one in effect,
// and its end brings back the one before it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"

#ifndef TAVRIN_SOURCE_DIR
#error "TAVRIN_SOURCE_DIR must name the source tree"
#endif

namespace tavrin::testing {

struct ToolCall {
  std::string name;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;  // "NAME=value" entries as the tool saw them

  // The environment value of `name`, absent when unset.
  std::optional<std::string> Env(const std::string& key) const {
    for (const std::string& entry : environment) {
      if (entry.starts_with(key + "=")) return entry.substr(key.size() + 1);
    }
    return std::nullopt;
  }
};

struct Answer {
  std::string out = "";
  int code = 0;
  std::string err = "";
  int sleep_seconds = 0;
};

class FakeTools {
 public:
  FakeTools() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-fakes-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = pattern;
    std::filesystem::create_directories(root_ / "bin");
    std::filesystem::create_directories(root_ / "answer");
    const char* path = std::getenv("PATH");
    if (path != nullptr) saved_path_ = path;
    const char* dir = std::getenv("FAKE_TOOLS_DIR");
    if (dir != nullptr) saved_dir_ = dir;
    ::setenv("PATH", (root_ / "bin").c_str(), 1);
    ::setenv("FAKE_TOOLS_DIR", root_.c_str(), 1);
  }

  ~FakeTools() {
    ::setenv("PATH", saved_path_.c_str(), 1);
    if (saved_dir_) {
      ::setenv("FAKE_TOOLS_DIR", saved_dir_->c_str(), 1);
    } else {
      ::unsetenv("FAKE_TOOLS_DIR");
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // Puts a tool named `name` on PATH; it answers with exit status 0 and no output until
  // told otherwise.
  void Install(const std::string& name) {
    std::filesystem::path tool = root_ / "bin" / name;
    std::ofstream script(tool);
    script << "#!/bin/sh\nexec /bin/sh '" << TAVRIN_SOURCE_DIR << "/tests/fakes/fake-tool.sh' '" << name
           << "' \"$@\"\n";
    script.close();
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  }

  // The answer of every call of the tool, or of its `call`-th call only (from 1).
  void SetAnswer(const std::string& name, const Answer& answer, int call = 0) {
    std::string prefix = call > 0 ? name + "." + std::to_string(call) : name;
    Write(prefix + ".out", answer.out);
    Write(prefix + ".err", answer.err);
    Write(prefix + ".code", std::to_string(answer.code));
    if (answer.sleep_seconds > 0) Write(prefix + ".sleep", std::to_string(answer.sleep_seconds));
    if (call > 0 || name == "sudo") Write(prefix + ".set", "");
  }

  // Every call so far, in order.
  std::vector<ToolCall> Calls() const {
    std::vector<ToolCall> calls;
    std::ifstream log(root_ / "calls");
    std::string line;
    int number = 0;
    while (std::getline(log, line)) {
      ++number;
      ToolCall call;
      std::stringstream fields(line);
      std::string field;
      std::getline(fields, call.name, '\t');
      while (std::getline(fields, field, '\t')) call.arguments.push_back(field);
      std::ifstream environment(root_ / ("env." + std::to_string(number)));
      while (std::getline(environment, field)) call.environment.push_back(field);
      calls.push_back(std::move(call));
    }
    return calls;
  }

  // The calls of one tool, in order.
  std::vector<ToolCall> CallsOf(const std::string& name) const {
    std::vector<ToolCall> calls;
    for (ToolCall& call : Calls()) {
      if (call.name == name) calls.push_back(std::move(call));
    }
    return calls;
  }

  // Each call as "name arg arg ...", for comparing whole sequences.
  std::vector<std::string> CallLines() const {
    std::vector<std::string> lines;
    for (const ToolCall& call : Calls()) {
      std::string text = call.name;
      for (const std::string& argument : call.arguments) text += " " + argument;
      lines.push_back(text);
    }
    return lines;
  }

 private:
  void Write(const std::string& file, const std::string& content) {
    std::ofstream out(root_ / "answer" / file, std::ios::binary);
    out << content;
  }

  std::filesystem::path root_;
  std::string saved_path_;
  std::optional<std::string> saved_dir_;
};

// Captures log lines while alive.
class LogCapture {
 public:
  LogCapture() { log::SetSinkForTesting(&LogCapture::Collect, this); }
  ~LogCapture() { log::SetSinkForTesting(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  static void Collect(std::string_view line, void* context) {
    auto* self = static_cast<LogCapture*>(context);
    std::lock_guard lock(self->mu_);
    std::string text(line);
    // Drop the "YYYY/MM/DD HH:MM:SS " prefix.
    if (text.size() >= 20 && text[4] == '/' && text[19] == ' ') text.erase(0, 20);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    self->lines_.push_back(std::move(text));
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tavrin::testing
