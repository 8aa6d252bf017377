// The record store's account (see store_account.h).
#include "storage/store_account.h"

#include <algorithm>
#include <cstring>

#include "base/crypto.h"
#include "base/fs.h"
#include "storage/collection_files.h"

namespace halden::store_account {

namespace {

// The header is magic (4), version (2), kind (1) and state count (1), 8 bytes in all. A version-1
// state is length and documents (16 bytes); version 2 adds a 4-byte checksum (20 bytes).
constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kStateBytesV1 = 16;
constexpr std::size_t kStateBytes = 20;
constexpr std::size_t kCrcBytes = 4;

// For example, 1 gives "1 document" and 2 gives "2 documents".
std::string documents(std::uint64_t n) {
  return std::to_string(n) + (n == 1 ? " document" : " documents");
}

}  // namespace

Bytes encode(const Account& account) {
  Bytes b(kMagic, kMagic + sizeof kMagic);
  // Reserves the whole file: two states make 8 + 40 + 4 = 52 bytes.
  b.reserve(kHeaderBytes + account.states.size() * kStateBytes + kCrcBytes);
  le::append<std::uint16_t>(b, kVersion);
  b.push_back(static_cast<std::uint8_t>(account.kind));
  // The count takes one byte, and `parse` accepts only 1 or 2.
  b.push_back(static_cast<std::uint8_t>(account.states.size()));
  for (const State& s : account.states) {
    le::append<std::uint64_t>(b, s.length);
    le::append<std::uint64_t>(b, s.documents);
    // Only a snapshot state carries its checksum. A snapshot state without one, and every
    // record-file state, is written as 0.
    le::append<std::uint32_t>(b, account.kind == Kind::Snapshot ? s.checksum.value_or(0) : 0);
  }
  // The CRC-32 covers every byte from the magic through the last state and is appended last.
  le::append<std::uint32_t>(b, crypto::crc32(ByteView(b.data(), b.size())));
  return b;
}

Result<Account> parse(ByteView bytes, const std::filesystem::path& path) {
  auto damaged = [&](const char* what) {
    return fail(Error::Io(IoKind::InvalidData,
                          "store account " + path.string() + " is damaged (" + what +
                              "); move it away to open the collection with what its files and "
                              "log hold"));
  };
  // With at least 12 bytes present, the header fields read below at offsets 4 to 7 are in bounds.
  if (bytes.size() < kHeaderBytes + kCrcBytes) return damaged("too short");
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return damaged("bad magic");
  const std::uint16_t version = le::load<std::uint16_t>(bytes.data() + 4);
  if (version != 1 && version != kVersion) return damaged("unknown version");
  // Version 1 is still read, so the state size follows the version found, not `kVersion`.
  const std::size_t state_bytes = version == 1 ? kStateBytesV1 : kStateBytes;
  const std::uint8_t kind = bytes[6];
  const std::uint8_t count = bytes[7];
  if (kind != static_cast<std::uint8_t>(Kind::Snapshot) &&
      kind != static_cast<std::uint8_t>(Kind::RecordFile)) {
    return damaged("unknown file kind");
  }
  if (count < 1 || count > 2) return damaged("bad state count");
  // Two version-2 states give a body of 8 + 40 = 48 bytes, so the file must be exactly 52 bytes.
  const std::size_t body = kHeaderBytes + count * state_bytes;
  if (bytes.size() != body + kCrcBytes) return damaged("wrong length");
  // The CRC is checked before any state is decoded, so no damaged field reaches the result.
  if (le::load<std::uint32_t>(bytes.data() + body) != crypto::crc32(bytes.subspan(0, body))) {
    return damaged("checksum mismatch");
  }
  Account account{static_cast<Kind>(kind), {}};
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = bytes.data() + kHeaderBytes + i * state_bytes;
    State state{le::load<std::uint64_t>(p), le::load<std::uint64_t>(p + 8), std::nullopt};
    // A version-1 state, or a record-file state, keeps an empty checksum.
    if (version != 1 && account.kind == Kind::Snapshot) {
      state.checksum = le::load<std::uint32_t>(p + 16);
    }
    account.states.push_back(state);
  }
  return account;
}

Result<std::optional<Account>> read(const std::filesystem::path& path) {
  auto bytes = HALDEN_TRY(fs::read_existing(path, collection_files::kAccount.doing));
  // A missing file gives an empty optional rather than an error. Read and parse failures pass
  // through.
  if (!bytes) return std::optional<Account>();
  return std::optional<Account>(HALDEN_TRY(parse(*bytes, path)));
}

Status write(const std::filesystem::path& path, const Account& account) {
  return fs::write_file_durable(path, encode(account));
}

bool vouches(Kind kind, const State& state, std::optional<std::uint64_t> size) {
  // A state of zero documents vouches even for a missing file, since that file lost nothing.
  if (state.documents == 0) return true;
  if (!size) return false;
  // A snapshot is written whole and must match exactly; a record file only grows after a flush, so
  // it must be at least as long.
  return kind == Kind::Snapshot ? *size == state.length : *size >= state.length;
}

namespace {

std::string what_it_says(const Account& account) {
  std::string says;
  for (std::size_t i = 0; i < account.states.size(); ++i) {
    const State& s = account.states[i];
    // Two states read, for example, "3 documents in 800 bytes or, once replaced, 5 documents in
    // 1200 bytes".
    if (i > 0) says += " or, once replaced, ";
    says += documents(s.documents) + " in " + std::to_string(s.length) + " bytes";
  }
  return says;
}

}  // namespace

Error mismatch(const Account& account, const std::filesystem::path& path,
               const std::filesystem::path& file, const std::string& found,
               const std::string& collection, const std::string& cost) {
  const bool snapshot = account.kind == Kind::Snapshot;
  return Error::Io(IoKind::InvalidData,
                   std::string(snapshot ? "snapshot " : "record file ") + file.string() + " " +
                       found + ", but its account " + path.string() + " says it held " +
                       what_it_says(account) +
                       (snapshot ? " when last written" : " when last flushed") +
                       "; restore the file, or move " + path.string() +
                       " away to open collection " + collection +
                       " with what its files and log still hold" + cost);
}

Error refusal(const Account& account, const std::filesystem::path& path,
              const std::filesystem::path& file, std::optional<std::uint64_t> size,
              const std::string& collection, const std::string& cost) {
  // Finds the shortest length among states that hold documents. With states (800, 3) and (1200,
  // 5), a size of 500 is "cut to 500 bytes", while a size of 1000 is "1000 bytes long".
  std::uint64_t shortest = UINT64_MAX;
  for (const State& s : account.states) {
    if (s.documents != 0) shortest = std::min(shortest, s.length);
  }
  const std::string state = !size                ? "missing"
                            : *size < shortest   ? "cut to " + std::to_string(*size) + " bytes"
                                                 : std::to_string(*size) + " bytes long";
  // A refusal is a mismatch whose finding is only the file's length or its absence.
  return mismatch(account, path, file, "is " + state, collection, cost);
}

}  // namespace halden::store_account
