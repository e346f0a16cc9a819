#pragma once

// The value-or-error type that crosses every module boundary. Errors carry
// the text the user eventually sees; nothing here throws.

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tormel {

struct Error {
  std::string text;
  // The errno behind the failure when the system reported one, else 0, for
  // callers that must tell e.g. a missing file apart from other failures.
  int code = 0;
};

inline Error makeError(std::string text, int code = 0) {
  return Error{std::move(text), code};
}

// "open /x/y: No such file or directory": the system's reason after the
// operation and the path it was applied to.
inline Error systemError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op);
  if (!path.empty()) {
    text.push_back(' ');
    text.append(path);
  }
  text.append(": ");
  text.append(std::strerror(err));
  return Error{std::move(text), err};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(state_); }
  Error&& takeError() { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

// No value, only success or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }
  Error&& takeError() { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace tormel

// Returns the error of an expression that yields a Result, else goes on.
#define TORMEL_TRY(expr)                     \
  do {                                       \
    auto tormel_try_result_ = (expr);        \
    if (!tormel_try_result_.ok()) {          \
      return tormel_try_result_.takeError(); \
    }                                        \
  } while (0)

#define TORMEL_TRY_CONCAT_INNER(a, b) a##b
#define TORMEL_TRY_CONCAT(a, b) TORMEL_TRY_CONCAT_INNER(a, b)

// Returns the error of an expression that yields a Result, else moves its
// value into the declaration or variable given first:
//   TORMEL_TRY_ASSIGN(auto text, readWholeFile(path));
// It expands to several statements, so it cannot be the whole body of an
// unbraced if or loop.
#define TORMEL_TRY_ASSIGN(target, expr) \
  TORMEL_TRY_ASSIGN_NAMED(TORMEL_TRY_CONCAT(tormel_try_value_, __LINE__), target, expr)

#define TORMEL_TRY_ASSIGN_NAMED(result, target, expr) \
  auto result = (expr);                               \
  if (!result.ok()) {                                 \
    return result.takeError();                        \
  }                                                   \
  target = std::move(result).value()
