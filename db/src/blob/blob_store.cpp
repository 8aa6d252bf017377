// Bucket and object operations of the blob store (see blob.h).
#include <fcntl.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/fs.h"
#include "base/scan_pool.h"
#include "base/text_scan.h"
#include "blob/blob.h"

namespace halden {

namespace stdfs = std::filesystem;

namespace {

// The calling thread's zstd contexts, made on first use; a context serves one
// call at a time.
struct ZstdContexts {
  ZSTD_CCtx* c = nullptr;
  ZSTD_DCtx* d = nullptr;
  ~ZstdContexts() {
    ZSTD_freeCCtx(c);
    ZSTD_freeDCtx(d);
  }
};

ZstdContexts& zstd_contexts() {
  thread_local ZstdContexts ctx;
  return ctx;
}

// Objects from this size are hashed beside their compression. Below it the
// hand-over to the pool costs about as much as the hashing it would hide.
constexpr std::size_t kHashBesideBytes = 64 * 1024;

// One zstd frame of `data` at level 3; nothing when compression fails.
std::optional<Bytes> zstd_compress(ByteView data) {
  ZstdContexts& ctx = zstd_contexts();
  if (ctx.c == nullptr && (ctx.c = ZSTD_createCCtx()) == nullptr) return std::nullopt;
  Bytes out(ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compressCCtx(ctx.c, out.data(), out.size(), data.data(), data.size(),
                                          blob::kZstdLevel);
  if (ZSTD_isError(n)) return std::nullopt;
  out.resize(n);
  return out;
}

Error zstd_decode_error(const char* what) {
  return Error::Io(IoKind::Other, std::string("zstd decode: ") + what);
}

// Every frame of `src`, decoded. `size_hint` (the record's "size") sizes the
// first buffer; the output grows as needed.
Result<Bytes> zstd_decompress_all(ByteView src, std::uint64_t size_hint) {
  ZstdContexts& ctx = zstd_contexts();
  if (ctx.d == nullptr && (ctx.d = ZSTD_createDCtx()) == nullptr) {
    return fail(zstd_decode_error("Allocation error : not enough memory"));
  }
  ZSTD_DCtx_reset(ctx.d, ZSTD_reset_session_only);
  // The record's size, but never more than the input's frames can describe
  // (every block costs at least 3 bytes and yields at most 128 KiB).
  const std::uint64_t ceiling = (static_cast<std::uint64_t>(src.size()) / 3 + 1) * ZSTD_BLOCKSIZE_MAX;
  Bytes out(static_cast<std::size_t>(std::min(size_hint, ceiling)) + 64);
  ZSTD_inBuffer in{src.data(), src.size(), 0};
  std::size_t produced = 0;
  std::size_t last = 0;  // 0: between frames
  while (in.pos < in.size || last != 0) {
    if (produced == out.size()) out.resize(out.size() * 2);
    ZSTD_outBuffer ob{out.data() + produced, out.size() - produced, 0};
    const std::size_t in_before = in.pos;
    last = ZSTD_decompressStream(ctx.d, &ob, &in);
    if (ZSTD_isError(last)) {
      const char* name = ZSTD_getErrorName(last);
      ZSTD_DCtx_reset(ctx.d, ZSTD_reset_session_only);
      return fail(zstd_decode_error(name));
    }
    produced += ob.pos;
    // The input is used up in the middle of a frame, and the decoder has
    // nothing more to give: the frame is cut short.
    if (in.pos == in.size && last != 0 && ob.pos < ob.size && in.pos == in_before) {
      ZSTD_DCtx_reset(ctx.d, ZSTD_reset_session_only);
      return fail(zstd_decode_error("incomplete frame"));
    }
  }
  out.resize(produced);
  return out;
}

Result<Bytes> decode_data(Bytes stored, const ObjectMeta& meta) {
  if (!meta.storage_compression) return stored;
  if (*meta.storage_compression == "zstd") return zstd_decompress_all(stored, meta.size);
  return fail(Error::Io(IoKind::Other,
                        "unknown storage_compression codec: " + *meta.storage_compression));
}

Status check_utf8(const char* what, std::string_view text) {
  if (text_scan::valid_utf8(text)) return {};
  return fail(Error::Io(IoKind::Other, std::string(what) + " is not valid UTF-8"));
}

}  // namespace

Result<Bytes> blob::decode_stored(Bytes raw, const ObjectMeta& meta, const EncryptionKey* key) {
  if (key != nullptr) raw = HALDEN_TRY(key->decrypt(raw));
  return decode_data(std::move(raw), meta);
}

// ---- helpers ------------------------------------------------------------------------

void BlobStore::settle(BucketState& state, std::uint64_t number) {
  std::unique_lock lock(state.mu);
  state.unsettled.erase(number);
}

Status BlobStore::write_settled(std::string_view bucket, BucketState& state) const {
  // Under the bucket's lock, so that a delete of the bucket (which retires it
  // under that lock before removing its directory) never races the write.
  std::unique_lock lock(state.mu);
  if (state.retired) return {};
  const std::uint64_t below = state.settled_below();
  if (below == state.settled_written) return {};
  const stdfs::path path = bucket_dir(bucket) / blob::kSettledName;
  const std::string text = blob::settled_text(below);
  const Status st = sync_ ? fs::write_file_durable(path, as_bytes(text))
                          : blob::write_file(path, as_bytes(text), false);
  if (st) state.settled_written = below;
  return st;
}

void BlobStore::write_all_settled() const {
  std::vector<std::pair<std::string, std::shared_ptr<BucketState>>> buckets;
  {
    std::shared_lock lock(buckets_mu_);
    buckets.assign(buckets_.begin(), buckets_.end());
  }
  // A failure is left for the next round.
  for (const auto& [name, state] : buckets) (void)write_settled(name, *state);
}

void BlobStore::remove_object_files(std::string_view bucket, std::uint64_t number) const {
  // The record goes first: a data file without its record is an orphan that
  // the next open removes, while a record without its data would load.
  if (blob::remove_file(meta_path(root_, bucket, number))) {
    (void)blob::remove_file(data_path(root_, bucket, number));
  }
}

void BlobStore::queue_removal(stdfs::path path, bool record) const {
  std::shared_ptr<std::atomic<std::uint64_t>> counted;
  if (record) {
    counted = records_in_gc_;
    counted->fetch_add(1);
  }
  // A closed queue (never while the store lives) drops the path; the next
  // open removes the file as an orphan (a record as the older of two).
  if (gc_queue_.try_send(blob::GcJob{std::move(path), std::nullopt, counted}) !=
          chan::TrySend::Sent &&
      counted) {
    counted->fetch_sub(1);
  }
}

void BlobStore::wait_for_record_removals() const {
  if (records_in_gc_->load() == 0) return;
  wait_for_removals();
}

void BlobStore::wait_for_removals() const {
  auto [tx, rx] = reply::channel<bool>();
  // A closed queue (never while the store lives) has nothing left to wait for.
  if (gc_queue_.try_send(blob::GcJob{{}, std::move(tx), nullptr}) == chan::TrySend::Sent) {
    (void)rx.recv();
  }
}

Status BlobStore::write_object_files(const stdfs::path& dir, const stdfs::path& data_file,
                                     ByteView stored, const stdfs::path& meta_file,
                                     const std::function<Result<Bytes>()>& make_record) const {
  // The number is fresh: whatever stands under its names was left by an
  // earlier run and goes, and the files are made exclusively, never through
  // a link (base/fs.h).
  constexpr std::string_view kWritingData = "cannot write the object data";
  constexpr std::string_view kWritingRecord = "cannot write the object record";
  fs::File data = HALDEN_TRY(fs::create_fresh(data_file, kWritingData));
  if (Status st = data.pwrite_all(stored, 0); !st) {
    return fail(fs::file_error(kWritingData, data_file, std::move(st).error()));
  }
  // The data goes to the device while the record is made.
  if (sync_) blob::start_writeback(data);
  const Bytes record = HALDEN_TRY(make_record());
  fs::File meta = HALDEN_TRY(fs::create_fresh(meta_file, kWritingRecord));
  if (Status st = meta.pwrite_all(record, 0); !st) {
    return fail(fs::file_error(kWritingRecord, meta_file, std::move(st).error()));
  }
  if (sync_) {
    blob::start_writeback(meta);
    // Everything is written before any flush starts, and the three flushes
    // run side by side: the record's on "blob-file-sync", the directory's on
    // "blob-dir-sync". They then find the same metadata writes on the way and
    // ask for the device's cache flush at about the same time, which the
    // block layer serves with fewer flushes than three in turn.
    std::optional<DirSyncer::Pending> meta_flush, dir_flush;
    if (dir_syncer_) {
      // The directory's first: should the record's request then fail, no
      // thread is left flushing a file that this return closes.
      dir_flush = HALDEN_TRY(dir_syncer_->start_dir_flush(dir));
      meta_flush = HALDEN_TRY(dir_syncer_->start_file_flush(meta));
    }
    const Status data_flushed = data.fsync();
    const Status meta_flushed = meta_flush ? DirSyncer::wait(*meta_flush) : meta.fsync();
    const Status dir_flushed = dir_flush ? DirSyncer::wait(*dir_flush) : blob::flush_dir(dir);
    HALDEN_CHECK(data_flushed);
    HALDEN_CHECK(meta_flushed);
    HALDEN_CHECK(dir_flushed);
  }
  (void)data.close();
  (void)meta.close();
  return {};
}

Status BlobStore::sync_dir(const stdfs::path& dir) const {
  if (dir_syncer_) return dir_syncer_->sync(dir);
  return blob::flush_dir(dir);
}

// ---- buckets ----------------------------------------------------------------------------

Status BlobStore::create_bucket(std::string_view name) {
  HALDEN_CHECK(validate_bucket_name(name));
  HALDEN_CHECK(blob::make_dirs(bucket_dir(name)));
  HALDEN_CHECK(bucket_state(name));
  return {};
}

std::vector<std::string> BlobStore::list_buckets() const {
  std::vector<std::string> names;
  {
    std::shared_lock lock(buckets_mu_);
    names.reserve(buckets_.size());
    for (const auto& [name, state] : buckets_) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<std::string>> BlobStore::delete_bucket(std::string_view name) {
  const std::string key(name);
  std::shared_ptr<BucketState> state;
  {
    std::unique_lock lock(buckets_mu_);
    auto it = buckets_.find(key);
    if (it == buckets_.end()) return fail(Error::BucketNotFound(key));
    state = std::move(it->second);
    buckets_.erase(it);
  }
  std::vector<std::string> keys;
  std::uint64_t next_id;
  {
    std::unique_lock lock(state->mu);
    state->retired = true;
    next_id = state->next_id;
    keys.reserve(state->keys.size());
    for (const auto& [k, n] : state->keys) keys.push_back(k);
  }
  {
    std::unique_lock lock(buckets_mu_);
    std::uint64_t& retired = retired_next_id_[key];
    retired = std::max(retired, next_id);
  }
  const stdfs::path dir = bucket_dir(name);
  std::error_code ec;
  const auto status = stdfs::symlink_status(dir, ec);
  if (ec || !stdfs::exists(status)) return keys;  // already gone
  // A link put in the directory's place goes itself, never what it points to.
  HALDEN_CHECK(stdfs::is_symlink(status) ? blob::remove_file(dir) : blob::remove_tree(dir));
  if (sync_) HALDEN_CHECK(sync_dir(root_));
  return keys;
}

// ---- objects ------------------------------------------------------------------------------

Result<ObjectMeta> BlobStore::put_object(std::string_view bucket, std::string_view key,
                                         ByteView data, std::string_view content_type,
                                         blob::Metadata metadata) {
  HALDEN_CHECK(validate_bucket_name(bucket));
  // The record is JSON text, which must be UTF-8 to be read back at the next
  // open: a text that is not is refused here rather than set aside there.
  HALDEN_CHECK(check_utf8("object key", key));
  HALDEN_CHECK(check_utf8("content type", content_type));
  for (const auto& [k, v] : metadata) {
    HALDEN_CHECK(check_utf8("metadata key", k));
    HALDEN_CHECK(check_utf8("metadata value", v));
  }
  const stdfs::path dir = bucket_dir(bucket);
  HALDEN_CHECK(blob::make_dirs(dir));
  const std::shared_ptr<BucketState> state = HALDEN_TRY(bucket_state(bucket));

  ObjectMeta meta;
  meta.key = std::string(key);
  meta.bucket = std::string(bucket);
  meta.size = data.size();
  meta.content_type = std::string(content_type);
  meta.created_at = blob::format_created_at(blob::now_seconds());
  meta.metadata = std::move(metadata);

  std::optional<Bytes> compressed;
  if (compress_ && data.size() >= blob::kMinCompressBytes &&
      !blob::is_precompressed_type(content_type)) {
    // A large object is hashed on the pool while it is compressed here: the
    // two read the same bytes and need nothing of each other.
    if (data.size() >= kHashBesideBytes) {
      scan_pool::run_beside([&] { meta.etag = blob::etag(data); },
                            [&] { compressed = zstd_compress(data); });
    } else {
      compressed = zstd_compress(data);
    }
    // Kept only when it saves at least 5 %.
    if (compressed && !(compressed->size() * 100 < data.size() * 95)) compressed.reset();
  }
  if (compressed) meta.storage_compression = "zstd";
  Bytes owned;  // the compressed or sealed form, when there is one
  ByteView stored = data;
  if (compressed) stored = owned = std::move(*compressed);
  if (key_) stored = owned = HALDEN_TRY(key_->encrypt(stored));
  meta.stored_size = stored.size();
  // The record, made once the data file is written: hashing a large object
  // then overlaps its write to the device.
  const auto make_record = [&]() -> Result<Bytes> {
    if (meta.etag.empty()) meta.etag = blob::etag(data);
    const std::string text = blob::write_meta(meta);
    if (key_) return key_->encrypt(as_bytes(text));
    return Bytes(text.begin(), text.end());
  };

  // A fresh number first: the key's current files stay untouched until the
  // new object is complete.
  std::uint64_t number;
  {
    std::unique_lock lock(state->mu);
    if (state->retired) return fail(Error::BucketNotFound(std::string(bucket)));
    number = state->next_id++;
    state->unsettled.insert(number);
  }
  // Both files go straight to their final names: until the put returns, the
  // number stays unsettled, and an open checks the object against its record
  // (see "Unfinished puts" in blob.h).
  const stdfs::path data_file = data_path(root_, bucket, number);
  const stdfs::path meta_file = meta_path(root_, bucket, number);
  if (Status st = write_object_files(dir, data_file, stored, meta_file, make_record); !st) {
    // Reported as failed, so it must not come back at the next open. The
    // number settles only once the removal is flushed.
    remove_object_files(bucket, number);
    if (sync_ && sync_dir(dir)) settle(*state, number);
    return fail(std::move(st).error());
  }
  settle(*state, number);

  // Publish. Of two puts of one key, the greater number is the newer write.
  std::optional<std::uint64_t> replaced;
  bool superseded = false;
  bool retired = false;
  {
    std::unique_lock lock(state->mu);
    if (state->retired) {
      retired = true;
    } else if (auto it = state->keys.find(meta.key); it == state->keys.end()) {
      state->keys.emplace(meta.key, number);
      state->metas.emplace(number, meta);
    } else if (it->second > number) {
      superseded = true;
    } else {
      replaced = it->second;
      state->metas.erase(it->second);
      it->second = number;
      state->metas.emplace(number, meta);
    }
  }
  if (retired) {
    // The bucket was deleted meanwhile; its directory may belong to a new
    // bucket of the same name by now.
    remove_object_files(bucket, number);
    return fail(Error::BucketNotFound(std::string(bucket)));
  }
  if (superseded) {
    remove_object_files(bucket, number);
  } else if (replaced) {
    // The old record first, both on "blob-gc" (a delete of the key waits for
    // them); until the record's removal reaches the disk, the open resolves
    // the two records of the key in favour of the newer one.
    queue_removal(meta_path(root_, bucket, *replaced), true);
    queue_removal(data_path(root_, bucket, *replaced));
  }
  return meta;
}

Result<std::shared_ptr<BucketState>> BlobStore::bucket_state(std::string_view bucket) {
  std::unique_lock lock(buckets_mu_);
  const std::string name(bucket);
  auto it = buckets_.find(name);
  if (it != buckets_.end()) return it->second;
  auto fresh = std::make_shared<BucketState>();
  if (auto r = retired_next_id_.find(name); r != retired_next_id_.end()) {
    fresh->next_id = r->second;
  }
  // A new bucket gets its bound before it is shown to any put, so that no
  // put of it writes a file while the bucket has none.
  HALDEN_CHECK(write_settled(bucket, *fresh));
  return buckets_.emplace(name, std::move(fresh)).first->second;
}

Result<BlobObject> BlobStore::get_object(std::string_view bucket, std::string_view key) const {
  std::optional<std::uint64_t> vanished;  // the number whose data file was missing
  Error missing = Error::Io(ENOENT);
  for (;;) {
    std::uint64_t number;
    ObjectMeta meta;
    {
      std::shared_lock map_lock(buckets_mu_);
      auto b = buckets_.find(std::string(bucket));
      if (b == buckets_.end()) return fail(Error::BucketNotFound(std::string(bucket)));
      std::shared_lock lock(b->second->mu);
      auto k = b->second->keys.find(std::string(key));
      if (k == b->second->keys.end()) {
        return fail(Error::BlobNotFound(std::string(bucket), std::string(key)));
      }
      number = k->second;
      meta = b->second->metas.at(number);
    }
    // The key still names the object whose data file was missing: the file
    // is really gone.
    if (vanished == number) return fail(std::move(missing));
    const stdfs::path data_file = data_path(root_, bucket, number);
    auto raw = HALDEN_TRY(fs::read_existing(data_file, "cannot read the object data"));
    if (!raw) {
      // Replaced or deleted meanwhile: look the key up again.
      vanished = number;
      missing = fs::file_error("cannot read the object data", data_file, Error::Io(ENOENT));
      continue;
    }
    // A data file cut short or grown (a torn write, a damaged disk) is never
    // served: its length must be the one its record gives, before decoding
    // and after. The etag is not checked (that would hash every read).
    const auto damaged = [&](const char* what, std::uint64_t found, std::uint64_t recorded) {
      return fail(Error::InvalidData(
          "object '" + std::string(key) + "' in bucket '" + std::string(bucket) + "' is damaged: " +
          what + " " + std::to_string(found) + " bytes where its record says " +
          std::to_string(recorded)));
    };
    if (meta.stored_size && raw->size() != *meta.stored_size) {
      return damaged("its data file holds", raw->size(), *meta.stored_size);
    }
    Bytes bytes = HALDEN_TRY(blob::decode_stored(std::move(*raw), meta, key_.get()));
    if (bytes.size() != meta.size) return damaged("its data decodes to", bytes.size(), meta.size);
    return BlobObject{std::move(bytes), std::move(meta)};
  }
}

bool BlobStore::has_object(std::string_view bucket, std::string_view key) const {
  std::shared_lock map_lock(buckets_mu_);
  auto b = buckets_.find(std::string(bucket));
  if (b == buckets_.end()) return false;
  std::shared_lock lock(b->second->mu);
  return b->second->keys.contains(std::string(key));
}

Status BlobStore::delete_object(std::string_view bucket, std::string_view key) {
  std::shared_ptr<BucketState> state;
  std::uint64_t number;
  {
    std::shared_lock map_lock(buckets_mu_);
    auto b = buckets_.find(std::string(bucket));
    if (b == buckets_.end()) return fail(Error::BucketNotFound(std::string(bucket)));
    state = b->second;
    std::shared_lock lock(state->mu);
    auto k = state->keys.find(std::string(key));
    if (k == state->keys.end()) {
      return fail(Error::BlobNotFound(std::string(bucket), std::string(key)));
    }
    number = k->second;
  }
  // Older records of the key that replacements handed to "blob-gc" go first,
  // so that none of them is left to come back once this record is gone.
  wait_for_record_removals();
  // The key stays readable until its record is gone from the disk; any
  // failure before that is returned with the object unchanged in memory.
  HALDEN_CHECK(blob::remove_file(meta_path(root_, bucket, number)));
  if (sync_) HALDEN_CHECK(sync_dir(bucket_dir(bucket)));
  {
    std::unique_lock lock(state->mu);
    // A put that replaced the key meanwhile is newer than this delete.
    if (auto k = state->keys.find(std::string(key)); k != state->keys.end() && k->second == number) {
      state->keys.erase(k);
      state->metas.erase(number);
    }
  }
  queue_removal(data_path(root_, bucket, number));
  return {};
}

Result<std::vector<ObjectMeta>> BlobStore::list_objects(std::string_view bucket,
                                                        std::optional<std::string_view> prefix,
                                                        std::optional<std::uint64_t> limit) const {
  std::shared_lock map_lock(buckets_mu_);
  auto b = buckets_.find(std::string(bucket));
  if (b == buckets_.end()) return fail(Error::BucketNotFound(std::string(bucket)));
  const BucketState& state = *b->second;
  std::shared_lock lock(state.mu);
  std::vector<std::pair<std::string_view, std::uint64_t>> hits;
  for (const auto& [k, n] : state.keys) {
    if (!prefix || std::string_view(k).starts_with(*prefix)) hits.emplace_back(k, n);
  }
  const std::uint64_t keep = std::min<std::uint64_t>(limit.value_or(blob::kDefaultListLimit), hits.size());
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end(),
                    [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<ObjectMeta> out;
  out.reserve(keep);
  for (std::uint64_t i = 0; i < keep; ++i) out.push_back(state.metas.at(hits[i].second));
  return out;
}

}  // namespace halden
