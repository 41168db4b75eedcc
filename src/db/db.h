// The text library: titled texts in the SQLite table "texts".
//
// Thread rules: every method may be called from any thread at once; each operation is a
// single statement (WAL journal, 5000 ms busy timeout on every connection).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "result/result.h"

namespace tavrin::db {

// Seconds since the Unix epoch, UTC. JSON writes it as RFC 3339 ("2024-05-01T12:00:00Z").
using Time = int64_t;

// "YYYY-MM-DDTHH:MM:SSZ".
std::string FormatTime(Time time);

struct Text {
  int64_t ID = 0;
  std::string Title;
  std::string Content;
  Time CreatedAt = 0;
  Time UpdatedAt = 0;
};

struct TextSummary {
  int64_t ID = 0;
  std::string Title;
  Time UpdatedAt = 0;
};

class DB {
 public:
  // Opens (creating when missing) the database file and makes sure the table exists.
  static Result<std::unique_ptr<DB>> Open(const std::string& path);
  ~DB();

  Result<void> Close();
  Result<std::vector<TextSummary>> ListTexts();
  // An id with no row is an error ("text not found"), like a failed query.
  Result<Text> GetText(int64_t id);
  Result<int64_t> CreateText(const std::string& title, const std::string& content);
  // An id with no row changes nothing and is no error.
  Result<void> UpdateText(int64_t id, const std::string& title, const std::string& content);
  Result<void> DeleteText(int64_t id);

  struct Impl;

 private:
  explicit DB(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::db
