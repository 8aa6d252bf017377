// The blob store: named buckets of objects beside the collections of one
// database. An object is a byte string stored under a text key in a bucket,
// with its content type and a map of user metadata. Owned by the database
// handle, which opens it on the database directory, calls its operations from
// any number of threads and drops it at shutdown.
//
// Directory layout, below the database directory (directories are created
// with mode 0777 less the umask, files with 0666 less the umask):
//   _blobs/                          the store's root
//   _blobs/<bucket>/                 one directory per bucket, named by it
//   _blobs/<bucket>/<n>.data         the stored bytes of object number n
//   _blobs/<bucket>/<n>.meta         the `ObjectMeta` record of object n
//   _blobs/<bucket>/settled          {"settled_below":n}: every object number
//                                    below n belongs to a finished put
//   _blobs/<bucket>/<n>.meta.corrupt a record the open could not read, set aside
// Numbers are decimal without sign or leading zeros. At open, a name counts as
// an object file when it is one or more ASCII digits (optionally after one
// "+") whose value fits in u64, followed by ".meta" or ".data"; a name ending
// in ".tmp" is a leftover of an interrupted write; every other entry is left
// alone. An entry of _blobs that is not a directory (symbolic links included)
// fails the open: it may stand where a bucket was; so does a `_blobs` that is
// a link or no directory. The files are read and created through the door of
// base/fs.h (a name that holds no regular file refuses, naming it; a new
// object's files are created exclusively, never through a link, after
// removing whatever an earlier run left under their fresh number).
//
// Data file: no header; the object's bytes, or one zstd frame (level 3) of
// them when the record says "storage_compression": "zstd"; with an encryption
// key the whole is sealed (`EncryptionKey`: 12-byte nonce, ciphertext, tag).
//
// Metadata file: the record as compact JSON, keys in this order:
//   "key"                  text     the object's key (any text)
//   "bucket"               text     the bucket's name
//   "size"                 u64      length of the data before compression
//   "content_type"         text     as the caller gave it
//   "etag"                 text     first 16 bytes of SHA-256(data), 32 lower-case hex digits
//   "created_at"           text     UTC time of the write, "YYYY-MM-DDTHH:MM:SSZ"
//   "metadata"             object   text -> text (order of the hash map)
//   "storage_compression"  text     "zstd"; written only when compressed
//   "stored_size"          u64      length of the data file's content
//   "format_version"       u32      1
// Reading: the first seven are required; "storage_compression" and
// "stored_size" may be absent or null; "format_version" defaults to 1; other
// keys are ignored; one of these keys given twice makes the record unreadable.
// Sealed as a whole when the store has a key.
//
// Object numbers and replacement. Every put takes a fresh number from the
// bucket's counter, which after an open is one more than the greatest number of
// any metadata file in the bucket (readable, set aside earlier, or set aside by
// this open), so a number is never reused while files of an older object with
// that number may exist. A put takes its number, writes the data file and then
// the metadata file, both under their final names, and with sync on flushes
// the data file, the metadata file and the directory side by side (the data
// file on the caller, the metadata file on "blob-file-sync", the directory on
// "blob-dir-sync"); only then does it publish the key in memory. Every write
// and create comes before the first flush, and with sync on each file's
// write-back is started as soon as it is written (the data file's before the
// etag is computed), so that the flushes find their bytes on the way and
// share the device's flushes. A data file without its record is an orphan
// that the next open removes.
//
// Unfinished puts. A power cut during a put can leave its record whole beside
// a data file that is short, missing or holds zeros, or a torn record. The
// bucket's "settled" file bounds where such a put can be: the numbers below
// its value belong to puts that returned (or whose files were removed and the
// removal flushed). The store writes it (durably with sync on: temporary
// file, flush, rename, directory flush) when a bucket is made, at every open,
// once a second when the bound moved, and when the store is dropped. At open,
// every record at or above the bound is checked against its data: the file's
// length, the decoded length and the etag. With a readable "settled" file, a
// record that fails is removed with its data file as an unfinished put (and
// the directory flushed) only when it shows what a cut-off write leaves: its
// data file missing, shorter than the record's stored length, or holding a
// 4 KiB page of zeros (the last page may be shorter); or the record itself
// unreadable and empty, holding a zero byte (sealed: all zeros), or JSON text
// that stops inside a string or an open object or array. Any other failure
// (a changed byte in a data file of the right length, a record damaged
// otherwise) cannot be told from damage to a finished object, since a bound
// may be lower than the truth: the record is set aside as below, its data
// kept. With a damaged "settled" file every record is checked and one that
// fails is set aside, its data kept: that costs reading and hashing the
// bucket's objects once, never an object.
// Without one (a bucket that only puts of the earlier order, which renamed
// a flushed record into place, have written: a new bucket gets the file
// before its first put) nothing is checked. Replacing a key therefore never
// touches the old object's files until the new object is complete: after the
// publication the old record's metadata file and then its data file are
// handed to "blob-gc". A crash before the record's removal reaches the disk
// leaves two records of one key; the open keeps the one with the greater
// number (the newer write) and removes the other. A delete therefore waits
// until "blob-gc" has removed every record handed to it (none: no wait)
// before it removes the key's own record, so that no older record of the key
// outlives the delete (see the failure rules). A get reads the data file of
// the number it found together with that number's record, so it never pairs
// new data with an old record; when the file vanished because the key was
// replaced or deleted meanwhile, it looks the key up again. Of two puts of one key that race, the one with the greater
// number wins, in memory as on disk; the other's files are removed.
//
// Failure rules:
// - A bucket name is checked (`validate_bucket_name`) before any path is
//   formed from it by create and put. Every other operation forms paths only
//   from names in the bucket map, which holds checked names and the names of
//   the directories the open found inside _blobs.
// - A failed put removes what it wrote (best effort) and leaves the key as it
//   was; a put that fails after its metadata file took its final name (a
//   failed directory flush) removes the new object's files again.
// - A failed delete returns its error and leaves the object readable: the key
//   leaves memory only after its metadata file was removed (and the directory
//   flushed, with sync on). Before that removal, every record removal handed
//   to "blob-gc" is done, so the directory's flush (or, without sync, the
//   order of the directory's changes) covers the records of older objects of
//   the key. The data file is removed by "blob-gc" afterwards.
// - A get never serves a data file whose length differs from its record's:
//   the file's length must be "stored_size" (when the record has it) and the
//   decoded bytes' length "size"; otherwise it fails with an invalid-data
//   error "object '<key>' in bucket '<bucket>' is damaged: its data file
//   holds <n> bytes where its record says <m>" ("its data decodes to" for
//   the decoded length). The etag is not checked on reads.
// - The open fails on any error listing a directory, reading an entry's type,
//   reading a metadata file or examining a data file (other than "not found");
//   it never fails because a record is unreadable: such a file is set aside as
//   "<n>.meta.corrupt" and its data file is kept, at this open and later ones.
// - A bucket deleted and created again within one open numbers its objects on
//   from where the deleted bucket stopped, so a removal still queued for the
//   old bucket can never hit a file of the new one.
//
// Background threads, all joined when the store is dropped (none outlives the
// store, so none touches a directory that a newer store has opened):
// - "blob-gc": removes the data files of deleted and replaced objects and the
//   records of replaced ones, in the order sent, and answers a delete's wait
//   once everything sent before it is done; drains its queue before the
//   store's drop returns.
// - "blob-sync": flushes the root and every bucket directory once a second,
//   then writes the "settled" files whose bound moved; stops at the store's
//   drop.
// - "blob-dir-sync": only with `HALDEN_BLOB_SYNC` on; serves `sync_dir`
//   requests in batches of up to 512, one flush per distinct directory of a
//   batch, and answers every request with its directory's result.
// - "blob-file-sync": only with `HALDEN_BLOB_SYNC` on; flushes the metadata
//   file of a put while the put flushes the data file and "blob-dir-sync" the
//   directory.
//
// Settings, read at every open: `HALDEN_BLOB_COMPRESS` and `HALDEN_BLOB_SYNC`
// are on when exactly "1", or "on" or "true" in any ASCII case.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>  // std::shared_lock
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/channel.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/reply.h"
#include "base/shared_mutex.h"
#include "blob/blob_metadata.h"

namespace halden {

// One object's record.
struct ObjectMeta {
  std::string key;
  std::string bucket;
  std::uint64_t size = 0;
  std::string content_type;
  std::string etag;
  std::string created_at;
  blob::Metadata metadata;
  std::optional<std::string> storage_compression;
  std::optional<std::uint64_t> stored_size;
  std::uint32_t format_version = 1;

  friend bool operator==(const ObjectMeta&, const ObjectMeta&) = default;
};

// One object as `BlobStore::get_object` returns it.
struct BlobObject {
  Bytes data;
  ObjectMeta meta;
};

namespace blob {

inline constexpr std::uint32_t kFormatVersion = 1;
// Objects shorter than this are never compressed.
inline constexpr std::size_t kMinCompressBytes = 256;
inline constexpr int kZstdLevel = 3;
// `list_objects` without a limit returns at most this many records.
inline constexpr std::uint64_t kDefaultListLimit = 1000;
// Most requests "blob-dir-sync" serves in one batch.
inline constexpr std::size_t kDirSyncBatch = 512;

// ---- records (blob_meta.cpp) ----

// Reads a record from the (unsealed) bytes of a metadata file. Failure:
// `Error::Json` naming the problem ("missing field `etag`", "duplicate field
// `key`", "invalid type: ..., expected struct ObjectMeta", ...).
Result<ObjectMeta> read_meta(std::string_view text);
// The compact JSON text of a record.
std::string write_meta(const ObjectMeta& meta);
// The JSON form for callers: the same keys in the same order, with the same
// omissions.
Json object_meta_to_json(const ObjectMeta& meta);
// A list of records as a JSON array, in the list's order.
Json object_metas_to_json(const std::vector<ObjectMeta>& metas);

// First 16 bytes of the SHA-256 digest of `data`, as 32 lower-case hex digits.
std::string etag(ByteView data);
// "YYYY-MM-DDTHH:MM:SSZ" for whole seconds since 1970-01-01T00:00:00Z.
std::string format_created_at(std::uint64_t unix_seconds);
// The system clock in whole seconds since 1970 (0 before it).
std::uint64_t now_seconds();

// The object number of a file name that is a number followed by `suffix`
// (".meta", ".data", ".meta.corrupt"); nothing for any other name.
std::optional<std::uint64_t> parse_object_number(std::string_view name, std::string_view suffix);
// Whether objects of this content type are never compressed (already
// compressed formats); compared lower-cased, whole.
bool is_precompressed_type(std::string_view content_type);
// Whether a setting's value turns it on: "1", or "on"/"true" in any ASCII case.
bool switch_on(const char* value);
// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The stored bytes of a data file (`raw`) unsealed with `key` (when given)
// and decoded as the record says; no length or etag check.
Result<Bytes> decode_stored(Bytes raw, const ObjectMeta& meta, const EncryptionKey* key);

// Name and text of a bucket's "settled" file; `read_settled` gives nothing
// for any text but the exact form.
inline constexpr std::string_view kSettledName = "settled";
std::string settled_text(std::uint64_t below);
std::optional<std::uint64_t> read_settled(std::string_view text);

// ---- files and background threads (blob_io.cpp) ----

// Every change to the disk goes through the engine's file seam (base/fs.h), so
// that tests can cut power between any two of them.
//
// Replaces a whole file: "<path>.tmp" (whatever stood under that name
// removed first, then created exclusively, never through a link, mode 0666
// less the umask) written, flushed to stable storage when `flush`, closed and
// renamed over `path` (a link there is replaced, never written through); no
// directory flush. The first error is returned, naming the file; `path` is
// then as it was.
Status write_file(const std::filesystem::path& path, ByteView bytes, bool flush);
// Flushes a directory's entries to stable storage on the calling thread.
Status flush_dir(const std::filesystem::path& dir);
// Starts writing a file's dirty pages to the device without waiting and
// without making anything durable (sync_file_range), so that a flush that
// follows finds them on the way. A hint: errors are left to the flush.
void start_writeback(const fs::File& file);
// Creates a bucket's directory `dir` and the store's root above it when
// missing (mode 0777 less the umask); an existing directory is fine. Each
// must be a real directory, never a link (base/fs.h, `create_folder`): the
// store's files are never written outside the database directory.
Status make_dirs(const std::filesystem::path& dir);
// rename(2).
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a file or an empty directory; "not found" counts as success.
Status remove_file(const std::filesystem::path& path);
// Removes a directory with everything in it (symbolic links themselves, not
// what they point to).
Status remove_tree(const std::filesystem::path& dir);

// One entry of a directory listing: its name (bytes) and whether it is a
// directory itself (symbolic links are not followed).
struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_file = false;  // a regular file (no link) when listed
};
// The entries of a directory, "." and ".." left out, in the platform's order.
// Any error opening or reading the directory, or finding an entry's type,
// fails the call.
Result<std::vector<DirEntry>> list_dir(const std::filesystem::path& dir);

// Stop signal of "blob-sync".
struct SyncStop {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
};

// One request to "blob-dir-sync" or "blob-file-sync": flush `dir` (or, when
// `file` is set, that open file instead), answer on `reply` with success or
// the I/O error's text.
struct DirSyncReq {
  std::filesystem::path dir;
  reply::Sender<std::optional<std::string>> reply;  // nothing: success
  const fs::File* file = nullptr;  // stays open until the answer is taken
};

// How "blob-dir-sync" flushes one directory (tests count the flushes).
using DirFlush = std::function<Status(const std::filesystem::path&)>;

// One job of "blob-gc": remove `path`, or, when `done` is set, answer on it
// (every job sent before is done by then). `outstanding`, when set, is
// decremented once the removal was tried.
struct GcJob {
  std::filesystem::path path;
  std::optional<reply::Sender<bool>> done;
  std::shared_ptr<std::atomic<std::uint64_t>> outstanding;
};

// Thread bodies. Each ends when its queue is closed (every sender gone) and
// empty; "blob-sync" ends when `stop` is raised.
void gc_thread(chan::Receiver<GcJob> queue);
// "blob-sync" calls `tick` after each round of directory flushes.
void sync_thread(std::filesystem::path root, std::shared_ptr<SyncStop> stop,
                 std::function<void()> tick);
void dir_sync_thread(chan::Receiver<DirSyncReq> queue, const DirFlush& flush = flush_dir);

// Starts a thread named `name` (a string literal) running `body`. Failure:
// `Error::Io` "failed to spawn <name> thread: <reason>".
Result<std::thread> spawn(const char* name, std::move_only_function<void()> body);

}  // namespace blob

// The syncer: the request queues of "blob-dir-sync" (directories) and
// "blob-file-sync" (open files) and their threads, which run the same loop
// (`dir_sync_thread`), so that a file's flush and a directory's overlap.
// Dropping it closes the queues; the threads answer what is queued and end,
// and the drop waits for them.
class DirSyncer {
 public:
  static Result<std::unique_ptr<DirSyncer>> create();
  ~DirSyncer();
  DirSyncer(const DirSyncer&) = delete;
  DirSyncer& operator=(const DirSyncer&) = delete;

  // Flushes `dir` through the thread, waiting for the answer.
  Status sync(const std::filesystem::path& dir);
  // Starts flushing `file` on "blob-file-sync"; `wait` gives the result. The
  // file must stay open until then.
  using Pending = reply::Receiver<std::optional<std::string>>;
  Result<Pending> start_file_flush(const fs::File& file);
  // Starts flushing `dir` on the thread; `wait` gives the result.
  Result<Pending> start_dir_flush(const std::filesystem::path& dir);
  static Status wait(Pending& pending);

 private:
  DirSyncer() = default;
  chan::Sender<blob::DirSyncReq> queue_;
  std::thread thread_;
  chan::Sender<blob::DirSyncReq> file_queue_;
  std::thread file_thread_;
};

// One bucket in memory. Shared by reference count between the bucket map and
// running operations; always accessed under `mu`.
struct BucketState {
  mutable WriterPreferringSharedMutex mu;
  std::unordered_map<std::string, std::uint64_t> keys;  // key -> object number
  std::unordered_map<std::uint64_t, ObjectMeta> metas;  // object number -> record
  std::uint64_t next_id = 0;
  // Set when the bucket is deleted: no number is taken from it afterwards.
  bool retired = false;
  // Numbers whose files may still hold an unfinished put: puts in flight,
  // and failed puts or objects dropped at open whose removal was not flushed.
  std::set<std::uint64_t> unsettled;
  // The bound the "settled" file holds, once written in this open.
  std::optional<std::uint64_t> settled_written;
  // The bound the "settled" file may take now.
  std::uint64_t settled_below() const {
    return unsettled.empty() ? next_id : std::min(next_id, *unsettled.begin());
  }
};

class BlobStore {
 public:
  static constexpr const char* kRootName = "_blobs";

  // Opens `db_dir`/_blobs (missing: no buckets; it is not created), loads and
  // repairs every bucket, reads the two settings and starts the threads.
  // `key` seals every object file.
  static Result<std::unique_ptr<BlobStore>> open_with_encryption(
      const std::filesystem::path& db_dir, std::shared_ptr<const EncryptionKey> key = nullptr);
  // The reading half of `open_with_encryption`: every check that can fail
  // the open, no file changed and no thread started. Records found unreadable
  // or unfinished, older records of a key held twice, orphaned data files and
  // temporary files stay where they are (out of the store's memory, their
  // numbers reserved) until `start`, so that an owner whose own open can still
  // fail changes nothing. A "_blobs" that cannot be listed (a file in its
  // place) fails with "cannot read the object store folder <path>: <cause>",
  // and an entry of it that is not a folder (a file or a link where a bucket
  // may have been) with "cannot read the bucket folder <path>: Not a
  // directory (os error 20)".
  static Result<std::unique_ptr<BlobStore>> load(const std::filesystem::path& db_dir,
                                                 std::shared_ptr<const EncryptionKey> key);
  // The writing half, once: sets aside and removes what `load` found (a
  // bucket that cannot be listed again fails it), writes the "settled" files
  // and starts the threads. Nothing else is called on a store before it.
  Status start();

  // Stops and joins the threads (after "blob-gc", "blob-dir-sync" and
  // "blob-file-sync" have served what was queued); a store never started
  // writes nothing.
  ~BlobStore();
  BlobStore(const BlobStore&) = delete;
  BlobStore& operator=(const BlobStore&) = delete;

  // `Error::Io` with the first failing rule's message:
  //   1 empty or longer than 63 bytes      "bucket name must be 1-63 characters"
  //   2 "..", "/", "\" or NUL              "bucket name contains invalid characters"
  //   3 first or last byte not [A-Za-z0-9] "bucket name must start and end with an alphanumeric character"
  //   4 a byte not [A-Za-z0-9.-_]          "bucket name must be alphanumeric, hyphens, dots, or underscores"
  static Status validate_bucket_name(std::string_view name);
  static std::filesystem::path data_path(const std::filesystem::path& root, std::string_view bucket,
                                         std::uint64_t number);
  static std::filesystem::path meta_path(const std::filesystem::path& root, std::string_view bucket,
                                         std::uint64_t number);

  // Creates the bucket's directory and registers it; an existing bucket is
  // left as it is.
  Status create_bucket(std::string_view name);
  // The names of the known buckets, ascending by bytes.
  std::vector<std::string> list_buckets() const;
  // Forgets the bucket and removes its directory with everything in it
  // (succeeding when the directory is already gone). Returns the keys the
  // bucket held when it was removed, so that the caller can drop what it
  // derived from them. `Error::BucketNotFound` for an unknown name, before
  // anything changed; any other failure (removing or flushing the directory)
  // comes after the bucket and its objects were forgotten. The caller orders
  // a bucket's deletion with its creation and with the puts into it (the
  // database handle does, by the bucket's turn): one that ran beside the
  // removal of the directory could make files there that keep it from going,
  // or find it gone under it.
  Result<std::vector<std::string>> delete_bucket(std::string_view name);
  // Stores an object (creating the bucket when needed) and returns its record.
  Result<ObjectMeta> put_object(std::string_view bucket, std::string_view key, ByteView data,
                                std::string_view content_type, blob::Metadata metadata);
  Result<BlobObject> get_object(std::string_view bucket, std::string_view key) const;
  // Whether the bucket holds the key.
  bool has_object(std::string_view bucket, std::string_view key) const;
  Status delete_object(std::string_view bucket, std::string_view key);
  // The records of the keys that begin with `prefix` (all without one),
  // ascending by key bytes, at most `limit` (1000 without one).
  Result<std::vector<ObjectMeta>> list_objects(std::string_view bucket,
                                               std::optional<std::string_view> prefix,
                                               std::optional<std::uint64_t> limit) const;

  // Flushes a directory: through "blob-dir-sync" when sync is on, else here.
  Status sync_dir(const std::filesystem::path& dir) const;
  // Waits until "blob-gc" has tried every removal handed to it before: the
  // data files of deleted and replaced objects, and the replaced records.
  void wait_for_removals() const;

  const std::filesystem::path& root() const noexcept { return root_; }
  bool compress() const noexcept { return compress_; }
  bool sync() const noexcept { return sync_; }

 private:
  BlobStore() = default;

  using BucketMap = std::unordered_map<std::string, std::shared_ptr<BucketState>>;

  std::filesystem::path bucket_dir(std::string_view name) const { return root_ / name; }
  // The bucket's state, made (with its "settled" file) when missing; fails
  // when that file cannot be written.
  Result<std::shared_ptr<BucketState>> bucket_state(std::string_view bucket);
  // Writes a put's data file, then makes its record (`make_record`, called
  // between the two writes so that it runs while the data goes to the device)
  // and writes it; with sync on both files are flushed and the directory too,
  // the record on "blob-file-sync" and the directory on "blob-dir-sync"
  // meanwhile.
  Status write_object_files(const std::filesystem::path& dir,
                            const std::filesystem::path& data_file, ByteView stored,
                            const std::filesystem::path& meta_file,
                            const std::function<Result<Bytes>()>& make_record) const;
  // Writes the bucket's "settled" file when its bound moved (durably with
  // sync on). Takes the bucket's lock.
  Status write_settled(std::string_view bucket, BucketState& state) const;
  // `write_settled` for every bucket.
  void write_all_settled() const;
  // Marks a put's number finished.
  static void settle(BucketState& state, std::uint64_t number);
  // Removes an unpublished or superseded object's files, record first.
  void remove_object_files(std::string_view bucket, std::uint64_t number) const;
  // Hands a file to "blob-gc"; a record (`record`) is counted until its
  // removal was tried.
  void queue_removal(std::filesystem::path path, bool record = false) const;
  // Waits until "blob-gc" has tried every record removal handed to it before
  // (at once when none is outstanding).
  void wait_for_record_removals() const;

  // What the load found to set aside and remove, one per bucket.
  using Repair = std::function<Status()>;
  std::vector<Repair> repairs_;
  bool started_ = false;

  std::filesystem::path root_;
  mutable WriterPreferringSharedMutex buckets_mu_;
  BucketMap buckets_;
  // Counters of buckets deleted in this open, by name (see the failure rules).
  std::unordered_map<std::string, std::uint64_t> retired_next_id_;
  std::shared_ptr<const EncryptionKey> key_;
  bool compress_ = false;
  bool sync_ = false;
  std::unique_ptr<DirSyncer> dir_syncer_;
  chan::Sender<blob::GcJob> gc_queue_;
  // Record removals handed to "blob-gc" and not yet tried.
  std::shared_ptr<std::atomic<std::uint64_t>> records_in_gc_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::thread gc_thread_;
  std::shared_ptr<blob::SyncStop> sync_stop_;
  std::thread sync_thread_;

};

}  // namespace halden
