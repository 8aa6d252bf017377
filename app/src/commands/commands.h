// The bodies of the 50 commands, one namespace per group.
//
// A body takes its command's arguments in reading order, by value, then the
// state it needs, and returns its result or an error text. It takes the
// state's mutex itself, at the point and for the span its group gives (the
// backend access rule of state.h). The command handler (command_handler.h)
// reads the arguments and turns the result into the JSON reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "command_args.h"
#include "engine/engine.h"
#include "state.h"

namespace halden::app {

inline constexpr std::string_view kNotConnected = "not connected";

// One entry of the dashboard: {"name", "doc_count", "storage_bytes"}, and
// "count_error" (the count's failure, doc_count then 0) when it could not be
// counted.
struct CollectionStat {
  std::string name;
  std::uint64_t doc_count = 0;
  std::uint64_t storage_bytes = 0;
  std::optional<std::string> count_error;
};

// The dashboard: {"collections", "total_docs", "total_storage_bytes"}.
struct DashboardStats {
  std::vector<CollectionStat> collections;
  std::uint64_t total_docs = 0;
  std::uint64_t total_storage_bytes = 0;

  Json to_json() const;
};

namespace commands::connection {
CmdResult<ConnectionStatus> open_embedded(std::string path, SharedBackend& backend);
CmdResult<ConnectionStatus> connect_remote(std::string host, std::uint16_t port,
                                           std::optional<std::string> username,
                                           std::optional<std::string> password,
                                           SharedBackend& backend);
// Never fails.
void disconnect(SharedBackend& backend);
// Never fails.
ConnectionStatus get_connection_status(SharedBackend& backend);
}  // namespace commands::connection

namespace commands::database {
CmdResult<std::vector<std::string>> list_databases(SharedBackend& backend);
// `create_database` and `drop_database`; `request` is the command's own name.
CmdResult<std::string> db_admin(std::string request, std::string name, SharedBackend& backend);
}  // namespace commands::database

namespace commands::dashboard {
CmdResult<DashboardStats> get_dashboard_stats(SharedBackend& backend);
}  // namespace commands::dashboard

namespace commands::collections {
CmdResult<std::vector<std::string>> list_collections(std::optional<std::string> db,
                                                     SharedBackend& backend);
CmdResult<std::string> create_collection(std::string name, std::optional<std::string> db,
                                         SharedBackend& backend);
CmdResult<std::string> drop_collection(std::string name, std::optional<std::string> db,
                                       SharedBackend& backend);
CmdResult<Json> compact_collection(std::string name, SharedBackend& backend);
}  // namespace commands::collections

namespace commands::documents {
// The sort list of a sort object: one key per member, in order, descending
// exactly when the value is a JSON number that reads as the integer -1
// (-1.0, "-1", -2, true and the rest sort ascending). Never refuses a value.
SortSpec sort_spec_from_object(const JsonObject& sort);
CmdResult<JsonArray> find_documents(FindParams params, std::optional<std::string> db,
                                    SharedBackend& backend);
CmdResult<Json> insert_document(std::string collection, Json doc, std::optional<std::string> db,
                                SharedBackend& backend);
CmdResult<Json> update_documents(std::string collection, Json query, Json update,
                                 std::optional<std::string> db, SharedBackend& backend);
CmdResult<Json> delete_documents(std::string collection, Json query,
                                 std::optional<std::string> db, SharedBackend& backend);
CmdResult<std::uint64_t> count_documents(std::string collection, std::optional<Json> query,
                                         std::optional<std::string> db, SharedBackend& backend);
}  // namespace commands::documents

namespace commands::aggregation {
CmdResult<JsonArray> run_aggregation(std::string collection, Json pipeline,
                                     std::optional<std::string> db, SharedBackend& backend);
}  // namespace commands::aggregation

namespace commands::blobs {
CmdResult<std::vector<std::string>> list_buckets(SharedBackend& backend);
CmdResult<std::string> create_bucket(std::string name, SharedBackend& backend);
CmdResult<std::string> delete_bucket(std::string name, SharedBackend& backend);
CmdResult<JsonArray> list_objects(std::string bucket, std::optional<std::string> prefix,
                                  std::optional<std::uint64_t> limit, SharedBackend& backend);
CmdResult<Json> put_object(std::string bucket, std::string key, std::string data_b64,
                           std::optional<std::string> content_type,
                           std::optional<TextMap> metadata, SharedBackend& backend);
CmdResult<Json> get_object(std::string bucket, std::string key, SharedBackend& backend);
CmdResult<std::string> delete_object(std::string bucket, std::string key, SharedBackend& backend);
CmdResult<JsonArray> search_objects(std::string query, std::optional<std::string> bucket,
                                    std::optional<std::uint64_t> limit, SharedBackend& backend);
}  // namespace commands::blobs

namespace commands::indexes {
CmdResult<Json> list_indexes(std::string collection, SharedBackend& backend);
CmdResult<std::string> create_index(std::string collection, std::string field,
                                    SharedBackend& backend);
CmdResult<std::string> create_unique_index(std::string collection, std::string field,
                                           SharedBackend& backend);
CmdResult<std::string> create_composite_index(std::string collection,
                                              std::vector<std::string> fields,
                                              SharedBackend& backend);
CmdResult<std::string> create_text_index(std::string collection, std::vector<std::string> fields,
                                         SharedBackend& backend);
CmdResult<std::string> drop_index(std::string collection, std::string index,
                                  SharedBackend& backend);
}  // namespace commands::indexes

namespace commands::query {
CmdResult<Json> execute_raw_command(Json command, SharedBackend& backend);
}  // namespace commands::query

namespace commands::sql {
CmdResult<Json> run_sql(std::string sql, std::optional<Json> params, std::optional<std::string> db,
                        SharedBackend& backend);
}  // namespace commands::sql

namespace commands::transactions {
CmdResult<Json> begin_transaction(SharedBackend& backend);
CmdResult<std::string> commit_transaction(SharedBackend& backend);
CmdResult<std::string> rollback_transaction(SharedBackend& backend);
}  // namespace commands::transactions

namespace commands::marrow {
CmdResult<Json> marrow_connect(std::string host, std::uint16_t port, MarrowState& state);
CmdResult<void> marrow_disconnect(MarrowState& state);
CmdResult<Json> marrow_status(MarrowState& state);
CmdResult<Json> marrow_scan(std::string cursor, std::string pattern, MarrowState& state);
// A page of a value: `count` elements from `offset` (a string: its first
// 256 KiB at most).
struct ValuePage {
  std::uint64_t offset = 0;
  std::uint64_t count = 0;
};
CmdResult<Json> marrow_get(std::string key, std::optional<ValuePage> page, MarrowState& state);
CmdResult<Json> marrow_set_string(std::string key, std::string value, MarrowState& state);
CmdResult<Json> marrow_del(std::string key, MarrowState& state);
CmdResult<Json> marrow_exec(std::vector<std::string> args, MarrowState& state);
}  // namespace commands::marrow

namespace commands::gannet {
CmdResult<std::optional<std::string>> gannet_detect(std::optional<std::string> gannet_path);
CmdResult<std::string> gannet_compile(std::string source, std::optional<std::string> gannet_path);
}  // namespace commands::gannet

namespace commands::fs {
CmdResult<std::string> read_file_text(std::string path);
CmdResult<std::string> read_file_base64(std::string path);
CmdResult<void> write_file_base64(std::string path, std::string base64_data);
}  // namespace commands::fs

}  // namespace halden::app
