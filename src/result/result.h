// Error values and results returned across package boundaries.
//
// Every operation that can fail returns a Result<T> (Result<void> when there is no value).
// An Error carries the message shown to people; a wrapped error keeps its cause so that
// callers can still inspect what failed underneath ("create AP: wlan0: <cause>").
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tavrin {

struct Error {
  std::string message;
  // The lower error this one wraps, if any; its message is already part of `message`.
  std::shared_ptr<const Error> cause;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}

  // "context: message", keeping this error as the cause.
  Error Wrap(std::string_view context) const {
    Error outer(std::string(context) + ": " + message);
    outer.cause = std::make_shared<const Error>(*this);
    return outer;
  }
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : value_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return value_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(value_); }
  const T& value() const& { return std::get<0>(value_); }
  T&& value() && { return std::get<0>(std::move(value_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(value_); }

 private:
  std::variant<T, Error> value_;
};

// A result without a value: success, or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

inline Error MakeError(std::string message) { return Error(std::move(message)); }

}  // namespace tavrin
