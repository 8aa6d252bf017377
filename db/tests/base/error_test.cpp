/*
 * Checks how Error values print and compare: the message of every kind, the text of OS and io
 * errors, and HALDEN_TRY passing a failed Result up to its caller.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace halden {
namespace {

// One row per error kind, holding a constructed error and the exact text that to_string() must
// give for it.
struct DisplayCase {
  Error error;
  const char* text;
};

TEST(ErrorTest, DisplayTextOfEveryCase) {
  const DisplayCase cases[] = {
      {Error::DocumentNotFound(18446744073709551615ull), "document not found: 18446744073709551615"},
      {Error::CollectionNotFound("users"), "collection not found: users"},
      {Error::CollectionAlreadyExists("users"), "collection already exists: users"},
      {Error::IndexAlreadyExists("age_1"), "index already exists: age_1"},
      {Error::InvalidData("document offset overflow"), "io error: document offset overflow"},
      {Error::Json("expected value at line 1 column 1"), "json error: expected value at line 1 column 1"},
      {Error::InvalidQuery("unknown operator: $foo"), "invalid query: unknown operator: $foo"},
      {Error::UniqueViolation("a.b"), "unique constraint violated: field 'a.b' value already exists"},
      {Error::InvalidPipeline("empty stage"), "invalid pipeline: empty stage"},
      {Error::NotAnObject(), "document must be a JSON object"},
      {Error::BlobNotFound("docs", "a/b/c.txt"), "blob not found: docs/a/b/c.txt"},
      {Error::BucketNotFound("docs"), "bucket not found: docs"},
      {Error::TransactionConflict("users", 7, 2, 3),
       "transaction conflict on 'users' doc 7: expected version 2, found 3"},
      {Error::LockTimeout("users", 7), "lock timeout on 'users' doc 7: held by another transaction"},
      {Error::TransactionNotFound(42), "transaction not found: 42"},
      {Error::NoActiveTransaction(), "no active transaction"},
      {Error::IndexNotFound("age_1"), "index not found: age_1"},
      {Error::Encryption("encryption failed: x"), "encryption error: encryption failed: x"},
      {Error::Decryption("sealed data too short"), "decryption error: sealed data too short"},
      {Error::Codec("empty payload"), "codec error: empty payload"},
      {Error::Backup("no space"), "backup error: no space"},
      {Error::ProcedureNotFound("p"), "procedure not found: p"},
      {Error::Procedure("boom"), "procedure error: boom"},
      {Error::Schedule("bad cron"), "schedule error: bad cron"},
      {Error::DatabaseNotFound("db1"), "database not found: db1"},
      {Error::DatabaseAlreadyExists("db1"), "database already exists: db1"},
      {Error::CannotDropDefaultDatabase(), "cannot drop default database"},
      {Error::InvalidDatabaseName("a b"), "invalid database name: a b"},
      {Error::IncompatibleFormat("version 9"), "incompatible on-disk format: version 9"},
      {Error::WormLocked("users", 5, 18446744073709551615ull, 1700000000000000ull),
       "document is WORM-locked on 'users' doc 5 until 18446744073709551615 (now 1700000000000000)"},
  };
  // The rows are in ErrorKind order, 30 in all. The loop below takes each row's index as its
  // kind's number, so a new kind needs its row at its own place and this count raised.
  static_assert(std::size(cases) == 30);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);
    EXPECT_EQ(cases[i].error.to_string(), cases[i].text);
  }
}

TEST(ErrorTest, OsErrorCarriesSystemTextAndNumber) {
  Error e = Error::Io(ENOENT);
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  EXPECT_EQ(e.io_kind(), IoKind::Os);
  // The system's text for the errno comes first, then the number itself in parentheses.
  EXPECT_EQ(e.to_string(), "io error: No such file or directory (os error 2)");
}

TEST(ErrorTest, IoFactoriesSetTheKind) {
  // InvalidData(text) equals an Io error built with IoKind::InvalidData and the same text.
  EXPECT_EQ(Error::InvalidData("bad"), Error::Io(IoKind::InvalidData, "bad"));
  const Error eof = Error::UnexpectedEof();
  EXPECT_EQ(eof.io_kind(), IoKind::UnexpectedEof);
  EXPECT_EQ(eof.to_string(), "io error: failed to fill whole buffer");
}

TEST(ErrorTest, TryMacroPassesErrorsUp) {
  auto inner = [](bool ok) -> Result<int> {
    // fail() turns an Error into a failed Result<int>.
    if (!ok) return fail(Error::NotAnObject());
    return 5;
  };
  // HALDEN_TRY yields the value of a good Result, here 5, so outer returns 6. On a failure it
  // returns that error from outer at once.
  auto outer = [&](bool ok) -> Result<int> { return HALDEN_TRY(inner(ok)) + 1; };
  EXPECT_EQ(outer(true).value(), 6);
  EXPECT_EQ(outer(false).error(), Error::NotAnObject());
}

}  // namespace
}  // namespace halden
