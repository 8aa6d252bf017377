// commands::blobs: buckets, objects and full-text search of the blob store.
//
// Object data crosses the bridge as padded standard base64 (base64.h):
// `put_object` decodes it strictly before the engine stores the bytes (a
// refusal is "invalid base64: " and the decoder's description; nothing is
// stored), `get_object` encodes the bytes the engine returns. In remote mode
// the text goes to the server as received, neither decoded nor checked. No
// request of these commands carries "db"; the bucket commands send their
// `name` under "bucket".
#include "base64.h"
#include "commands/backend_access.h"
#include "engine/engine.h"

namespace halden::app::commands::blobs {

namespace {

// Used by put_object whenever the page sends no "contentType". In remote mode this default is sent
// to the server explicitly.
constexpr std::string_view kDefaultContentType = "application/octet-stream";
// Applied by search_objects when "limit" is absent, the same in both modes, so an unbounded search
// is never requested.
constexpr std::uint64_t kDefaultSearchLimit = 10;

// Converts the metadata map into a JSON object, adding each entry in the map's iteration order
// with push_back_unique and wrapping every value as a JSON string.
Json text_map_json(const TextMap& map) {
  JsonObject out;
  out.reserve(map.size());
  for (const auto& [k, v] : map) out.push_back_unique(k, Json(v));
  return Json(std::move(out));
}

}  // namespace

// In embedded mode the engine's bucket list is returned directly as success. In remote mode the
// server's reply is read by unchecked_texts.
CmdResult<std::vector<std::string>> list_buckets(SharedBackend& backend) {
  return with_backend<std::vector<std::string>>(
      backend,
      [](EmbeddedConnection& e) -> CmdResult<std::vector<std::string>> {
        return e.db->list_buckets();
      },
      [](RemoteConnection& r) {
        return remote::unchecked_texts(send(r, remote::Request("list_buckets")));
      });
}

// On success either mode answers the same fixed text, so the page sees "bucket created" no matter
// which connection ran it.
CmdResult<std::string> create_bucket(std::string name, SharedBackend& backend) {
  return with_backend<std::string>(
      backend,
      [&](EmbeddedConnection& e) { return from_engine(e.db->create_bucket(name), "bucket created"); },
      [&](RemoteConnection& r) {
        return remote::fixed_text(send(r, remote::Request("create_bucket").set("bucket", Json(name))),
                                  "bucket created");
      });
}

CmdResult<std::string> delete_bucket(std::string name, SharedBackend& backend) {
  return with_backend<std::string>(
      backend,
      [&](EmbeddedConnection& e) { return from_engine(e.db->delete_bucket(name), "bucket deleted"); },
      [&](RemoteConnection& r) {
        return remote::fixed_text(send(r, remote::Request("delete_bucket").set("bucket", Json(name))),
                                  "bucket deleted");
      });
}

// The engine gets prefix and limit as optionals, while the remote request includes each key only
// when it is present, through set_if.
CmdResult<JsonArray> list_objects(std::string bucket, std::optional<std::string> prefix,
                                  std::optional<std::uint64_t> limit, SharedBackend& backend) {
  return with_backend<JsonArray>(
      backend,
      [&](EmbeddedConnection& e) { return from_engine(e.db->list_objects(bucket, prefix, limit)); },
      [&](RemoteConnection& r) {
        return remote::list(send(r, remote::Request("list_objects")
                                        .set("bucket", Json(bucket))
                                        .set_if("prefix", prefix)
                                        .set_if("limit", limit)));
      });
}

CmdResult<Json> put_object(std::string bucket, std::string key, std::string data_b64,
                           std::optional<std::string> content_type,
                           std::optional<TextMap> metadata, SharedBackend& backend) {
  // The default type and the empty metadata map are resolved before the backend lock is taken.
  // Because meta is always a map, a remote request always carries a "metadata" object, possibly
  // empty.
  const std::string type = content_type ? std::move(*content_type) : std::string(kDefaultContentType);
  TextMap meta = metadata ? std::move(*metadata) : TextMap{};
  return with_backend<Json>(
      backend,
      [&](EmbeddedConnection& e) -> CmdResult<Json> {
        // Decoding happens only on the embedded path and under the lock. A decoding failure
        // returns before the engine is called, so nothing is stored.
        auto bytes = base64::decode(data_b64);
        if (!bytes) return std::unexpected("invalid base64: " + bytes.error());
        return from_engine(e.db->put_object(bucket, key, *bytes, type, std::move(meta)));
      },
      [&](RemoteConnection& r) {
        return remote::data(send(r, remote::Request("put_object")
                                        .set("bucket", Json(bucket))
                                        .set("key", Json(key))
                                        .set("data", Json(std::move(data_b64)))
                                        .set("content_type", Json(type))
                                        .set("metadata", text_map_json(meta))));
      });
}

// The two modes can answer in different shapes. Embedded builds the object here, while remote
// returns whatever data the server sent.
CmdResult<Json> get_object(std::string bucket, std::string key, SharedBackend& backend) {
  return with_backend<Json>(
      backend,
      [&](EmbeddedConnection& e) -> CmdResult<Json> {
        auto object = from_engine(e.db->get_object(bucket, key));
        if (!object) return std::unexpected(std::move(object).error());
        // The stored bytes are re-encoded as base64 under "content", and the engine's metadata is
        // moved into "metadata".
        return Json(JsonObject{{"content", Json(base64::encode(object->data))},
                               {"metadata", std::move(object->meta)}});
      },
      [&](RemoteConnection& r) {
        return remote::data(send(
            r, remote::Request("get_object").set("bucket", Json(bucket)).set("key", Json(key))));
      });
}

// Both modes answer the fixed text "object deleted" on success. Engine errors arrive as their
// display text through from_engine.
CmdResult<std::string> delete_object(std::string bucket, std::string key, SharedBackend& backend) {
  return with_backend<std::string>(
      backend,
      [&](EmbeddedConnection& e) {
        return from_engine(e.db->delete_object(bucket, key), "object deleted");
      },
      [&](RemoteConnection& r) {
        return remote::fixed_text(
            send(r, remote::Request("delete_object").set("bucket", Json(bucket)).set("key", Json(key))),
            "object deleted");
      });
}

CmdResult<JsonArray> search_objects(std::string query, std::optional<std::string> bucket,
                                    std::optional<std::uint64_t> limit, SharedBackend& backend) {
  // The limit is resolved once for both modes. For example, a missing limit becomes 10, and the
  // remote request always sends "limit" but sends "bucket" only when given.
  const std::uint64_t n = limit.value_or(kDefaultSearchLimit);
  return with_backend<JsonArray>(
      backend,
      [&](EmbeddedConnection& e) -> CmdResult<JsonArray> {
        // The count is narrowed to size_t for the engine call, and the engine's result is returned
        // as the command result without passing through from_engine.
        return e.db->search(query, bucket, static_cast<std::size_t>(n));
      },
      [&](RemoteConnection& r) {
        return remote::list(send(r, remote::Request("search")
                                        .set("query", Json(query))
                                        .set("limit", Json(n))
                                        .set_if("bucket", bucket)));
      });
}

}  // namespace halden::app::commands::blobs
