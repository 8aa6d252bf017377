// The account of a record store "<name>.acct": a durable statement of what
// the store's file (the memory-mode snapshot "<name>.btree", or the
// disk-first record file "<name>.bdat") holds, written by the record store
// (`BTreeStorage`) only after the bytes it describes are durable, and read
// by its open, which refuses a file that holds less than its account says.
//
// Why it exists. A file that is missing or shorter than what was once made
// durable lost documents, and an open that went on would make the loss
// permanent at its next checkpoint. No other file can tell this reliably:
// index files and the log may run ahead of the record file (they name
// documents the log will replay), and maps and caches may lag behind it (an
// older checkpoint). The account says only what a power cut can never take
// back, so ordinary use never leaves a directory it refuses, and it is the
// only evidence of loss the open takes.
//
// ---- File format (integers little-endian) ----------------------------------
//    0  4  magic "HLAC"
//    4  2  version u16 = 2 (1 is still read)
//    6  1  the file it describes: 1 the snapshot ".btree", 2 the record file ".bdat"
//    7  1  number of states S: 1 or 2
//    8 20S the states: file length u64, documents u64, CRC-32C u32 of the
//          whole file (the snapshot; written 0 and not read for a record
//          file)
//   ..  4  CRC-32 (IEEE) of every byte before it
// Version 1 has 16-byte states (length, documents) and no checksum: a
// snapshot it describes is checked by its length and by what it loads.
// Written whole with the durable writer of fs.h (temporary sibling, flush,
// rename, directory flush), so a power cut leaves the old account or the new
// one, never a mix.
//
// ---- What a state vouches for ----------------------------------------------
// A state (length L, documents N) says the file held N documents in L bytes
// when it was made durable. N = 0 vouches for nothing (a file that held no
// document loses none when it is missing or short). Otherwise:
// - the snapshot is written whole, so it must be exactly L bytes long, its
//   CRC-32C must be the state's (when the state has one), and it must load
//   whole (no record cut short, no zeros) with exactly N documents;
// - the record file only grows after a flush (appends, and deletion marks
//   written in place), so it must be at least L bytes long; L is the end of
//   a sync mark this process flushed, so the walk of the record headers
//   from the start must find a sync mark ending exactly there (the open
//   never cuts a record file below it). The live records before L must
//   number N, or fewer by deletion marks written since, each of a document
//   the owner's log changes (it replays the removal); without word of the
//   log any number up to N. Every live record before L must hold a
//   readable document of its own id, no two the same. Where the saved
//   location map stands in for the walk, the entries it holds must number N.
//   A changed payload byte that still decodes to a document of the same id
//   is not found: the record format carries no checksum.
// A missing file satisfies only a state with N = 0.
//
// Two states are written while a file is being replaced (a snapshot's
// rename, a compaction's): the state of the file in place and that of its
// replacement, before the rename, so that whichever of the two a crash
// leaves is vouched for; once the rename is durable the account is written
// again with the replacement's state alone. A file is accepted when any
// state vouches for it.
//
// ---- Writes, in the record store ----------------------------------------------
// - memory mode `persist`: the new snapshot is written and flushed under its
//   temporary name; the account gets [known, new] (known: the state the
//   store last knew durable, or (0, 0) when it knows none); the rename and
//   the directory flush; the account gets [new];
// - disk-first `persist`: once the record file's flush succeeded, [(end of
//   the sync mark it flushed, documents)];
// - disk-first `compact`: once the compacted file is flushed, [known,
//   compacted]; the rename and directory flush; [compacted].
// An account identical to the one on disk is not written again.
// A directory written before accounts existed has none: its open takes no
// evidence of loss (the log replays as ever), and its first checkpoint
// writes the account.
//
// ---- Failure rules -----------------------------------------------------------
// An account that cannot be read (for a reason other than its absence) or
// that does not parse (magic, version, kind, state count, length or CRC)
// fails the open (`Error::Io`, invalid data), naming it: without it the open
// could not tell a lost file from a sound one. Moving it away opens the
// collection with what its files and log hold.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace halden::store_account {

inline constexpr char kMagic[4] = {'H', 'L', 'A', 'C'};
inline constexpr std::uint16_t kVersion = 2;

enum class Kind : std::uint8_t { Snapshot = 1, RecordFile = 2 };

struct State {
  std::uint64_t length = 0;
  std::uint64_t documents = 0;
  // CRC-32C of the whole snapshot; nothing for a record file and in a
  // version-1 account.
  std::optional<std::uint32_t> checksum;
  friend bool operator==(const State&, const State&) = default;
};

struct Account {
  Kind kind = Kind::Snapshot;
  std::vector<State> states;  // 1 or 2
  friend bool operator==(const Account&, const Account&) = default;
};

Bytes encode(const Account& account);
// The account in `bytes`, or the reason it is not one.
Result<Account> parse(ByteView bytes, const std::filesystem::path& path);

// The account at `path`; nothing when there is no such file. Read through the
// file layer's door (fs.h): a name that holds no regular file, or a file that
// cannot be read, fails naming it ("cannot read the store account <path>: ...").
Result<std::optional<Account>> read(const std::filesystem::path& path);
// Writes `account` durably (see the header comment).
Status write(const std::filesystem::path& path, const Account& account);

// Whether `state` vouches for a file of this kind of `size` bytes (nothing:
// the file is missing).
bool vouches(Kind kind, const State& state, std::optional<std::uint64_t> size);

// The refusal of `file` (missing: no size) whose account at `path` has no
// state that vouches for its length, naming the file, what it is and what
// the account says, with the advice that keeps what the log holds.
// `collection` names the store; `cost`, when not empty, says what following
// the advice loses.
Error refusal(const Account& account, const std::filesystem::path& path,
              const std::filesystem::path& file, std::optional<std::uint64_t> size,
              const std::string& collection, const std::string& cost = {});
// The same for a file of a vouched length whose contents do not hold what
// the account says: `found` says what was found ("is 800 bytes long but
// ..."), and `cost`, when not empty, what following the advice loses.
Error mismatch(const Account& account, const std::filesystem::path& path,
               const std::filesystem::path& file, const std::string& found,
               const std::string& collection, const std::string& cost = {});

}  // namespace halden::store_account
