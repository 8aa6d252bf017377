// commands::blobs: buckets, objects and full-text search of the blob store.
// Not built yet: every body answers "not implemented yet".
#include "commands/commands.h"

namespace halden::app::commands::blobs {

CmdResult<std::vector<std::string>> list_buckets(SharedBackend&) { return not_implemented<std::vector<std::string>>(); }

CmdResult<std::string> create_bucket(std::string, SharedBackend&) { return not_implemented<std::string>(); }

CmdResult<std::string> delete_bucket(std::string, SharedBackend&) { return not_implemented<std::string>(); }

CmdResult<JsonArray> list_objects(std::string, std::optional<std::string>, std::optional<std::uint64_t>, SharedBackend&) { return not_implemented<JsonArray>(); }

CmdResult<Json> put_object(std::string, std::string, std::string, std::optional<std::string>, std::optional<TextMap>, SharedBackend&) { return not_implemented<Json>(); }

CmdResult<Json> get_object(std::string, std::string, SharedBackend&) { return not_implemented<Json>(); }

CmdResult<std::string> delete_object(std::string, std::string, SharedBackend&) { return not_implemented<std::string>(); }

CmdResult<JsonArray> search_objects(std::string, std::optional<std::string>, std::optional<std::uint64_t>, SharedBackend&) { return not_implemented<JsonArray>(); }

}  // namespace halden::app::commands::blobs
