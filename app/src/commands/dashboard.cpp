// commands::dashboard: one count and one storage size per collection.
#include "commands/backend_access.h"
#include "engine/engine.h"

namespace halden::app {

Json DashboardStats::to_json() const {
  JsonArray entries;
  entries.reserve(collections.size());
  for (const CollectionStat& c : collections) {
    JsonObject entry{{"name", Json(c.name)},
                     {"doc_count", Json(c.doc_count)},
                     {"storage_bytes", Json(c.storage_bytes)}};
    if (c.count_error) entry.push_back_unique("count_error", Json(*c.count_error));
    entries.emplace_back(std::move(entry));
  }
  return Json(JsonObject{{"collections", Json(std::move(entries))},
                         {"total_docs", Json(total_docs)},
                         {"total_storage_bytes", Json(total_storage_bytes)}});
}

namespace commands::dashboard {

namespace {

// Embedded: one entry per listed collection with its record count (or the
// count's failure, which the page shows for that collection, and which adds
// nothing to the total) and the bytes of its own files in the data directory
// (snapshot or record file, logs and their segments, index files; 0 when they
// cannot be examined).
CmdResult<DashboardStats> embedded_stats(EmbeddedConnection& e) {
  DashboardStats stats;
  std::vector<std::string> names = e.db->list_collections();
  std::vector<Result<std::uint64_t>> counts;
  counts.reserve(names.size());
  for (const std::string& name : names) counts.push_back(e.db->count(name, Json::object()));
  // Sized together after the counts (which open the collections): one
  // listing of the data folder for every collection.
  const std::vector<Result<std::uint64_t>> sizes = e.db->storage_bytes_each(names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    CollectionStat entry;
    if (counts[i]) {
      entry.doc_count = *counts[i];
    } else {
      entry.count_error = counts[i].error().to_string();
    }
    entry.storage_bytes = sizes[i].value_or(0);
    entry.name = std::move(names[i]);
    stats.total_docs += entry.doc_count;
    stats.total_storage_bytes += entry.storage_bytes;
    stats.collections.push_back(std::move(entry));
  }
  return stats;
}

// One list request (never with "db"), then one count per listed collection.
// Replies are read leniently: a list that cannot be read is empty, and a
// count refused or unreadable is that collection's failure; only a transport
// failure ends the command.
CmdResult<DashboardStats> remote_stats(RemoteConnection& r) {
  auto listed = send(r, remote::Request("list_collections"));
  if (!listed) return std::unexpected(std::move(listed).error());
  auto names = remote::unchecked_texts(std::move(*listed));
  DashboardStats stats;
  for (std::string& name : names.value_or(std::vector<std::string>{})) {
    auto reply = send(r, remote::Request("count").set("collection", Json(name)).set("query", Json::object()));
    if (!reply) return std::unexpected(std::move(reply).error());
    CollectionStat entry{std::move(name), 0, 0, std::nullopt};
    if (const Json* ok = reply->get("ok"); ok != nullptr && ok->is_bool() && !ok->as_bool()) {
      entry.count_error = remote::reply_error(*reply);
    } else if (const auto count = remote::count_of(*reply)) {
      entry.doc_count = *count;
    } else {
      entry.count_error = "invalid response";
    }
    stats.total_docs += entry.doc_count;
    stats.collections.push_back(std::move(entry));
  }
  return stats;
}

}  // namespace

CmdResult<DashboardStats> get_dashboard_stats(SharedBackend& backend) {
  return with_backend<DashboardStats>(backend, embedded_stats, remote_stats);
}

}  // namespace commands::dashboard
}  // namespace halden::app
