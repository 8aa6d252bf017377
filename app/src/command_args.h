// Reading the arguments of one invocation by key, shared by every command and
// by the shell's own services.
//
// An invocation's payload is a JSON object of named arguments. Keys are exact
// and case-sensitive; keys a command does not read are ignored. Each reader
// converts one key by its kind and fails with the argument error, one text
// that names the key and the command and says why:
//
//   invalid argument `<key>` of command `<command>`: missing required key
//   invalid argument `<key>` of command `<command>`: found <kind>, expected <what>
//   invalid argument `<key>` of command `<command>`: invalid number <text>, expected <what>
//   invalid argument `<key>` of command `<command>`: the arguments are not a JSON object
//
// <kind> is one of "null", "a boolean", "a number", "a string", "an array",
// "an object". A number whose kind fits but whose text is not decimal digits
// only (a sign, a fraction, an exponent) or whose value is out of range is an
// invalid number. The last form is for a payload that is not an object (a
// raw byte payload in the shell's terms): every keyed argument fails, and a
// command without arguments runs as usual.
//
// Optional kinds make no difference between an absent key and null. Values
// are moved out of the payload, so each key is read once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/json.h"

// Evaluates a `CmdResult<T>`: on error returns the error text from the
// enclosing function (whose result is a `CmdResult`), otherwise yields the value.
#define HALDEN_ARG(expr)                                                   \
  ({                                                                       \
    auto&& halden_arg_r_ = (expr);                                         \
    if (!halden_arg_r_) return std::unexpected(std::move(halden_arg_r_).error()); \
    std::move(*halden_arg_r_);                                             \
  })

namespace halden::app {

// The result of a command body or an argument reader: a value or an error text.
template <class T>
using CmdResult = std::expected<T, std::string>;

// Concatenates texts and integers (GCC 12 has no std::format).
template <class... Parts>
std::string text_concat(const Parts&... parts) {
  std::string out;
  auto add = [&out](const auto& part) {
    if constexpr (std::is_integral_v<std::decay_t<decltype(part)>>) {
      out += std::to_string(part);
    } else {
      out += std::string_view(part);
    }
  };
  (add(parts), ...);
  return out;
}

using TextMap = std::unordered_map<std::string, std::string>;

// The one argument of `find_documents`, as an object {"collection", "query",
// "sort", "skip", "limit"} (other keys ignored) or an array of those five in
// that order.
struct FindParams {
  std::string collection;
  std::optional<Json> query;
  std::optional<Json> sort;
  std::optional<std::uint64_t> skip;
  std::optional<std::uint64_t> limit;
};

class ArgReader {
 public:
  // `payload` is read destructively.
  ArgReader(std::string_view command, Json& payload) : command_(command), payload_(payload) {}

  CmdResult<std::string> text(std::string_view key);
  CmdResult<std::optional<std::string>> optional_text(std::string_view key);
  // Any value, null included; absent is an error.
  CmdResult<Json> json_value(std::string_view key);
  // Any value but null; absent and null are none.
  CmdResult<std::optional<Json>> optional_json(std::string_view key);
  CmdResult<std::uint16_t> port(std::string_view key);
  CmdResult<std::optional<std::uint64_t>> optional_count(std::string_view key);
  CmdResult<std::vector<std::string>> text_list(std::string_view key);
  // Bytes given as base64 (base64.h); absent and null are none.
  CmdResult<std::optional<std::string>> optional_base64(std::string_view key);
  // A list whose elements are base64 texts or null; absent and null are none.
  CmdResult<std::optional<std::vector<std::optional<std::string>>>> optional_base64_list(
      std::string_view key);
  CmdResult<std::optional<TextMap>> optional_text_map(std::string_view key);
  CmdResult<FindParams> find_params(std::string_view key);
  // A JSON boolean; absent and null are `fallback` (the shell's services).
  CmdResult<bool> optional_bool(std::string_view key, bool fallback);

  std::string_view command() const noexcept { return command_; }
  // The argument error for `key` with `reason`.
  std::string error(std::string_view key, std::string_view reason) const;

 private:
  // The value under `key`, nullptr when absent, or the error of a payload
  // that is not an object.
  CmdResult<Json*> lookup(std::string_view key);

  std::string_view command_;
  Json& payload_;
};

namespace args {
// "null", "a boolean", "a number", "a string", "an array", "an object".
std::string_view kind_name(const Json& v) noexcept;
// The value of a JSON number written with decimal digits only, or none.
std::optional<std::uint64_t> whole_number(const Json& v);
}  // namespace args

}  // namespace halden::app
