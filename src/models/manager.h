// The speech-model catalogue: listing, background downloads with progress, cancel, delete.
//
// Thread rules: every method may be called from any thread at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "result/result.h"

namespace tavrin::models {

struct Info {
  std::string Name;
  std::string Lang;
  std::string Size;
  std::string url;  // never written to JSON
};

struct Status {
  std::string Name;
  std::string Lang;
  std::string Size;
  bool Downloaded = false;
  bool Downloading = false;  // "downloading", left out when false
  double Progress = 0;       // "progress", left out when 0
};

class Manager {
 public:
  // Uses (and creates) the folder "models" in the data folder.
  explicit Manager(const std::string& data_dir);
  ~Manager();

  std::vector<Status> List();
  tavrin::Status Download(const std::string& name);
  tavrin::Status Cancel(const std::string& name);
  tavrin::Status Delete(const std::string& name);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<Manager> NewManager(const std::string& data_dir);

}  // namespace tavrin::models
