// The text library: titled texts in the SQLite table "texts".
//
// Thread rules: every method may be called from any thread at once. The handle is one
// connection used by one operation at a time; each operation is a single statement (WAL
// journal), and a statement that meets another connection's lock waits for it up to
// 5000 ms before failing with the database's busy error, so operations queued behind it
// wait their turn. Interrupt is the exception: it never waits for the operations, so the
// stop can cut them short and then Close without waiting for them.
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

  // Closes the connection; later operations fail with "sql: database is closed". It waits
  // for the operation in progress, which after Interrupt ends at once.
  Result<void> Close();
  // Gives up on all work, for a stop that cannot wait: from this call on every operation
  // fails at once with "sql: database is closed" (an operation queued for its turn fails
  // when it gets it), a statement waiting for another connection's lock stops waiting and
  // fails the same way, and a running one is interrupted. A statement that finished before
  // keeps its result. Close is still needed and then returns promptly. Never blocks, may
  // be called from any thread, at any time before the DB is destroyed, and more than once.
  void Interrupt();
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
