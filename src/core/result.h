#pragma once
// Failures travel as values. Every fallible operation returns Result<T>: the
// value, or an Error that carries the one text shown to the user or caller.
// A Result cannot be dropped silently: ignoring one is a compile error, and a
// call whose failure does not matter says so with an explicit (void) cast and
// a comment.

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace hx {

// What went wrong, for callers that act on a failure (retry while busy, treat
// a missing record as absent, keep a reading fault but not a database one).
// The text stays what users see; code branches on the kind, never on the text.
enum class ErrorKind {
  internal,       // anything not told apart below
  not_found,      // the record, file or key does not exist
  invalid_input,  // the input cannot be read or breaks a rule
  busy,           // a lock or resource is held elsewhere; trying again may succeed
  io,             // the operating system refused a file or device operation
  cancelled,      // the caller asked the work to stop
};

// The kind as one lower-case word ("not_found"), the form job messages carry.
constexpr std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::internal: return "internal";
    case ErrorKind::not_found: return "not_found";
    case ErrorKind::invalid_input: return "invalid_input";
    case ErrorKind::busy: return "busy";
    case ErrorKind::io: return "io";
    case ErrorKind::cancelled: return "cancelled";
  }
  return "internal";
}

struct Error {
  ErrorKind kind = ErrorKind::internal;
  std::string text;

  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}
  Error(ErrorKind k, std::string t) : kind(k), text(std::move(t)) {}

  const std::string& display() const { return text; }
  bool is(ErrorKind k) const { return kind == k; }
  bool operator==(const Error&) const = default;

  // The same failure told from further out: `before` and `after` put around
  // the text, the kind kept ("Failed to open audio: " + the open's own words
  // is still not_found when the file is missing). Every error made from
  // another with words of its own is made here, so none turns into internal.
  Error context(std::string_view before, std::string_view after = {}) const& {
    return Error(kind, join(before, text, after));
  }
  Error context(std::string_view before, std::string_view after = {}) && {
    text = join(before, text, after);
    return std::move(*this);
  }

 private:
  static std::string join(std::string_view before, std::string_view middle, std::string_view after) {
    std::string joined;
    joined.reserve(before.size() + middle.size() + after.size());
    joined.append(before).append(middle).append(after);
    return joined;
  }
};

// std::expected<T, Error> that must be looked at. Everything std::expected
// offers works unchanged, and a plain std::expected<T, Error> (a value some
// helper built as one) converts to it.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(Base b) : Base(std::move(b)) {}
};

// Status of an operation that yields nothing on success.
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected<Error>(Error(kind, std::move(text)));
}

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

inline Status ok() { return {}; }

// The error of a failed result as the unexpected value a function returns
// to pass it on, of the result's own error type: an hx::Result hands on an
// hx::Error, a std::expected<T, E> its E. Taken by value, as HX_TRY moves it
// out of the failed result.
template <class E>
std::unexpected<E> propagate(E error) {
  return std::unexpected<E>(std::move(error));
}

[[noreturn]] inline void must_failed(std::string_view text, const std::source_location& where) {
  const std::string copy(text);
  std::fprintf(stderr, "%s:%u: %s: a result that cannot fail failed: %s\n", where.file_name(),
               static_cast<unsigned>(where.line()), where.function_name(), copy.c_str());
  std::fflush(stderr);
  std::abort();
}

// The value of a result that cannot fail (text written into a string, a
// check the caller has already made); a failure is a fault in the program,
// so it ends the process with the error's text and the caller's place
// instead of being passed on. Works on an hx::Result or any std::expected
// whose error has a `text`.
template <class T, class E>
T must(std::expected<T, E>&& result, std::source_location where = std::source_location::current()) {
  if (!result) [[unlikely]] {
    if constexpr (requires { std::string_view(result.error().text); })
      must_failed(result.error().text, where);
    else
      must_failed("(no text)", where);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace hx

// Propagates the error of a result-valued expression (an hx::Result or any
// std::expected); yields its value otherwise. The result is bound, not
// copied: a temporary lives until the value has been moved out of it, and
// a named result is spent by HX_TRY as a temporary would be (its value or
// its error is moved out). A const result is copied from.
// Usage: auto v = HX_TRY(compute());   (a GNU statement expression)
#define HX_TRY(expr)                                                                \
  ({                                                                                \
    auto&& hx_try_result_ = (expr);                                                 \
    if (!hx_try_result_) return ::hx::propagate(std::move(hx_try_result_.error())); \
    std::move(*hx_try_result_);                                                     \
  })

// Propagates the error of a status-valued expression (an hx::Status or any
// std::expected<void, E>), bound as HX_TRY binds it.
#define HX_TRY_STATUS(expr)                                                         \
  do {                                                                              \
    auto&& hx_try_status_ = (expr);                                                 \
    if (!hx_try_status_) return ::hx::propagate(std::move(hx_try_status_.error())); \
  } while (0)
