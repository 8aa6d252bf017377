/*
 * Routes each named command from the page to its body. A constant table pairs every name with a
 * capture-less lambda. The lambda reads the payload's arguments in a fixed order through an
 * ArgReader, stops at the first argument error, and calls the body with the backend or key-value
 * state. `reply` turns each body's typed result into JSON through the `to_json` overloads and
 * passes error text through unchanged. `handle_command` finds the entry by a linear scan and
 * builds a fresh Invocation for each call. `command_names` exposes a parallel array of names built
 * at compile time, and nothing is kept between calls.
 */
#include "command_handler.h"

#include <array>
#include <utility>
#include <vector>

#include "command_args.h"
#include "commands/commands.h"

namespace halden::app {

namespace {

// ---- results to JSON ------------------------------------------------------------

Json to_json(std::string v) { return Json(std::move(v)); }
// An absent optional string becomes the default-constructed Json, the same value a void result
// gets, so the page cannot tell "no value" from "no result" by type alone.
Json to_json(std::optional<std::string> v) { return v ? Json(std::move(*v)) : Json(); }
Json to_json(std::uint64_t v) { return Json(v); }
// Results that are already Json pass through untouched, so bodies that build their own shape
// decide the reply exactly.
Json to_json(Json v) { return v; }
Json to_json(JsonArray v) { return Json(std::move(v)); }
Json to_json(const ConnectionStatus& v) { return v.to_json(); }
Json to_json(const DashboardStats& v) { return v.to_json(); }
// Each string is moved into a freshly reserved array in its original order. For example, {"a","b"}
// becomes the JSON array ["a","b"].
Json to_json(std::vector<std::string> v) {
  JsonArray out;
  out.reserve(v.size());
  for (std::string& s : v) out.emplace_back(std::move(s));
  return Json(std::move(out));
}

// Converts a body's CmdResult<T> into the handler's reply. An error is forwarded as its text, a
// void success becomes an empty Json, and any other value goes through the `to_json` overload
// chosen by T. A new result type with no overload fails to compile here rather than at run time.
template <class T>
CommandReply reply(CmdResult<T> r) {
  // The result is consumed with std::move so the error string is moved rather than copied into the
  // unexpected.
  if (!r) return std::unexpected(std::move(r).error());
  if constexpr (std::is_void_v<T>) {
    return Json();
  } else {
    return to_json(std::move(*r));
  }
}

// ---- the table ------------------------------------------------------------------

// One invocation as a wrapper sees it: the argument reader and the states.
struct Invocation {
  // Built by handle_command from the matched command's name and the payload. The wrappers read
  // every argument through it, and marrow_exec also uses it to report its own argument error.
  ArgReader args;
  // A reference to the caller's application state. backend() and marrow() hand each body only the
  // part its group needs.
  AppState& state;
  SharedBackend& backend() { return state.backend; }
  MarrowState& marrow() { return state.marrow; }
};

using Wrapper = CommandReply (*)(Invocation&);

// A table entry made of the exact name the page sends and a plain function pointer. Capture-less
// lambdas convert to function pointers, which is what lets the whole table be constexpr.
struct Command {
  std::string_view name;
  Wrapper run;
};

// Each wrapper reads its arguments in order (HALDEN_ARG returns the first
// argument error), then obtains the state and calls the body.
#define ARG(reader) HALDEN_ARG(in.args.reader)
// `#name_` stringizes the identifier, so the lookup key always equals the name written here. The
// body is pasted through __VA_ARGS__ because wrapper bodies contain commas that would otherwise
// split macro arguments.
#define CMD(name_, ...) \
  Command { #name_, [](Invocation& in) -> CommandReply { __VA_ARGS__ } }

namespace c = commands;

// The table's order is the order `command_names` reports. Lookup takes the first matching name,
// and nothing checks for duplicates, so a repeated name would never reach its second entry.
constexpr std::array kCommands = {
    // connection
    CMD(open_embedded, auto path = ARG(text("path"));
        return reply(c::connection::open_embedded(std::move(path), in.backend()));),
    CMD(connect_remote, auto host = ARG(text("host")); auto port = ARG(port("port"));
        auto username = ARG(optional_text("username"));
        auto password = ARG(optional_text("password"));
        return reply(c::connection::connect_remote(std::move(host), port, std::move(username),
                                                   std::move(password), in.backend()));),
    CMD(disconnect, c::connection::disconnect(in.backend()); return Json();),
    CMD(get_connection_status, return c::connection::get_connection_status(in.backend()).to_json();),
    // databases, collections, dashboard
    CMD(list_databases, return reply(c::database::list_databases(in.backend()));),
    CMD(create_database, auto name = ARG(text("name"));
        return reply(c::database::db_admin("create_database", std::move(name), in.backend()));),
    CMD(drop_database, auto name = ARG(text("name"));
        return reply(c::database::db_admin("drop_database", std::move(name), in.backend()));),
    CMD(get_dashboard_stats, return reply(c::dashboard::get_dashboard_stats(in.backend()));),
    CMD(list_collections, auto db = ARG(optional_text("db"));
        return reply(c::collections::list_collections(std::move(db), in.backend()));),
    CMD(create_collection, auto name = ARG(text("name")); auto db = ARG(optional_text("db"));
        return reply(
            c::collections::create_collection(std::move(name), std::move(db), in.backend()));),
    CMD(drop_collection, auto name = ARG(text("name")); auto db = ARG(optional_text("db"));
        return reply(
            c::collections::drop_collection(std::move(name), std::move(db), in.backend()));),
    CMD(compact_collection, auto name = ARG(text("name"));
        return reply(c::collections::compact_collection(std::move(name), in.backend()));),
    // documents and aggregation
    CMD(find_documents, auto params = ARG(find_params("params")); auto db = ARG(optional_text("db"));
        return reply(
            c::documents::find_documents(std::move(params), std::move(db), in.backend()));),
    CMD(insert_document, auto collection = ARG(text("collection")); auto doc = ARG(json_value("doc"));
        auto db = ARG(optional_text("db"));
        return reply(c::documents::insert_document(std::move(collection), std::move(doc),
                                                   std::move(db), in.backend()));),
    CMD(update_documents, auto collection = ARG(text("collection"));
        auto query = ARG(json_value("query")); auto update = ARG(json_value("update"));
        auto db = ARG(optional_text("db"));
        return reply(c::documents::update_documents(std::move(collection), std::move(query),
                                                    std::move(update), std::move(db),
                                                    in.backend()));),
    CMD(delete_documents, auto collection = ARG(text("collection"));
        auto query = ARG(json_value("query")); auto db = ARG(optional_text("db"));
        return reply(c::documents::delete_documents(std::move(collection), std::move(query),
                                                    std::move(db), in.backend()));),
    CMD(count_documents, auto collection = ARG(text("collection"));
        auto query = ARG(optional_json("query")); auto db = ARG(optional_text("db"));
        return reply(c::documents::count_documents(std::move(collection), std::move(query),
                                                   std::move(db), in.backend()));),
    CMD(run_aggregation, auto collection = ARG(text("collection"));
        auto pipeline = ARG(json_value("pipeline")); auto db = ARG(optional_text("db"));
        return reply(c::aggregation::run_aggregation(std::move(collection), std::move(pipeline),
                                                     std::move(db), in.backend()));),
    // object storage
    CMD(list_buckets, return reply(c::blobs::list_buckets(in.backend()));),
    CMD(create_bucket, auto name = ARG(text("name"));
        return reply(c::blobs::create_bucket(std::move(name), in.backend()));),
    CMD(delete_bucket, auto name = ARG(text("name"));
        return reply(c::blobs::delete_bucket(std::move(name), in.backend()));),
    CMD(list_objects, auto bucket = ARG(text("bucket")); auto prefix = ARG(optional_text("prefix"));
        auto limit = ARG(optional_count("limit"));
        return reply(
            c::blobs::list_objects(std::move(bucket), std::move(prefix), limit, in.backend()));),
    CMD(put_object, auto bucket = ARG(text("bucket")); auto key = ARG(text("key"));
        auto data = ARG(text("dataB64")); auto content_type = ARG(optional_text("contentType"));
        auto metadata = ARG(optional_text_map("metadata"));
        return reply(c::blobs::put_object(std::move(bucket), std::move(key), std::move(data),
                                          std::move(content_type), std::move(metadata),
                                          in.backend()));),
    CMD(get_object, auto bucket = ARG(text("bucket")); auto key = ARG(text("key"));
        return reply(c::blobs::get_object(std::move(bucket), std::move(key), in.backend()));),
    CMD(delete_object, auto bucket = ARG(text("bucket")); auto key = ARG(text("key"));
        return reply(c::blobs::delete_object(std::move(bucket), std::move(key), in.backend()));),
    CMD(search_objects, auto query = ARG(text("query")); auto bucket = ARG(optional_text("bucket"));
        auto limit = ARG(optional_count("limit"));
        return reply(
            c::blobs::search_objects(std::move(query), std::move(bucket), limit, in.backend()));),
    // indexes
    CMD(list_indexes, auto collection = ARG(text("collection"));
        return reply(c::indexes::list_indexes(std::move(collection), in.backend()));),
    CMD(create_index, auto collection = ARG(text("collection")); auto field = ARG(text("field"));
        return reply(
            c::indexes::create_index(std::move(collection), std::move(field), in.backend()));),
    CMD(create_unique_index, auto collection = ARG(text("collection"));
        auto field = ARG(text("field"));
        return reply(c::indexes::create_unique_index(std::move(collection), std::move(field),
                                                     in.backend()));),
    CMD(create_composite_index, auto collection = ARG(text("collection"));
        auto fields = ARG(text_list("fields"));
        return reply(c::indexes::create_composite_index(std::move(collection), std::move(fields),
                                                        in.backend()));),
    CMD(create_text_index, auto collection = ARG(text("collection"));
        auto fields = ARG(text_list("fields"));
        return reply(c::indexes::create_text_index(std::move(collection), std::move(fields),
                                                   in.backend()));),
    CMD(drop_index, auto collection = ARG(text("collection")); auto index = ARG(text("index"));
        return reply(
            c::indexes::drop_index(std::move(collection), std::move(index), in.backend()));),
    // raw commands, SQL and transactions
    CMD(execute_raw_command, auto command = ARG(json_value("command"));
        return reply(c::query::execute_raw_command(std::move(command), in.backend()));),
    CMD(run_sql, auto sql = ARG(text("sql")); auto params = ARG(optional_json("params"));
        auto db = ARG(optional_text("db"));
        return reply(
            c::sql::run_sql(std::move(sql), std::move(params), std::move(db), in.backend()));),
    CMD(begin_transaction, return reply(c::transactions::begin_transaction(in.backend()));),
    CMD(commit_transaction, return reply(c::transactions::commit_transaction(in.backend()));),
    CMD(rollback_transaction, return reply(c::transactions::rollback_transaction(in.backend()));),
    // the key-value server
    CMD(marrow_connect, auto host = ARG(text("host")); auto port = ARG(port("port"));
        return reply(c::marrow::marrow_connect(std::move(host), port, in.marrow()));),
    CMD(marrow_disconnect, return reply(c::marrow::marrow_disconnect(in.marrow()));),
    CMD(marrow_status, return reply(c::marrow::marrow_status(in.marrow()));),
    CMD(marrow_scan, auto cursor = ARG(text("cursor")); auto pattern = ARG(text("pattern"));
        return reply(c::marrow::marrow_scan(std::move(cursor), std::move(pattern), in.marrow()));),
    CMD(marrow_get, auto key = ARG(text("key")); auto raw = ARG(optional_base64("key_base64"));
        auto offset = ARG(optional_count("offset")); auto count = ARG(optional_count("count"));
        std::optional<c::marrow::ValuePage> page;
        if (count) page = c::marrow::ValuePage{offset.value_or(0), *count};
        return reply(c::marrow::marrow_get(raw ? std::move(*raw) : std::move(key), page, in.marrow()));),
    CMD(marrow_set_string, auto key = ARG(text("key")); auto value = ARG(text("value"));
        return reply(
            c::marrow::marrow_set_string(std::move(key), std::move(value), in.marrow()));),
    CMD(marrow_del, auto key = ARG(text("key")); auto raw = ARG(optional_base64("key_base64"));
        return reply(c::marrow::marrow_del(raw ? std::move(*raw) : std::move(key), in.marrow()));),
    CMD(marrow_exec, auto args = ARG(text_list("args"));
        auto raw = ARG(optional_base64_list("args_base64"));
        if (raw) {
          // When "args_base64" is present it must have exactly as many entries as "args". For
          // example, args ["GET","k"] with args_base64 [null,"..."] passes, while a one-entry
          // args_base64 is rejected before the key-value state is touched.
          if (raw->size() != args.size()) {
            return std::unexpected(in.args.error("args_base64", "not as long as `args`"));
          }
          // Position i of args_base64 overrides position i of args only when that entry holds a
          // decoded value. A null entry keeps the plain text, so for ["SET","k","v"] with
          // [null,<bytes>,null] only the key is replaced by raw bytes.
          for (std::size_t i = 0; i < args.size(); ++i) {
            if ((*raw)[i]) args[i] = std::move(*(*raw)[i]);
          }
        }
        return reply(c::marrow::marrow_exec(std::move(args), in.marrow()));),
    // the stored-procedure compiler and files
    CMD(gannet_detect, auto path = ARG(optional_text("gannetPath"));
        return reply(c::gannet::gannet_detect(std::move(path)));),
    CMD(gannet_compile, auto source = ARG(text("source")); auto path = ARG(optional_text("gannetPath"));
        return reply(c::gannet::gannet_compile(std::move(source), std::move(path)));),
    CMD(read_file_text, auto path = ARG(text("path"));
        return reply(c::fs::read_file_text(std::move(path)));),
    CMD(read_file_base64, auto path = ARG(text("path"));
        return reply(c::fs::read_file_base64(std::move(path)));),
    CMD(write_file_base64, auto path = ARG(text("path")); auto data = ARG(text("base64Data"));
        return reply(c::fs::write_file_base64(std::move(path), std::move(data)));),
};

#undef CMD
#undef ARG

// Pins the table at the 50 commands that command_handler.h promises. Adding or removing an entry
// fails the build until this count is changed to match.
static_assert(kCommands.size() == 50);

// The names are copied out at compile time by an immediately invoked constexpr lambda. The views
// point at the stringized literals, so the span returned by command_names stays valid for the
// whole program.
constexpr std::array<std::string_view, kCommands.size()> kNames = [] {
  std::array<std::string_view, kCommands.size()> names{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

}  // namespace

// Scans the 50 entries in order and compares names byte for byte, so "List_databases" or a name
// with trailing space matches nothing.
std::optional<CommandReply> handle_command(AppState& state, std::string_view name, Json payload) {
  for (const Command& command : kCommands) {
    // string_view equality compares the lengths first, then the bytes.
    if (command.name != name) continue;
    // The reader and Invocation are built only after a match, so an unknown name never reads the
    // payload.
    Invocation in{ArgReader(command.name, payload), state};
    // Argument errors and body errors both arrive here as the unexpected text of the wrapper's
    // reply.
    return command.run(in);
  }
  // Returning nothing rather than an error text keeps "unknown command" distinct from a known
  // command that failed.
  return std::nullopt;
}

// A span over the static kNames array, so no copy is made and the order matches the table.
std::span<const std::string_view> command_names() { return kNames; }

}  // namespace halden::app
