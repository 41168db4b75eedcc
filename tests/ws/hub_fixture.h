// A hub over a settings file and a text library in a fresh temporary folder, driven
// without sockets: messages go straight into the message handling, and what the hub
// queues for the browsers is read off its broadcast queue.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "config/config.h"
#include "db/db.h"
#include "log/log.h"
#include "ws/hub.h"
#include "ws/hub_internal.h"

namespace tavrin::ws::testing {

class HubFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavrin-hub-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    settings_path_ = folder_ + "/settings.json";
    auto opened = db::DB::Open(folder_ + "/tavrin.db");
    ASSERT_TRUE(opened) << opened.error().message;
    database_ = std::move(opened).value();
    log::SetSinkForTesting(&HubFixture::Capture, this);
  }

  void TearDown() override {
    log::SetSinkForTesting(nullptr, nullptr);
    hub_.reset();
    if (database_) (void)database_->Close();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Writes a settings file, then builds the hub and loads the settings as start-up does.
  void Start(const std::string& settings_json = "") {
    if (!settings_json.empty()) WriteFile(settings_path_, settings_json);
    auto loaded = config::Config::Load(settings_path_);
    ASSERT_TRUE(loaded) << loaded.error().message;
    cfg_ = std::move(loaded).value();
    auto inside = std::make_unique<Hub::Impl>(database_.get(), cfg_.get());
    impl_ = inside.get();
    hub_ = std::make_unique<Hub>(std::move(inside));
    hub_->SetHostname("prompter");
    hub_->LoadSettings();
  }

  Hub::Impl& impl() { return *impl_; }

  void Send(const std::string& bytes) {
    impl().handleMessage({std::make_shared<const std::string>(bytes), std::nullopt});
  }

  // Everything queued for the browsers since the last call, oldest first.
  std::vector<std::string> TakeBroadcasts() {
    std::vector<std::string> taken;
    for (const Encoded& message : impl().broadcast) taken.push_back(*message);
    impl().broadcast.clear();
    return taken;
  }

  std::vector<std::string> TakeTypes() {
    std::vector<std::string> types;
    for (const std::string& message : TakeBroadcasts())
      types.emplace_back(boost::json::parse(message).at("type").as_string());
    return types;
  }

  StateData State() {
    std::shared_lock lock(impl().state.mu);
    return impl().state.Snapshot();
  }

  // Whether the settings file was written since the last call (which removes it).
  bool SettingsWritten() {
    bool written = std::filesystem::exists(settings_path_);
    std::error_code ignored;
    std::filesystem::remove(settings_path_, ignored);
    return written;
  }

  boost::json::value SavedSettings() { return boost::json::parse(ReadFile(settings_path_)); }

  std::vector<std::string> TakeLogs() {
    std::lock_guard lock(logs_mu_);
    std::vector<std::string> taken;
    taken.swap(logs_);
    return taken;
  }

  static void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string folder_;
  std::string settings_path_;
  std::unique_ptr<db::DB> database_;
  std::unique_ptr<config::Config> cfg_;
  std::unique_ptr<Hub> hub_;
  Hub::Impl* impl_ = nullptr;  // owned by hub_

 private:
  static void Capture(std::string_view line, void* context) {
    auto* self = static_cast<HubFixture*>(context);
    std::lock_guard lock(self->logs_mu_);
    // Lines start with "YYYY/MM/DD HH:MM:SS ".
    self->logs_.emplace_back(line.size() >= 20 ? line.substr(20) : line);
  }

  std::mutex logs_mu_;
  std::vector<std::string> logs_;
};

}  // namespace tavrin::ws::testing
