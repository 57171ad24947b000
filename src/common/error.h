// Errors are values: every operation that can fail returns one next to its result.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qb {

// What went wrong, for the callers that act differently on it; the text says the rest.
enum class ErrorKind {
  kOther,
  kAuthenticationRefused,  // the server accepted none of the login methods tried
  kChannelRejected,        // the server refused to open a channel
  kClosed,                 // the connection has ended, closed by either side or lost
  kProtocol,               // the peer broke the protocol: malformed or unexpected messages
  kSessionGone,            // the platform answered that the session is gone or not ours: dialling again cannot help
  kCertificateUntrusted,   // the TLS server's certificate did not verify
  kNoTrustedRoots,         // no trusted roots were found to verify a TLS server with
};

// An error's kind and text, and the error it wraps when it was made with "%w".
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  // A wrapping error is of its cause's kind and HTTP status.
  Error(std::string text, Error cause)
      : kind_(cause.kind_),
        http_status_(cause.http_status_),
        text_(std::move(text)),
        cause_(std::make_shared<const Error>(std::move(cause))) {}

  ErrorKind kind() const noexcept { return kind_; }
  // The status of the HTTP answer that made the request fail; 0 when no answer did.
  long http_status() const noexcept { return http_status_; }
  const std::string& text() const noexcept { return text_; }
  // The wrapped error, or nullptr.
  const Error* cause() const noexcept { return cause_.get(); }

  // The same error, of `kind`.
  Error WithKind(ErrorKind kind) && {
    kind_ = kind;
    return std::move(*this);
  }
  // The same error, caused by an HTTP answer with `status`.
  Error WithHttpStatus(long status) && {
    http_status_ = status;
    return std::move(*this);
  }

 private:
  ErrorKind kind_ = ErrorKind::kOther;
  long http_status_ = 0;
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

// A value or the error that prevented it; true on success. Result<> is the outcome of an operation that gives
// no value: qb::Ok() or an error.
template <class T = void>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;                                // success
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }

  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

// Success, for an operation that gives no value.
inline Result<> Ok() { return {}; }

}  // namespace qb
