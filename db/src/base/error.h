// The engine's single error type.
//
// Every fallible engine operation returns `Result<T>`: its value, or one `Error`.
// Nothing in the engine throws across a module boundary; code that calls a
// throwing library catches at the call and turns the failure into an `Error`.
// `Error::to_string()` is the display text the application shows to the user,
// produced character for character. Every module builds its errors with the
// factories below (one per case, plus `InvalidData` and `UnexpectedEof` for
// the I/O errors of damaged or short data); texts are part of the contract.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace halden {

// The thirty cases, in order; the enumerator's value is the case's tag.
enum class ErrorKind : std::uint8_t {
  DocumentNotFound = 0,
  CollectionNotFound = 1,
  CollectionAlreadyExists = 2,
  IndexAlreadyExists = 3,
  Io = 4,
  Json = 5,
  InvalidQuery = 6,
  UniqueViolation = 7,
  InvalidPipeline = 8,
  NotAnObject = 9,
  BlobNotFound = 10,
  BucketNotFound = 11,
  TransactionConflict = 12,
  LockTimeout = 13,
  TransactionNotFound = 14,
  NoActiveTransaction = 15,
  IndexNotFound = 16,
  Encryption = 17,
  Decryption = 18,
  Codec = 19,
  Backup = 20,
  ProcedureNotFound = 21,
  Procedure = 22,
  Schedule = 23,
  DatabaseNotFound = 24,
  DatabaseAlreadyExists = 25,
  CannotDropDefaultDatabase = 26,
  InvalidDatabaseName = 27,
  IncompatibleFormat = 28,
  WormLocked = 29,
};

// What an I/O error is. `Os` carries an operating-system error number; the
// other kinds carry the engine's own message.
enum class IoKind : std::uint8_t {
  Os,             // errno-based: "<strerror> (os error N)"
  InvalidData,    // damaged or malformed bytes
  UnexpectedEof,  // data ended early
  Other,          // anything else the engine raises itself
};

class Error {
 public:
  // ---- factories, one per case ----
  static Error DocumentNotFound(std::uint64_t id);
  static Error CollectionNotFound(std::string name);
  static Error CollectionAlreadyExists(std::string name);
  static Error IndexAlreadyExists(std::string name);
  // An operating-system failure with error number `errno_value`.
  static Error Io(int errno_value);
  // An I/O failure raised by the engine itself.
  static Error Io(IoKind kind, std::string message);
  // An I/O error of kind invalid data: damaged or malformed bytes.
  static Error InvalidData(std::string message);
  // An I/O error of kind unexpected end of data: fewer bytes than a read
  // needs. Its text is always "failed to fill whole buffer".
  static Error UnexpectedEof();
  // The current `errno` as an I/O error.
  static Error IoFromErrno();
  // A JSON reader or writer error; `message` is the reader's full text.
  static Error Json(std::string message);
  static Error InvalidQuery(std::string message);
  static Error UniqueViolation(std::string field);
  static Error InvalidPipeline(std::string message);
  static Error NotAnObject();
  static Error BlobNotFound(std::string bucket, std::string key);
  static Error BucketNotFound(std::string bucket);
  static Error TransactionConflict(std::string collection, std::uint64_t id,
                                   std::uint64_t expected, std::uint64_t found);
  static Error LockTimeout(std::string collection, std::uint64_t id);
  static Error TransactionNotFound(std::uint64_t tx_id);
  static Error NoActiveTransaction();
  static Error IndexNotFound(std::string name);
  static Error Encryption(std::string cause);
  static Error Decryption(std::string cause);
  static Error Codec(std::string cause);
  static Error Backup(std::string cause);
  static Error ProcedureNotFound(std::string name);
  static Error Procedure(std::string cause);
  static Error Schedule(std::string cause);
  static Error DatabaseNotFound(std::string name);
  static Error DatabaseAlreadyExists(std::string name);
  static Error CannotDropDefaultDatabase();
  static Error InvalidDatabaseName(std::string name);
  static Error IncompatibleFormat(std::string detail);
  static Error WormLocked(std::string collection, std::uint64_t id, std::uint64_t expiry,
                         std::uint64_t now);

  ErrorKind kind() const noexcept { return kind_; }
  bool is(ErrorKind k) const noexcept { return kind_ == k; }

  // The display text of the error.
  std::string to_string() const;
  // The display text without the "io error: " that begins an I/O error's: a
  // cause to quote after a name ("<file>: Is a directory (os error 21)").
  std::string io_text() const;

  // ---- fields ----
  // The I/O kind (meaningful for `ErrorKind::Io`).
  IoKind io_kind() const noexcept { return io_kind_; }
  // The OS error number of an `IoKind::Os` error, else 0.
  int os_error() const noexcept { return os_error_; }
  // The first text field of the case (name, message, cause, bucket, collection,
  // field, detail), or the engine's message of a non-OS I/O error; empty for
  // cases without text.
  const std::string& text() const noexcept { return text_; }
  // The numeric fields in declaration order (id, expected, found / id, expiry, now).
  std::uint64_t num(int i) const noexcept { return nums_[i]; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  explicit Error(ErrorKind kind) : kind_(kind) {}

  ErrorKind kind_;
  IoKind io_kind_ = IoKind::Other;
  int os_error_ = 0;
  std::string text_;
  std::string text2_;
  std::uint64_t nums_[3] = {0, 0, 0};
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for returning an error from a function whose result is `Result<T>`.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace halden

// HALDEN_TRY(expr): evaluates a `Result<T>`; on error returns it from the
// enclosing function, otherwise the expression yields the value.
//   auto doc = HALDEN_TRY(codec::decode_doc(bytes));
#define HALDEN_TRY(expr)                                                 \
  ({                                                                     \
    auto&& halden_try_r_ = (expr);                                       \
    if (!halden_try_r_) return ::halden::fail(std::move(halden_try_r_).error()); \
    std::move(*halden_try_r_);                                           \
  })

// HALDEN_CHECK(expr): for a `Status` (or any result whose value is unused).
#define HALDEN_CHECK(expr)                                               \
  do {                                                                   \
    auto&& halden_chk_r_ = (expr);                                       \
    if (!halden_chk_r_) return ::halden::fail(std::move(halden_chk_r_).error()); \
  } while (0)
