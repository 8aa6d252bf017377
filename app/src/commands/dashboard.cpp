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

CmdResult<DashboardStats> get_dashboard_stats(SharedBackend& backend) {
  return with_backend<DashboardStats>(backend, [](EmbeddedConnection&) {
    return not_implemented<DashboardStats>();
  });
}

}  // namespace commands::dashboard
}  // namespace halden::app
