// commands::dashboard: one count and one storage size per collection.
#include "commands/backend_access.h"

namespace halden::app {

Json DashboardStats::to_json() const {
  JsonArray entries;
  entries.reserve(collections.size());
  for (const CollectionStat& c : collections) {
    entries.emplace_back(JsonObject{{"name", Json(c.name)},
                                    {"doc_count", Json(c.doc_count)},
                                    {"storage_bytes", Json(c.storage_bytes)}});
  }
  return Json(JsonObject{{"collections", Json(std::move(entries))},
                         {"total_docs", Json(total_docs)},
                         {"total_storage_bytes", Json(total_storage_bytes)}});
}

namespace commands::dashboard {

namespace {

// One list request (never with "db"), then one count per listed collection.
// Replies are read leniently: a list that cannot be read is empty and a count
// that cannot be read is 0; only a transport failure ends the command.
CmdResult<DashboardStats> remote_stats(RemoteConnection& r) {
  auto listed = send(r, remote::Request("list_collections"));
  if (!listed) return std::unexpected(std::move(listed).error());
  auto names = remote::unchecked_texts(std::move(*listed));
  DashboardStats stats;
  for (std::string& name : names.value_or(std::vector<std::string>{})) {
    auto reply = send(r, remote::Request("count").set("collection", Json(name)).set("query", Json::object()));
    if (!reply) return std::unexpected(std::move(reply).error());
    const std::uint64_t count = remote::count_of(*reply).value_or(0);
    stats.total_docs += count;
    stats.collections.push_back({std::move(name), count, 0});
  }
  return stats;
}

}  // namespace

CmdResult<DashboardStats> get_dashboard_stats(SharedBackend& backend) {
  return with_backend<DashboardStats>(
      backend, [](EmbeddedConnection&) { return not_implemented<DashboardStats>(); },
      remote_stats);
}

}  // namespace commands::dashboard
}  // namespace halden::app
