#include "db/db.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <optional>

#include "text/text.h"

namespace tavrin::db {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS texts (\n"
    "\t\t\tid         INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\t\t\ttitle      TEXT NOT NULL,\n"
    "\t\t\tcontent    TEXT NOT NULL DEFAULT '',\n"
    "\t\t\tcreated_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "\t\t\tupdated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    "\t\t);";

constexpr const char* kList = "SELECT id, title, updated_at FROM texts ORDER BY updated_at DESC";
constexpr const char* kGet = "SELECT id, title, content, created_at, updated_at FROM texts WHERE id = ?";
constexpr const char* kCreate = "INSERT INTO texts (title, content) VALUES (?, ?)";
constexpr const char* kUpdate =
    "UPDATE texts SET title = ?, content = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?";
constexpr const char* kDelete = "DELETE FROM texts WHERE id = ?";

constexpr int kBusyTimeoutMilliseconds = 5000;

// The database's own message, with the system's reason when the file itself failed.
Error DatabaseError(sqlite3* connection) {
  if (connection == nullptr) return MakeError("out of memory");
  std::string message = sqlite3_errmsg(connection);
  int code = sqlite3_extended_errcode(connection);
  int system_error = sqlite3_system_errno(connection);
  if ((code & 0xff) == SQLITE_CANTOPEN && system_error != 0) {
    message += ": " + text::ErrnoText(system_error);
  }
  return MakeError(message);
}

bool IsLeap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int64_t year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// Reads a fixed number of digits.
bool Digits(std::string_view text, size_t& at, size_t count, int64_t& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[at + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  at += count;
  return true;
}

// The forms SQLite writes and reads as times: "YYYY-MM-DD HH:MM:SS" (what CURRENT_TIMESTAMP
// stores), with "T" for the blank, optional fractional seconds (dropped), an optional "Z"
// or "+HH:MM"/"-HH:MM" offset, and the shorter "YYYY-MM-DD HH:MM" and "YYYY-MM-DD".
std::optional<Time> ParseTime(std::string_view text) {
  size_t at = 0;
  int64_t year, month, day, hour = 0, minute = 0, second = 0;
  if (!Digits(text, at, 4, year) || at >= text.size() || text[at++] != '-' || !Digits(text, at, 2, month) ||
      at >= text.size() || text[at++] != '-' || !Digits(text, at, 2, day))
    return std::nullopt;
  if (at < text.size()) {
    if (text[at] != ' ' && text[at] != 'T') return std::nullopt;
    ++at;
    if (!Digits(text, at, 2, hour) || at >= text.size() || text[at++] != ':' || !Digits(text, at, 2, minute))
      return std::nullopt;
    if (at < text.size() && text[at] == ':') {
      ++at;
      if (!Digits(text, at, 2, second)) return std::nullopt;
      if (at < text.size() && text[at] == '.') {
        ++at;
        size_t first = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == first) return std::nullopt;
      }
    }
  }
  int64_t offset_seconds = 0;
  if (at < text.size()) {
    if (text[at] == 'Z' && at + 1 == text.size()) {
      ++at;
    } else if (text[at] == '+' || text[at] == '-') {
      int sign = text[at] == '-' ? -1 : 1;
      ++at;
      int64_t offset_hours, offset_minutes;
      if (!Digits(text, at, 2, offset_hours) || at >= text.size() || text[at++] != ':' ||
          !Digits(text, at, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59)
        return std::nullopt;
      offset_seconds = sign * (offset_hours * 3600 + offset_minutes * 60);
    }
  }
  if (at != text.size()) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, static_cast<int>(month)) || hour > 23 ||
      minute > 59 || second > 59)
    return std::nullopt;
  return DaysFromCivil(year, static_cast<int>(month), static_cast<int>(day)) * 86400 + hour * 3600 +
         minute * 60 + second - offset_seconds;
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  int length = sqlite3_column_bytes(statement, column);
  if (text == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
}

Result<Time> ColumnTime(sqlite3_stmt* statement, int column) {
  const char* name = sqlite3_column_name(statement, column);
  int type = sqlite3_column_type(statement, column);
  if (type == SQLITE_INTEGER) return static_cast<Time>(sqlite3_column_int64(statement, column));
  if (type == SQLITE_TEXT) {
    std::string text = ColumnText(statement, column);
    if (std::optional<Time> time = ParseTime(text)) return *time;
    return MakeError("column " + std::string(name != nullptr ? name : "?") + ": cannot read \"" + text +
                     "\" as a time");
  }
  return MakeError("column " + std::string(name != nullptr ? name : "?") + ": not a time");
}

}  // namespace

std::string FormatTime(Time time) {
  std::time_t seconds = static_cast<std::time_t>(time);
  std::tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr) return "";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return buffer;
}

// One connection, used by one operation at a time under `mutex`; every statement is
// prepared once at Open and reset after each use.
//
// Interrupt must reach a statement that holds `mutex` for seconds (waiting for another
// process's lock), so it never takes `mutex`: it raises `interrupted`, wakes the busy wait
// through `wait_mutex`/`woken`, and interrupts the running statement through the copy of
// the connection kept under `interrupt_mutex`, which Close clears before it closes, so
// that sqlite3_interrupt never meets a closed connection.
struct DB::Impl {
  std::mutex mutex;
  sqlite3* connection = nullptr;
  std::atomic<bool> interrupted{false};
  std::mutex wait_mutex;
  std::condition_variable woken;
  std::mutex interrupt_mutex;
  sqlite3* interruptible = nullptr;
  sqlite3_stmt* list = nullptr;
  sqlite3_stmt* get = nullptr;
  sqlite3_stmt* create = nullptr;
  sqlite3_stmt* update = nullptr;
  sqlite3_stmt* remove = nullptr;

  // Finalizes the statements and closes the connection; the error of closing, if any.
  Result<void> CloseConnection() {
    if (connection == nullptr) return {};
    {
      std::lock_guard lock(interrupt_mutex);
      interruptible = nullptr;
    }
    for (sqlite3_stmt** statement : {&list, &get, &create, &update, &remove}) {
      sqlite3_finalize(*statement);
      *statement = nullptr;
    }
    // An interruption stays raised on the connection until a statement next starts, and the
    // checkpoint that closing the last connection runs would give up on it, leaving the
    // log file beside the database: a statement that does nothing clears it first.
    if (interrupted.load()) (void)sqlite3_exec(connection, "SELECT 1", nullptr, nullptr, nullptr);
    if (sqlite3_close(connection) != SQLITE_OK) {
      Error error = DatabaseError(connection);
      sqlite3_close_v2(connection);
      connection = nullptr;
      return error;
    }
    connection = nullptr;
    return {};
  }

  Result<void> Closed() const { return MakeError("sql: database is closed"); }

  // The lock for one operation, or nothing when the handle was interrupted: an operation
  // queued behind a long wait gives up as soon as it gets its turn.
  std::optional<std::unique_lock<std::mutex>> Acquire() {
    if (interrupted.load()) return std::nullopt;
    std::unique_lock lock(mutex);
    if (interrupted.load()) return std::nullopt;
    return lock;
  }

  // The error of a failed statement: the database's own, or the closed error when the
  // failure came from the interruption.
  Error Failure() const {
    if (interrupted.load()) return Closed().error();
    return DatabaseError(connection);
  }

  // The busy handler: the same waits as sqlite3_busy_timeout (growing pauses, at most
  // kBusyTimeoutMilliseconds in all for one statement), cut short by Interrupt.
  static int Busy(void* argument, int count) {
    static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    static constexpr int kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
    constexpr int kSteps = static_cast<int>(std::size(kDelays));
    Impl& impl = *static_cast<Impl*>(argument);
    int delay = count < kSteps ? kDelays[count] : kDelays[kSteps - 1];
    int waited = count < kSteps ? kTotals[count] : kTotals[kSteps - 1] + (count - (kSteps - 1)) * delay;
    if (waited + delay > kBusyTimeoutMilliseconds) {
      delay = kBusyTimeoutMilliseconds - waited;
      if (delay <= 0) return 0;
    }
    std::unique_lock lock(impl.wait_mutex);
    bool interrupted = impl.woken.wait_for(lock, std::chrono::milliseconds(delay),
                                           [&impl] { return impl.interrupted.load(); });
    return interrupted ? 0 : 1;
  }

  void Interrupt() {
    interrupted.store(true);
    {
      // Taken so that a busy wait between its check and its sleep cannot miss the wake-up.
      std::lock_guard lock(wait_mutex);
    }
    woken.notify_all();
    std::lock_guard lock(interrupt_mutex);
    if (interruptible != nullptr) sqlite3_interrupt(interruptible);
  }
};

// Resets a statement and its bindings when the operation is done with it.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {}
  ~StatementUse() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  sqlite3_stmt* statement_;
};

namespace {

bool BindText(sqlite3_stmt* statement, int index, const std::string& text) {
  return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) ==
         SQLITE_OK;
}

// Runs a statement that gives no rows.
Result<void> Execute(const DB::Impl& impl, sqlite3_stmt* statement) {
  int step = sqlite3_step(statement);
  if (step != SQLITE_DONE && step != SQLITE_ROW) return impl.Failure();
  return {};
}

}  // namespace

DB::DB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DB::~DB() {
  if (impl_) (void)impl_->CloseConnection();
}

Result<std::unique_ptr<DB>> DB::Open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  // SQLite may be built to read every name that begins with "file:" as a URI, whose query
  // and fragment would name another file or change how it is opened; "./" keeps such a
  // relative path the plain file name it is.
  std::string file_name = path.starts_with("file:") ? "./" + path : path;
  int opened = sqlite3_open_v2(file_name.c_str(), &impl->connection,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  auto fail = [&impl]() -> Error {
    Error error = DatabaseError(impl->connection);
    (void)impl->CloseConnection();
    return error;
  };
  if (opened != SQLITE_OK) return fail();
  sqlite3_extended_result_codes(impl->connection, 1);
  if (sqlite3_busy_handler(impl->connection, &Impl::Busy, impl.get()) != SQLITE_OK) return fail();

  // The first statement reads the file, so a file that is not a database fails here.
  if (sqlite3_exec(impl->connection, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail();
  if (sqlite3_exec(impl->connection, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return fail();

  struct Prepared {
    const char* sql;
    sqlite3_stmt** statement;
  };
  for (const Prepared& entry : {Prepared{kList, &impl->list}, Prepared{kGet, &impl->get},
                                Prepared{kCreate, &impl->create}, Prepared{kUpdate, &impl->update},
                                Prepared{kDelete, &impl->remove}}) {
    if (sqlite3_prepare_v3(impl->connection, entry.sql, -1, SQLITE_PREPARE_PERSISTENT, entry.statement,
                           nullptr) != SQLITE_OK)
      return fail();
  }
  impl->interruptible = impl->connection;
  return std::unique_ptr<DB>(new DB(std::move(impl)));
}

void DB::Interrupt() { impl_->Interrupt(); }

Result<void> DB::Close() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->connection == nullptr) return impl_->Closed();
  return impl_->CloseConnection();
}

Result<std::vector<TextSummary>> DB::ListTexts() {
  auto lock = impl_->Acquire();
  if (!lock || impl_->connection == nullptr) return impl_->Closed().error();
  StatementUse use(impl_->list);
  std::vector<TextSummary> texts;
  for (;;) {
    int step = sqlite3_step(impl_->list);
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) return impl_->Failure();
    TextSummary summary;
    summary.ID = sqlite3_column_int64(impl_->list, 0);
    summary.Title = ColumnText(impl_->list, 1);
    Result<Time> updated = ColumnTime(impl_->list, 2);
    if (!updated) return updated.error();
    summary.UpdatedAt = *updated;
    texts.push_back(std::move(summary));
  }
  return texts;
}

Result<Text> DB::GetText(int64_t id) {
  auto lock = impl_->Acquire();
  if (!lock || impl_->connection == nullptr) return impl_->Closed().error();
  StatementUse use(impl_->get);
  if (sqlite3_bind_int64(impl_->get, 1, id) != SQLITE_OK) return DatabaseError(impl_->connection);
  int step = sqlite3_step(impl_->get);
  if (step == SQLITE_DONE) return MakeError("text not found");
  if (step != SQLITE_ROW) return impl_->Failure();
  Text text;
  text.ID = sqlite3_column_int64(impl_->get, 0);
  text.Title = ColumnText(impl_->get, 1);
  text.Content = ColumnText(impl_->get, 2);
  Result<Time> created = ColumnTime(impl_->get, 3);
  if (!created) return created.error();
  Result<Time> updated = ColumnTime(impl_->get, 4);
  if (!updated) return updated.error();
  text.CreatedAt = *created;
  text.UpdatedAt = *updated;
  return text;
}

Result<int64_t> DB::CreateText(const std::string& title, const std::string& content) {
  auto lock = impl_->Acquire();
  if (!lock || impl_->connection == nullptr) return impl_->Closed().error();
  StatementUse use(impl_->create);
  if (!BindText(impl_->create, 1, title) || !BindText(impl_->create, 2, content))
    return DatabaseError(impl_->connection);
  if (Result<void> done = Execute(*impl_, impl_->create); !done) return done.error();
  return static_cast<int64_t>(sqlite3_last_insert_rowid(impl_->connection));
}

Result<void> DB::UpdateText(int64_t id, const std::string& title, const std::string& content) {
  auto lock = impl_->Acquire();
  if (!lock || impl_->connection == nullptr) return impl_->Closed();
  StatementUse use(impl_->update);
  if (!BindText(impl_->update, 1, title) || !BindText(impl_->update, 2, content) ||
      sqlite3_bind_int64(impl_->update, 3, id) != SQLITE_OK)
    return DatabaseError(impl_->connection);
  return Execute(*impl_, impl_->update);
}

Result<void> DB::DeleteText(int64_t id) {
  auto lock = impl_->Acquire();
  if (!lock || impl_->connection == nullptr) return impl_->Closed();
  StatementUse use(impl_->remove);
  if (sqlite3_bind_int64(impl_->remove, 1, id) != SQLITE_OK) return DatabaseError(impl_->connection);
  return Execute(*impl_, impl_->remove);
}

}  // namespace tavrin::db
