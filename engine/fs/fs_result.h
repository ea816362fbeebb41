// Results of file-system operations: either a value or the errno and the path
// of the call that failed.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <variant>

namespace tandra {

struct FsError {
  int code = 0;        // errno of the failing call
  std::string path = {};    // the path it was made on
  std::string reason = {};  // our own text, where it says more than strerror(code)

  // "<reason or strerror(code)>: <path>"
  std::string Message() const {
    return (reason.empty() ? std::string(std::strerror(code)) : reason) + ": " + path;
  }
};

template <class T>
class [[nodiscard]] FsResult {
 public:
  FsResult(T value) : state_(std::move(value)) {}  // NOLINT: implicit by design
  FsResult(FsError error) : state_(std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const FsError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, FsError> state_;
};

struct Done {};
using FsStatus = FsResult<Done>;

inline FsStatus Ok() { return Done{}; }

}  // namespace tandra
