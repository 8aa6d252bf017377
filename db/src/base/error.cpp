/*
 * Builds each Error kind and renders it as text. The factories only fill slots: text_ and text2_
 * for names and messages, nums_ for up to three numbers, and for Io an io_kind_ with either an
 * os_error_ number or a message. to_string then switches on kind_, reads the slots that belong to
 * that kind and puts a fixed prefix before them; io_text works from that rendering. A factory and
 * its case in to_string must agree on which slot holds what, since each case reads only the slots
 * its factory sets.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace halden {

// Stamps out one factory for each kind whose only payload is a single text, kept in text_; the
// matching case in to_string prefixes it, so Error::Codec("bad frame") renders as "codec error:
// bad frame".
#define HALDEN_TEXT_CASE(Name)                 \
  Error Error::Name(std::string s) {           \
    Error e(ErrorKind::Name);                  \
    e.text_ = std::move(s);                    \
    return e;                                  \
  }

HALDEN_TEXT_CASE(CollectionNotFound)
HALDEN_TEXT_CASE(CollectionAlreadyExists)
HALDEN_TEXT_CASE(IndexAlreadyExists)
HALDEN_TEXT_CASE(Json)
HALDEN_TEXT_CASE(InvalidQuery)
HALDEN_TEXT_CASE(UniqueViolation)
HALDEN_TEXT_CASE(InvalidPipeline)
HALDEN_TEXT_CASE(BucketNotFound)
HALDEN_TEXT_CASE(IndexNotFound)
HALDEN_TEXT_CASE(Encryption)
HALDEN_TEXT_CASE(Decryption)
HALDEN_TEXT_CASE(Codec)
HALDEN_TEXT_CASE(Backup)
HALDEN_TEXT_CASE(ProcedureNotFound)
HALDEN_TEXT_CASE(Procedure)
HALDEN_TEXT_CASE(Schedule)
HALDEN_TEXT_CASE(DatabaseNotFound)
HALDEN_TEXT_CASE(DatabaseAlreadyExists)
HALDEN_TEXT_CASE(InvalidDatabaseName)
HALDEN_TEXT_CASE(IncompatibleFormat)
#undef HALDEN_TEXT_CASE

Error Error::DocumentNotFound(std::uint64_t id) {
  Error e(ErrorKind::DocumentNotFound);
  // The id goes to nums_[0], so DocumentNotFound(42) renders as "document not found: 42".
  e.nums_[0] = id;
  return e;
}

// Only the errno number is kept; to_string turns it into the system's description when the text is
// asked for, not here.
Error Error::Io(int errno_value) {
  Error e(ErrorKind::Io);
  e.io_kind_ = IoKind::Os;
  e.os_error_ = errno_value;
  return e;
}

// Any other io kind carries its message in text_; to_string prints it after "io error: " without
// looking at os_error_.
Error Error::Io(IoKind kind, std::string message) {
  Error e(ErrorKind::Io);
  e.io_kind_ = kind;
  e.text_ = std::move(message);
  return e;
}

Error Error::InvalidData(std::string message) {
  return Io(IoKind::InvalidData, std::move(message));
}

// This fixed text is what le::Cursor reports when a read finds fewer bytes than it needs.
Error Error::UnexpectedEof() {
  return Io(IoKind::UnexpectedEof, "failed to fill whole buffer");
}

// errno is read at this call, so it must come straight after the failing call, before anything
// else can overwrite it.
Error Error::IoFromErrno() { return Io(errno); }

Error Error::NotAnObject() { return Error(ErrorKind::NotAnObject); }
Error Error::NoActiveTransaction() { return Error(ErrorKind::NoActiveTransaction); }
Error Error::CannotDropDefaultDatabase() { return Error(ErrorKind::CannotDropDefaultDatabase); }

// Bucket and key go to separate slots so to_string can join them, e.g. "blob not found:
// photos/a.png".
Error Error::BlobNotFound(std::string bucket, std::string key) {
  Error e(ErrorKind::BlobNotFound);
  e.text_ = std::move(bucket);
  e.text2_ = std::move(key);
  return e;
}

// The numbers fill nums_ as id, expected, found: TransactionConflict("users", 7, 3, 4) renders
// "transaction conflict on 'users' doc 7: expected version 3, found 4".
Error Error::TransactionConflict(std::string collection, std::uint64_t id,
                                 std::uint64_t expected, std::uint64_t found) {
  Error e(ErrorKind::TransactionConflict);
  e.text_ = std::move(collection);
  e.nums_[0] = id;
  e.nums_[1] = expected;
  e.nums_[2] = found;
  return e;
}

Error Error::LockTimeout(std::string collection, std::uint64_t id) {
  Error e(ErrorKind::LockTimeout);
  e.text_ = std::move(collection);
  e.nums_[0] = id;
  return e;
}

Error Error::TransactionNotFound(std::uint64_t tx_id) {
  Error e(ErrorKind::TransactionNotFound);
  e.nums_[0] = tx_id;
  return e;
}

Error Error::WormLocked(std::string collection, std::uint64_t id, std::uint64_t expiry,
                        std::uint64_t now) {
  // nums_ holds id, expiry and now in that order, printed as "... doc 7 until 100 (now 90)".
  Error e(ErrorKind::WormLocked);
  e.text_ = std::move(collection);
  e.nums_[0] = id;
  e.nums_[1] = expiry;
  e.nums_[2] = now;
  return e;
}

// The message without the "io error: " prefix: InvalidData("bad header") gives "bad header". A
// kind other than Io keeps its whole text, since its prefix differs.
std::string Error::io_text() const {
  std::string s = to_string();
  constexpr std::string_view kPrefix = "io error: ";
  if (s.starts_with(kPrefix)) s.erase(0, kPrefix.size());
  return s;
}

std::string Error::to_string() const {
  using std::to_string;
  const std::string& t = text_;
  switch (kind_) {
    case ErrorKind::DocumentNotFound: return "document not found: " + to_string(nums_[0]);
    case ErrorKind::CollectionNotFound: return "collection not found: " + t;
    case ErrorKind::CollectionAlreadyExists: return "collection already exists: " + t;
    case ErrorKind::IndexAlreadyExists: return "index already exists: " + t;
    case ErrorKind::Io: {
      if (io_kind_ != IoKind::Os) return "io error: " + t;
      // The buffer only has to last until desc is copied into the result below.
      char buf[256];
      // GNU strerror_r returns a pointer that may or may not be `buf`.
      const char* desc = strerror_r(os_error_, buf, sizeof buf);
      return "io error: " + std::string(desc) + " (os error " + to_string(os_error_) + ")";
    }
    case ErrorKind::Json: return "json error: " + t;
    case ErrorKind::InvalidQuery: return "invalid query: " + t;
    case ErrorKind::UniqueViolation:
      return "unique constraint violated: field '" + t + "' value already exists";
    case ErrorKind::InvalidPipeline: return "invalid pipeline: " + t;
    case ErrorKind::NotAnObject: return "document must be a JSON object";
    case ErrorKind::BlobNotFound: return "blob not found: " + t + "/" + text2_;
    case ErrorKind::BucketNotFound: return "bucket not found: " + t;
    case ErrorKind::TransactionConflict:
      return "transaction conflict on '" + t + "' doc " + to_string(nums_[0]) +
             ": expected version " + to_string(nums_[1]) + ", found " + to_string(nums_[2]);
    case ErrorKind::LockTimeout:
      return "lock timeout on '" + t + "' doc " + to_string(nums_[0]) +
             ": held by another transaction";
    case ErrorKind::TransactionNotFound: return "transaction not found: " + to_string(nums_[0]);
    case ErrorKind::NoActiveTransaction: return "no active transaction";
    case ErrorKind::IndexNotFound: return "index not found: " + t;
    case ErrorKind::Encryption: return "encryption error: " + t;
    case ErrorKind::Decryption: return "decryption error: " + t;
    case ErrorKind::Codec: return "codec error: " + t;
    case ErrorKind::Backup: return "backup error: " + t;
    case ErrorKind::ProcedureNotFound: return "procedure not found: " + t;
    case ErrorKind::Procedure: return "procedure error: " + t;
    case ErrorKind::Schedule: return "schedule error: " + t;
    case ErrorKind::DatabaseNotFound: return "database not found: " + t;
    case ErrorKind::DatabaseAlreadyExists: return "database already exists: " + t;
    case ErrorKind::CannotDropDefaultDatabase: return "cannot drop default database";
    case ErrorKind::InvalidDatabaseName: return "invalid database name: " + t;
    case ErrorKind::IncompatibleFormat: return "incompatible on-disk format: " + t;
    case ErrorKind::WormLocked:
      return "document is WORM-locked on '" + t + "' doc " + to_string(nums_[0]) + " until " +
             to_string(nums_[1]) + " (now " + to_string(nums_[2]) + ")";
  }
  // Reached only when kind_ matches none of the cases above, each of which returns.
  return "unknown error";
}

}  // namespace halden
