// commands::documents: reading and changing the documents of a collection.
#include "commands/backend_access.h"

namespace halden::app::commands::documents {

CmdResult<JsonArray> find_documents(FindParams /*params*/, std::optional<std::string> /*db*/,
                                    SharedBackend& backend) {
  return with_backend<JsonArray>(backend,
                                 [](EmbeddedConnection&) { return not_implemented<JsonArray>(); });
}

CmdResult<Json> insert_document(std::string /*collection*/, Json /*doc*/,
                                std::optional<std::string> /*db*/, SharedBackend& backend) {
  return with_backend<Json>(backend, [](EmbeddedConnection&) { return not_implemented<Json>(); });
}

CmdResult<Json> update_documents(std::string /*collection*/, Json /*query*/, Json /*update*/,
                                 std::optional<std::string> /*db*/, SharedBackend& backend) {
  return with_backend<Json>(backend, [](EmbeddedConnection&) { return not_implemented<Json>(); });
}

CmdResult<Json> delete_documents(std::string /*collection*/, Json /*query*/,
                                 std::optional<std::string> /*db*/, SharedBackend& backend) {
  return with_backend<Json>(backend, [](EmbeddedConnection&) { return not_implemented<Json>(); });
}

CmdResult<std::uint64_t> count_documents(std::string /*collection*/,
                                         std::optional<Json> /*query*/,
                                         std::optional<std::string> /*db*/,
                                         SharedBackend& backend) {
  return with_backend<std::uint64_t>(
      backend, [](EmbeddedConnection&) { return not_implemented<std::uint64_t>(); });
}

}  // namespace halden::app::commands::documents
