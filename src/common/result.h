#pragma once
// Failures are values: a fallible function returns Result<T>, holding either a
// value or an Error. An Error carries a code that callers branch on and a text
// meant for the user (or for the caller to prefix). Callers never compare or
// search error texts: the texts are what the page, journals and peers see and
// may change wording; the codes are the program's own contract.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace brindle {

enum class ErrorCode : uint8_t {
  kGeneric = 0,       // nothing a caller branches on
  kInvalidArgument,   // the caller's input is refused
  kNotFound,          // a file, folder, id or record is absent
  kAlreadyExists,     // a name or id is taken
  kPermissionDenied,  // access refused by the system or a rule
  kBusy,              // another task, lock or writer holds the resource
  kCancelled,         // the user or a shutdown stopped the work
  kTimedOut,          // a deadline passed
  kTooLarge,          // a size or count limit was exceeded
  kIo,                // the system failed a read, write or sync
  kCorrupt,           // stored data does not parse or verify
  kUnsupported,       // the platform or file system cannot do it
  kChannelClosed,     // a dialog or worker went away without answering
  kFileOccupied,      // the file is open for writing elsewhere
  kTargetExists,      // a rename or write target already exists
  kChanged,           // a file or folder changed since it was checked
  kNetwork,           // a connection or transfer failed
  kBadSignature,      // a signature is damaged, of another key, or does not match
  kUnsafeArchive,     // an archive entry would land outside its tree or is not a plain file
};

struct Error {
  ErrorCode code = ErrorCode::kGeneric;
  std::string text;
};

inline Error err(std::string text) { return Error{ErrorCode::kGeneric, std::move(text)}; }
inline Error err(ErrorCode code, std::string text) { return Error{code, std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(v_).text; }
  ErrorCode code() const { return std::get<1>(v_).code; }
  bool is(ErrorCode c) const { return !ok() && code() == c; }
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : ok_(false), error_(std::move(e)) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const { return error_.text; }
  ErrorCode code() const { return error_.code; }
  bool is(ErrorCode c) const { return !ok_ && error_.code == c; }
  Error take_error() && { return std::move(error_); }

 private:
  bool ok_ = true;
  Error error_;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

}  // namespace brindle
