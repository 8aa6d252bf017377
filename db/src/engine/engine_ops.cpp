// Halden: the document, index and object operations.
//
// Each document or index operation resolves its collection through the
// registry (creating it on first use) and delegates to it. The handle adds the
// refusal of every document write after a failed commit (engine_tx.cpp), the
// commit lock around updates and deletes, change events, owned copies of the
// shared documents a collection returns, the record count for an empty
// count query, the composition of compaction, and the full-text jobs of
// object writes.
#include <cstdio>

#include "engine/engine_internal.h"

namespace halden {

namespace {

// The collection's documents are shared and immutable: callers get their own,
// moved out when no cache or other reader shares them, copied otherwise.
std::vector<Json> owned(SharedDocs docs) {
  std::vector<Json> out;
  out.reserve(docs.size());
  for (SharedDoc& d : docs) out.push_back(owned_doc(std::move(d)));
  return out;
}

// Hands a job to the full-text workers; a job handed back (the workers have
// stopped) is reported on standard error after `what`.
void send_fts_job(FtsDispatcher& dispatcher, FtsJob job, std::string_view what) {
  if (auto sent = dispatcher.send(std::move(job)); !sent) {
    std::fprintf(stderr, "[fts] failed to queue %.*s job: %s\n", static_cast<int>(what.size()),
                 what.data(), sent.error().message.c_str());
  }
}

}  // namespace

// ---- documents ----------------------------------------------------------------------

Result<std::uint64_t> Halden::insert(std::string_view collection, Json document) {
  HALDEN_CHECK(refuse_if_failed());
  std::shared_ptr<BTreeCollection> c = HALDEN_TRY(get_or_create_collection(collection));
  std::optional<Json> copy;
  if (broker_->subscriber_count() > 0) copy = document;
  const std::uint64_t id = HALDEN_TRY(c->insert(std::move(document)));
  if (copy) {
    ChangeEvent event;
    event.op = ChangeEvent::kInsert;
    event.collection = c->name();
    event.doc_id = id;
    event.document = inserted_event_document(std::move(*copy), id);
    broker_->emit(std::move(event));
  }
  return id;
}

Result<std::vector<Json>> Halden::find_with_options(std::string_view collection,
                                                    const Json& query,
                                                    const FindOptions& options) {
  std::shared_ptr<BTreeCollection> c = HALDEN_TRY(get_or_create_collection(collection));
  return owned(HALDEN_TRY(c->find_with_options_arcs(query, options)));
}

Result<std::optional<Json>> Halden::find_one(std::string_view collection, const Json& query) {
  std::shared_ptr<BTreeCollection> c = HALDEN_TRY(get_or_create_collection(collection));
  return c->find_one(query);
}

namespace {

// One event per changed id, in order, when anybody listens.
void publish(ChangeStreamBroker& broker, const std::string& collection, std::uint8_t op,
             const std::vector<std::uint64_t>& ids) {
  if (ids.empty() || broker.subscriber_count() == 0) return;
  for (std::uint64_t id : ids) {
    ChangeEvent event;
    event.op = op;
    event.collection = collection;
    event.doc_id = id;
    broker.emit(std::move(event));
  }
}

}  // namespace

Result<std::uint64_t> Halden::update(std::string_view collection, const Json& query,
                                     const Json& update) {
  HALDEN_CHECK(refuse_if_failed());
  std::shared_ptr<BTreeCollection> c = HALDEN_TRY(get_or_create_collection(collection));
  std::shared_lock commit(commit_mu_);
  const std::vector<std::uint64_t> ids = HALDEN_TRY(c->update(query, update));
  publish(*broker_, c->name(), ChangeEvent::kUpdate, ids);
  return ids.size();
}

Result<std::uint64_t> Halden::remove(std::string_view collection, const Json& query) {
  HALDEN_CHECK(refuse_if_failed());
  std::shared_ptr<BTreeCollection> c = HALDEN_TRY(get_or_create_collection(collection));
  std::shared_lock commit(commit_mu_);
  const std::vector<std::uint64_t> ids = HALDEN_TRY(c->remove(query));
  publish(*broker_, c->name(), ChangeEvent::kDelete, ids);
  return ids.size();
}

Result<std::uint64_t> Halden::count(std::string_view collection, const Json& query) {
  std::shared_ptr<BTreeCollection> c = HALDEN_TRY(get_or_create_collection(collection));
  if (query.is_object() && query.size() == 0) return c->storage().count();
  return c->count_matching(query);
}

Result<Halden::CompactStats> Halden::compact(std::string_view collection) {
  HALDEN_CHECK(refuse_if_failed());
  std::shared_ptr<BTreeCollection> c = HALDEN_TRY(get_or_create_collection(collection));
  // A compaction makes durable, outside the log, whatever the store holds: a
  // memory-mode store writes its snapshot, a disk-first one a fresh record
  // file. A commit applied but not yet marked must not reach it, or a crash
  // before its mark would leave that part of the transaction alone. New
  // commits wait (the commit lock), and those in flight settle first, their
  // marks written; one that failed meanwhile fails the database, and the
  // compaction with it.
  std::unique_lock commit(commit_mu_);
  // A drop that came first retired the collection under this lock; its
  // files are gone and must not be written again under its name.
  if (c->retired()) return fail(Error::CollectionNotFound(c->name()));
  commit_hook(CommitStep::Quiescing, 0);
  wait_marks_settled();
  HALDEN_CHECK(refuse_if_failed());
  const BTreeStorage::CompactResult sizes = HALDEN_TRY(c->storage().compact());
  // The record numbers moved: the disk-mode field index files are rewritten
  // (an index whose file cannot be written keeps its previous file and overlay).
  c->persist_disk_indexes();
  return CompactStats{sizes.bytes_before, sizes.bytes_after, c->storage().count()};
}

// ---- indexes --------------------------------------------------------------------------

Status Halden::create_index(std::string_view collection, std::string_view field) {
  HALDEN_CHECK(refuse_if_failed());
  HALDEN_CHECK(engine::validate_index_field(field));
  std::shared_ptr<BTreeCollection> c = HALDEN_TRY(get_or_create_collection(collection));
  return create_field_index(*c, std::string(field), false);
}

Status Halden::create_unique_index(std::string_view collection, std::string_view field) {
  HALDEN_CHECK(refuse_if_failed());
  HALDEN_CHECK(engine::validate_index_field(field));
  std::shared_ptr<BTreeCollection> c = HALDEN_TRY(get_or_create_collection(collection));
  return create_field_index(*c, std::string(field), true);
}

Result<std::string> Halden::create_composite_index(std::string_view collection,
                                                   const std::vector<std::string>& fields) {
  HALDEN_CHECK(refuse_if_failed());
  for (const std::string& f : fields) HALDEN_CHECK(engine::validate_index_field(f));
  std::shared_ptr<BTreeCollection> c = HALDEN_TRY(get_or_create_collection(collection));
  return c->create_composite_index(fields);
}

Status Halden::create_text_index(std::string_view collection,
                                 const std::vector<std::string>& fields) {
  HALDEN_CHECK(refuse_if_failed());
  for (const std::string& f : fields) HALDEN_CHECK(engine::validate_index_field(f));
  std::shared_ptr<BTreeCollection> c = HALDEN_TRY(get_or_create_collection(collection));
  return c->create_text_index(fields);
}

Result<std::vector<IndexInfo>> Halden::list_indexes(std::string_view collection) {
  std::shared_ptr<BTreeCollection> c = HALDEN_TRY(get_or_create_collection(collection));
  return c->list_indexes();
}

Status Halden::drop_index(std::string_view collection, std::string_view index) {
  HALDEN_CHECK(refuse_if_failed());
  std::shared_ptr<BTreeCollection> c = HALDEN_TRY(get_or_create_collection(collection));
  return c->drop_index(index);
}

// ---- buckets, objects, full-text search ---------------------------------------------

// A creation holds the bucket's turn shared, so that it never runs beside
// the bucket's deletion (object_turns.h).
Status Halden::create_bucket(std::string_view bucket) {
  ObjectTurns::BucketTurn turn(*object_turns_, bucket, ObjectTurns::BucketTurn::Hold::Shared);
  return blobs_->create_bucket(bucket);
}

std::vector<std::string> Halden::list_buckets() const { return blobs_->list_buckets(); }

// Every write of an object queues its full-text job before it gives up the
// object's turn, so the jobs of one key (and a bucket's removal) are queued in
// the order of the store operations, which is the order the workers apply
// them in: the index ends with the text of what the store holds.

Status Halden::delete_bucket(std::string_view bucket) {
  ObjectTurns::BucketTurn turn(*object_turns_, bucket, ObjectTurns::BucketTurn::Hold::Exclusive);
  auto removed = blobs_->delete_bucket(bucket);
  if (!removed && removed.error().kind() == ErrorKind::BucketNotFound) {
    return fail(std::move(removed).error());
  }
  // The store has dropped the bucket's objects, even when removing its
  // directory failed afterwards: they leave the full-text index too, behind
  // every job already queued for them, so a search never finds an object
  // that is gone.
  send_fts_job(*fts_dispatcher_, FtsRemoveBucketJob{std::string(bucket)}, "remove");
  if (!removed) return fail(std::move(removed).error());
  return {};
}

Result<Json> Halden::put_object(std::string_view bucket, std::string_view key, ByteView data,
                                std::string_view content_type, blob::Metadata metadata) {
  ObjectTurns::KeyTurn turn(*object_turns_, bucket, key);
  const ObjectMeta meta =
      HALDEN_TRY(blobs_->put_object(bucket, key, data, content_type, std::move(metadata)));
  send_fts_job(*fts_dispatcher_,
               FtsIndexJob{std::string(bucket), std::string(key), std::string(content_type),
                           Bytes(data.begin(), data.end())},
               "index");
  return blob::object_meta_to_json(meta);
}

Result<Halden::ObjectWithMeta> Halden::get_object(std::string_view bucket,
                                                  std::string_view key) const {
  BlobObject object = HALDEN_TRY(blobs_->get_object(bucket, key));
  return ObjectWithMeta{std::move(object.data), blob::object_meta_to_json(object.meta)};
}

Status Halden::delete_object(std::string_view bucket, std::string_view key) {
  ObjectTurns::KeyTurn turn(*object_turns_, bucket, key);
  HALDEN_CHECK(blobs_->delete_object(bucket, key));
  send_fts_job(*fts_dispatcher_, FtsRemoveJob{std::string(bucket), std::string(key)}, "remove");
  return {};
}

Result<std::vector<Json>> Halden::list_objects(std::string_view bucket,
                                               std::optional<std::string_view> prefix,
                                               std::optional<std::uint64_t> limit) const {
  const std::vector<ObjectMeta> metas = HALDEN_TRY(blobs_->list_objects(bucket, prefix, limit));
  std::vector<Json> out;
  out.reserve(metas.size());
  for (const ObjectMeta& m : metas) out.push_back(blob::object_meta_to_json(m));
  return out;
}

std::vector<Json> Halden::search(std::string_view query, std::optional<std::string_view> bucket,
                                 std::size_t limit) const {
  std::vector<Json> out;
  for (SearchResult& hit : fts_->search(query, bucket, limit)) {
    out.emplace_back(JsonObject{{"bucket", Json(std::move(hit.bucket))},
                                {"key", Json(std::move(hit.key))},
                                {"score", Json(hit.score)}});
  }
  return out;
}

}  // namespace halden
