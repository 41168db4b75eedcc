#include "db/db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace tavrin::db {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tavrin-db-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

// A second, plain connection to the same file, for looking behind the library's back.
class RawConnection {
 public:
  explicit RawConnection(const std::string& path) { sqlite3_open(path.c_str(), &connection_); }
  ~RawConnection() { sqlite3_close(connection_); }
  void Execute(const std::string& sql) {
    char* message = nullptr;
    int result = sqlite3_exec(connection_, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(result, SQLITE_OK) << sql << ": " << (message ? message : "");
    sqlite3_free(message);
  }
  std::string Text(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(connection_, sql.c_str(), -1, &statement, nullptr);
    std::string text;
    if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr)
      text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    return text;
  }

 private:
  sqlite3* connection_ = nullptr;
};

// SQLite's default file-system layer, wrapped to count the times a connection finds the
// write lock of a WAL database taken by another connection: each refusal is one attempt of
// a writer that then waits (or gives up). Installed as the default layer before the first
// connection that should be watched opens.
class LockWatch {
 public:
  static LockWatch& Installed() {
    static LockWatch watch;
    return watch;
  }
  int refusals() {
    std::lock_guard lock(mu_);
    return refusals_;
  }
  // Waits until more than `count` refusals happened; false at the time-out.
  bool WaitForRefusalsAbove(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return refused_.wait_for(lock, timeout, [&] { return refusals_ > count; });
  }

 private:
  LockWatch() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "tavrin-test-lock-watch";
    vfs_.xOpen = &LockWatch::Open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  // The file stays the base layer's own; only its method table is swapped for a copy whose
  // shared-memory lock reports refusals.
  static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    LockWatch& watch = Installed();
    int opened = watch.base_->xOpen(watch.base_, name, file, flags, out_flags);
    if (opened != SQLITE_OK || file->pMethods == nullptr) return opened;
    std::lock_guard lock(watch.mu_);
    if (watch.original_ == nullptr) {
      watch.original_ = file->pMethods;
      watch.methods_ = *file->pMethods;
      watch.methods_.xShmLock = &LockWatch::ShmLock;
    }
    if (file->pMethods == watch.original_) file->pMethods = &watch.methods_;
    return opened;
  }
  static int ShmLock(sqlite3_file* file, int offset, int count, int flags) {
    LockWatch& watch = Installed();
    int locked = watch.original_->xShmLock(file, offset, count, flags);
    // Offset 0 is the WAL's write lock.
    if (locked == SQLITE_BUSY && offset == 0 && (flags & SQLITE_SHM_LOCK) && (flags & SQLITE_SHM_EXCLUSIVE)) {
      {
        std::lock_guard lock(watch.mu_);
        ++watch.refusals_;
      }
      watch.refused_.notify_all();
    }
    return locked;
  }

  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
  const sqlite3_io_methods* original_ = nullptr;
  sqlite3_io_methods methods_{};
  std::mutex mu_;
  std::condition_variable refused_;
  int refusals_ = 0;
};

std::unique_ptr<DB> OpenOrFail(const std::string& path) {
  auto opened = DB::Open(path);
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message);
  return opened.ok() ? std::move(opened).value() : nullptr;
}

TEST(Open, CreatesTheTableInWalModeAndKeepsRowsOnReopen) {
  TempDir dir;
  std::string path = dir.File("tavrin.db");
  {
    auto db = OpenOrFail(path);
    ASSERT_TRUE(db);
    auto list = db->ListTexts();
    ASSERT_TRUE(list.ok());
    EXPECT_TRUE(list->empty());
    ASSERT_TRUE(db->CreateText("kept", "body").ok());
    EXPECT_TRUE(db->Close().ok());
  }
  RawConnection raw(path);
  EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");
  EXPECT_NE(raw.Text("SELECT sql FROM sqlite_master WHERE name = 'texts'")
                .find("content    TEXT NOT NULL DEFAULT '',\n\t\t\tcreated_at DATETIME DEFAULT CURRENT_TIMESTAMP"),
            std::string::npos);
  auto db = OpenOrFail(path);
  ASSERT_TRUE(db);
  auto list = db->ListTexts();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Title, "kept");
}

TEST(Open, UnusableFilesAreErrors) {
  TempDir dir;
  std::ofstream(dir.File("garbage.db")) << "this is not a database, just some text that is long enough";
  fs::create_directory(dir.File("folder.db"));
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {dir.File("missing/tavrin.db"), "unable to open database file"},
      {dir.File("garbage.db"), "file is not a database"},
      {dir.File("folder.db"), "unable to open database file"},
  };
  for (const Case& c : cases) {
    auto opened = DB::Open(c.path);
    ASSERT_FALSE(opened.ok()) << c.path;
    EXPECT_NE(opened.error().message.find(c.message), std::string::npos) << opened.error().message;
  }
}

// The path is a file name, whatever it holds: a relative path that begins with "file:"
// (a data folder given as -d file:...) must not be read as a URI, whose query and fragment
// would open another file or none at all.
TEST(Open, APathThatLooksLikeAUriIsAFileName) {
  TempDir dir;
  struct WorkingFolder {
    fs::path previous = fs::current_path();
    ~WorkingFolder() {
      std::error_code ignored;
      fs::current_path(previous, ignored);
    }
  } restored;
  fs::current_path(dir.File(""));
  for (const std::string folder : {"file:texts#part", "file:texts?mode=ro"}) {
    fs::create_directory(folder);
    std::string path = folder + "/tavrin.db";
    auto opened = DB::Open(path);
    ASSERT_TRUE(opened.ok()) << path << ": " << opened.error().message;
    EXPECT_TRUE((*opened)->CreateText("a", "b").ok()) << path;
    EXPECT_TRUE((*opened)->Close().ok()) << path;
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
    EXPECT_FALSE(fs::exists("texts")) << path;
  }
}

TEST(Texts, CreateGetUpdateDeleteRoundTrip) {
  TempDir dir;
  auto db = OpenOrFail(dir.File("tavrin.db"));
  ASSERT_TRUE(db);
  const std::string cyrillic = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80";
  const std::string with_nul("a\0b", 3);
  std::time_t before = std::time(nullptr);
  auto first = db->CreateText(cyrillic, "line one\nline two " + cyrillic);
  auto second = db->CreateText("", "");
  auto third = db->CreateText("nul", with_nul);
  std::time_t after = std::time(nullptr);
  ASSERT_TRUE(first.ok() && second.ok() && third.ok());
  EXPECT_LT(*first, *second);
  EXPECT_LT(*second, *third);

  auto text = db->GetText(*first);
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(text->ID, *first);
  EXPECT_EQ(text->Title, cyrillic);
  EXPECT_EQ(text->Content, "line one\nline two " + cyrillic);
  EXPECT_EQ(text->CreatedAt, text->UpdatedAt);
  EXPECT_GE(text->CreatedAt, before);
  EXPECT_LE(text->CreatedAt, after);

  auto empty = db->GetText(*second);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Title, "");
  EXPECT_EQ(empty->Content, "");
  EXPECT_EQ(db->GetText(*third)->Content, with_nul);

  ASSERT_TRUE(db->UpdateText(*second, "titled", "written").ok());
  auto updated = db->GetText(*second);
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(updated->Title, "titled");
  EXPECT_EQ(updated->Content, "written");

  ASSERT_TRUE(db->DeleteText(*second).ok());
  auto gone = db->GetText(*second);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message, "text not found");

  // An id that no row has is no error for update and delete, and changes nothing.
  EXPECT_TRUE(db->UpdateText(9999, "x", "y").ok());
  EXPECT_TRUE(db->DeleteText(9999).ok());
  EXPECT_FALSE(db->GetText(9999).ok());
  EXPECT_EQ(db->ListTexts()->size(), 2u);
}

TEST(Texts, IdsOfDeletedRowsAreNeverGivenAgain) {
  TempDir dir;
  auto db = OpenOrFail(dir.File("tavrin.db"));
  ASSERT_TRUE(db);
  int64_t first = *db->CreateText("a", "");
  int64_t last = *db->CreateText("b", "");
  ASSERT_TRUE(db->DeleteText(last).ok());
  int64_t next = *db->CreateText("c", "");
  EXPECT_GT(next, last);
  EXPECT_GT(last, first);
}

TEST(Texts, ListIsNewestUpdateFirstWithoutContent) {
  TempDir dir;
  std::string path = dir.File("tavrin.db");
  auto db = OpenOrFail(path);
  ASSERT_TRUE(db);
  int64_t a = *db->CreateText("a", "content a");
  int64_t b = *db->CreateText("b", "content b");
  int64_t c = *db->CreateText("c", "content c");
  {
    RawConnection raw(path);
    raw.Execute("UPDATE texts SET created_at = '2020-01-01 00:00:00', updated_at = '2020-01-0' || id || ' 00:00:00'");
  }
  auto list = db->ListTexts();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, c);
  EXPECT_EQ((*list)[1].ID, b);
  EXPECT_EQ((*list)[2].ID, a);
  EXPECT_EQ(FormatTime((*list)[0].UpdatedAt), "2020-01-03T00:00:00Z");

  // Updating the oldest moves it to the front and leaves its creation time.
  ASSERT_TRUE(db->UpdateText(a, "a2", "new").ok());
  list = db->ListTexts();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ((*list)[0].ID, a);
  EXPECT_EQ((*list)[0].Title, "a2");
  auto text = db->GetText(a);
  EXPECT_EQ(FormatTime(text->CreatedAt), "2020-01-01T00:00:00Z");
  EXPECT_GT(text->UpdatedAt, text->CreatedAt);
}

struct TimeCase {
  const char* name;
  const char* stored;      // the column's text as SQL
  const char* formatted;   // what the row reads as, or nullptr when reading fails
};

class TimeColumn : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimeColumn, ReadsSqliteTimesOrFailsTheRow) {
  TempDir dir;
  std::string path = dir.File("tavrin.db");
  auto db = OpenOrFail(path);
  ASSERT_TRUE(db);
  int64_t id = *db->CreateText("t", "");
  {
    RawConnection raw(path);
    raw.Execute(std::string("UPDATE texts SET updated_at = ") + GetParam().stored);
  }
  auto text = db->GetText(id);
  auto list = db->ListTexts();
  if (GetParam().formatted == nullptr) {
    EXPECT_FALSE(text.ok());
    EXPECT_FALSE(list.ok());
  } else {
    ASSERT_TRUE(text.ok()) << text.error().message;
    EXPECT_EQ(FormatTime(text->UpdatedAt), GetParam().formatted);
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(FormatTime((*list)[0].UpdatedAt), GetParam().formatted);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeColumn,
    ::testing::Values(TimeCase{"sqlite_form", "'2024-05-01 12:34:56'", "2024-05-01T12:34:56Z"},
                      TimeCase{"t_separator", "'2024-05-01T12:34:56'", "2024-05-01T12:34:56Z"},
                      TimeCase{"fraction_and_zone", "'2024-05-01 12:34:56.789Z'", "2024-05-01T12:34:56Z"},
                      TimeCase{"offset", "'2024-05-01 12:34:56+02:00'", "2024-05-01T10:34:56Z"},
                      TimeCase{"minutes_only", "'2024-05-01 12:34'", "2024-05-01T12:34:00Z"},
                      TimeCase{"date_only", "'2024-02-29'", "2024-02-29T00:00:00Z"},
                      TimeCase{"leap_day_wrong_year", "'2023-02-29 00:00:00'", nullptr},
                      TimeCase{"month_out_of_range", "'2024-13-01 00:00:00'", nullptr},
                      TimeCase{"words", "'yesterday'", nullptr},
                      TimeCase{"empty", "''", nullptr},
                      TimeCase{"trailing_text", "'2024-05-01 12:34:56 UTC'", nullptr},
                      TimeCase{"null", "NULL", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FormatTime, WritesRfc3339InUtc) {
  EXPECT_EQ(FormatTime(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatTime(1714566896), "2024-05-01T12:34:56Z");
  EXPECT_EQ(FormatTime(-1), "1969-12-31T23:59:59Z");
}

TEST(Concurrency, ManyThreadsShareOneHandle) {
  TempDir dir;
  auto db = OpenOrFail(dir.File("tavrin.db"));
  ASSERT_TRUE(db);
  std::vector<std::thread> threads;
  std::vector<std::vector<int64_t>> ids(4);
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto id = db->CreateText(std::string(1, static_cast<char>('a' + t)), std::to_string(i));
        if (!id.ok()) {
          ++failures;
          continue;
        }
        ids[t].push_back(*id);
        auto text = db->GetText(*id);
        if (!text.ok() || text->Content != std::to_string(i)) ++failures;
        if (!db->ListTexts().ok()) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<int64_t> distinct;
  for (const auto& list : ids) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), 100u);
}

// The library, and another connection to its file that holds the lock of a write.
class LockedElsewhere : public ::testing::Test {
 protected:
  void SetUp() override {
    db = OpenOrFail(path);
    ASSERT_TRUE(db);
    other.Execute("BEGIN EXCLUSIVE");
    refusals_before = watch.refusals();
  }

  LockWatch& watch = LockWatch::Installed();
  TempDir dir;
  std::string path = dir.File("tavrin.db");
  std::unique_ptr<DB> db;
  RawConnection other{path};
  int refusals_before = 0;
};

TEST_F(LockedElsewhere, AWriterWaitsForTheOtherInsteadOfFailing) {
  std::thread release([&] {
    // The other writer keeps its lock until the write below has tried again several times.
    EXPECT_TRUE(watch.WaitForRefusalsAbove(refusals_before + 4, std::chrono::seconds(20)));
    other.Execute("COMMIT");
  });
  auto id = db->CreateText("after the lock", "");
  release.join();
  ASSERT_TRUE(id.ok()) << id.error().message;
  EXPECT_EQ(db->GetText(*id)->Title, "after the lock");
}

// The stop's last resort: writers stuck behind another process's lock, one waiting for the
// lock and the rest for their turn, all give up at once, and the handle closes while the
// lock is still held.
TEST_F(LockedElsewhere, AnInterruptEndsEveryWaitingWriteAndLetsCloseReturn) {

  constexpr int kWriters = 6;
  std::mutex mu;
  std::condition_variable finished_changed;
  int finished = 0;
  std::vector<std::string> errors(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      auto id = db->CreateText("queued", std::to_string(i));
      std::lock_guard lock(mu);
      errors[i] = id.ok() ? "written" : id.error().message;
      ++finished;
      finished_changed.notify_all();
    });
  }
  struct Join {
    std::vector<std::thread>& threads;
    ~Join() {
      for (auto& thread : threads) thread.join();
    }
  } join{writers};

  // Ends the other connection's lock on every way out, so that nothing waits for ever.
  struct Release {
    RawConnection& other;
    bool done = false;
    void operator()() {
      if (!done) other.Execute("ROLLBACK");
      done = true;
    }
    ~Release() { (*this)(); }
  } release{other};
  ASSERT_TRUE(watch.WaitForRefusalsAbove(refusals_before, std::chrono::seconds(20)));
  db->Interrupt();
  {
    // Well under the 5 s that one statement waits for a lock on its own.
    std::unique_lock lock(mu);
    EXPECT_TRUE(finished_changed.wait_for(lock, std::chrono::seconds(4), [&] { return finished == kWriters; }))
        << finished << " of " << kWriters << " writers returned";
    for (const std::string& error : errors) EXPECT_EQ(error, "sql: database is closed");
  }

  // Still under the other connection's lock: later calls fail at once, Close returns.
  db->Interrupt();
  EXPECT_EQ(db->CreateText("late", "").error().message, "sql: database is closed");
  EXPECT_EQ(db->ListTexts().error().message, "sql: database is closed");
  EXPECT_EQ(db->GetText(1).error().message, "sql: database is closed");
  EXPECT_EQ(db->DeleteText(1).error().message, "sql: database is closed");
  auto closing = std::async(std::launch::async, [&] { return db->Close(); });
  bool closed_in_time = closing.wait_for(std::chrono::seconds(4)) == std::future_status::ready;
  if (!closed_in_time) release();
  ASSERT_TRUE(closed_in_time);
  Result<void> closed = closing.get();
  EXPECT_TRUE(closed.ok()) << closed.error().message;
  db->Interrupt();

  release();
  EXPECT_EQ(other.Text("SELECT count(*) FROM texts"), "0");
}

// An interruption with nothing waiting (the stop gave up on work stuck elsewhere) still
// lets the close fold the log file into the database and remove it.
TEST(Interrupt, WithNothingWaitingTheCloseStillRemovesTheLogFile) {
  TempDir dir;
  std::string path = dir.File("tavrin.db");
  auto db = OpenOrFail(path);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->CreateText("kept", "text").ok());
  ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
  db->Interrupt();
  ASSERT_TRUE(db->Close().ok());
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  RawConnection other(path);
  EXPECT_EQ(other.Text("SELECT title FROM texts"), "kept");
}

// Every descriptor of the library (database, write-ahead log, shared memory) is
// close-on-exec, so a program the server starts never inherits one.
TEST(Open, DescriptorsAreCloseOnExec) {
  TempDir dir;
  auto db = OpenOrFail(dir.File("tavrin.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->CreateText("a", "b").ok());
  int seen = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    fs::path target = fs::read_symlink(entry.path(), error);
    if (error || !target.string().starts_with(dir.File(""))) continue;
    ++seen;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string line;
    unsigned long flags = 0;
    while (std::getline(info, line)) {
      if (line.starts_with("flags:")) flags = std::stoul(line.substr(6), nullptr, 8);
    }
    EXPECT_NE(flags & O_CLOEXEC, 0u) << target;
  }
  EXPECT_GE(seen, 3);  // the database, its log and its shared memory
}

TEST(Close, LaterCallsFailWithoutHarm) {
  TempDir dir;
  auto db = OpenOrFail(dir.File("tavrin.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Close().ok());
  EXPECT_FALSE(db->Close().ok());
  EXPECT_FALSE(db->ListTexts().ok());
  EXPECT_FALSE(db->GetText(1).ok());
  EXPECT_FALSE(db->CreateText("a", "b").ok());
  EXPECT_FALSE(db->UpdateText(1, "a", "b").ok());
  EXPECT_FALSE(db->DeleteText(1).ok());
}

}  // namespace
}  // namespace tavrin::db
