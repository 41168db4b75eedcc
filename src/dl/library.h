// Shared libraries loaded at run time, on first use, rather than linked: a linked library
// and everything under it is mapped into every run of the server (and its start-up code
// touches their memory) whether the feature that needs it is ever used or not. A loader
// names the functions it calls and gets back a table of them; the types and constants
// still come from the library's own header.
//
// Thread rules: Load may be called from any thread at once; loads of one table type are
// serialised, so a library's set-up runs before any other thread can see its table. A
// loaded library stays loaded for the life of the process, so a returned table never
// dangles.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "result/result.h"

namespace tavrin::dl {

// Looks up functions in one opened library, remembering the first that is missing.
class Binder {
 public:
  explicit Binder(void* handle) : handle_(handle) {}

  template <class Function>
  void operator()(const char* symbol, Function& out) {
    out = reinterpret_cast<Function>(Find(symbol));
    if (out == nullptr && missing_.empty()) missing_ = symbol;
  }

  // A function the library may or may not have (searched for in the libraries it uses
  // too); null when there is none. Not counted as missing.
  void* Find(const char* symbol) const;

  // The first function not found; empty when all were.
  const std::string& missing() const { return missing_; }

 private:
  void* handle_;
  std::string missing_;
};

// Opens the library of that name (a bare file name searches the system's library path),
// or gives the reason it cannot be opened.
Result<void*> Open(const std::string& name);
void Close(void* handle);

// "<context>: <name> not available: <reason>".
Error Unavailable(const char* context, const std::string& name, const std::string& reason);

// Loads the library of that name once: `bind(binder, table)` looks up the table's
// functions, and then `start(binder, table)` (Result<void>) runs whatever set-up the library
// needs. Loading the same name again gives the same table; a failed load is tried again
// next time. A library that is missing, lacks a function or fails its set-up gives the
// error "<context>: <name> not available: <why>". The table needs a `name` member, which
// is set to the name loaded.
template <class Table, class Bind, class Start>
Result<const Table*> Load(const char* context, const std::string& name, Bind bind, Start start) {
  static std::mutex mu;
  // Every table loaded so far, by the name asked for; never freed.
  static auto* tables = new std::map<std::string, std::unique_ptr<Table>>();
  std::lock_guard lock(mu);
  if (auto found = tables->find(name); found != tables->end()) return found->second.get();

  auto opened = Open(name);
  if (!opened) return Unavailable(context, name, opened.error().message);
  Binder binder(*opened);
  auto table = std::make_unique<Table>();
  table->name = name;
  bind(binder, *table);
  if (!binder.missing().empty()) {
    Close(*opened);
    return Unavailable(context, name, "it has no function " + binder.missing());
  }
  // A library whose set-up failed stays open: its code has run and may have left hooks
  // behind.
  if (Result<void> started = start(binder, *table); !started) {
    return Unavailable(context, name, started.error().message);
  }
  const Table* loaded = table.get();
  tables->emplace(name, std::move(table));
  return loaded;
}

// The same, for a library that needs no set-up.
template <class Table, class Bind>
Result<const Table*> Load(const char* context, const std::string& name, Bind bind) {
  return Load<Table>(context, name, std::move(bind), [](const Binder&, Table&) { return Result<void>(); });
}

}  // namespace tavrin::dl
