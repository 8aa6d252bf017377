// The update language (see update.h).
#include "collection/update.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>

#include "base/field_path.h"
#include "collection/query.h"
#include "storage/value.h"

namespace halden::update {
namespace {

using pipeline::resolve_field_mut;
using pipeline::resolve_field_ref;

Error invalid(std::string message) { return Error::InvalidQuery(std::move(message)); }

// "<op><middle>'<path>'<tail>", the shape of most messages here.
Error about(std::string_view op, std::string_view middle, std::string_view path,
            std::string_view tail) {
  // Joins the parts with the path in single quotes: about("$inc", " on ", "a.b", " overflows a
  // 64-bit integer") gives "$inc on 'a.b' overflows a 64-bit integer", wrapped as an invalid-query
  // error.
  std::string m(op);
  m += middle;
  m += '\'';
  m += path;
  m += '\'';
  m += tail;
  return invalid(std::move(m));
}

// Writes through the shared field paths; only the array growth limit refuses.
Status write(Json& doc, std::string_view op, std::string_view path, Json value) {
  // Only the ArrayTooLong outcome is an error here; every other outcome of set_field, including a
  // write that could not be placed, returns success.
  if (pipeline::set_field(doc, path, std::move(value)) == pipeline::SetFieldOutcome::ArrayTooLong) {
    return fail(invalid(pipeline::array_growth_message(op, path)));
  }
  return {};
}

// The value at `path` for changing in place. Wherever the reader finds a
// value, a write of the same path walks the same members and elements and
// replaces exactly that value, so changing it in place is that write.
Json* find_mut(Json& doc, std::string_view path) { return resolve_field_mut(doc, path); }

// ---------------------------------------------------------------- arithmetic

// An integer of the update language: no fraction or exponent, fits i64.
std::optional<std::int64_t> as_int(const Json& v) {
  // as_i64 gives no value for an integer beyond the signed 64-bit range, so such a number is not
  // an integer here and takes the double path in arithmetic.
  if (!v.is_number() || !v.is_integer()) return std::nullopt;
  return v.as_i64();
}

// A finite double result: integral values up to 2^63 in magnitude become
// integers (2^63 itself saturating), everything else stays a float.
Json number_from_double(double r) {
  // kTwo63 is 2^63. The trunc test picks integral doubles; -2^63 converts exactly to the i64
  // minimum, but +2^63 is one past the maximum, so it saturates instead of overflowing the cast.
  // 1e19 fails the magnitude test and stays a float.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::trunc(r) == r && std::fabs(r) <= kTwo63) {
    if (r >= kTwo63) return Json(static_cast<long long>(std::numeric_limits<std::int64_t>::max()));
    return Json(static_cast<long long>(r));
  }
  return Json(r);
}

Status arithmetic(Json& doc, std::string_view op, std::string_view path, const Json& operand,
                  bool multiply) {
  // The operand is checked before the field is read, so a non-numeric operand fails even when the
  // path is missing.
  if (!operand.is_number()) return fail(about(op, " value for ", path, " must be numeric"));
  Json* current = find_mut(doc, path);
  // A missing path takes no arithmetic: "$mul" writes the integer 0 whatever the operand, and
  // "$inc" writes the operand as given, so a float operand stays a float.
  if (current == nullptr) return write(doc, op, path, multiply ? Json(0) : operand);
  const auto a = as_int(*current);
  const auto b = as_int(operand);
  // Both integers: checked 64-bit arithmetic, so {"a": 9223372036854775807} with "$inc" 1 is
  // refused rather than wrapping.
  if (a && b) {
    std::int64_t r = 0;
    const bool overflow = multiply ? __builtin_mul_overflow(*a, *b, &r)
                                   : __builtin_add_overflow(*a, *b, &r);
    if (overflow) return fail(about(op, " on ", path, " overflows a 64-bit integer"));
    *current = Json(static_cast<long long>(r));
    return {};
  }
  // Reached when either side is a float or an integer too wide for i64; only then must the current
  // value be numeric.
  if (!current->is_number()) {
    return fail(about(op, " cannot be applied to non-numeric field ", path, ""));
  }
  const double x = current->as_f64();
  const double y = operand.as_f64();
  // Worked examples: 5.5 + 0.5 = 6.0 is written as the integer 6; 2 * 1.5 = 3.0 becomes the
  // integer 3; 2 * 1.25 = 2.5 stays a float.
  const double r = multiply ? x * y : x + y;
  // Rejects infinities from overflow, such as 1e308 * 10.
  if (!std::isfinite(r)) return fail(about(op, " on ", path, " produced a non-finite number"));
  *current = number_from_double(r);
  return {};
}

// ---------------------------------------------------------------- other operators

Status min_max(Json& doc, std::string_view op, std::string_view path, const Json& operand,
               bool want_less) {
  Json* current = find_mut(doc, path);
  // A missing path takes the operand unconditionally. Otherwise the operand replaces the value
  // only when it orders strictly below ("$min") or above ("$max"), so an equal value is left as it
  // is.
  if (current == nullptr) return write(doc, op, path, operand);
  const auto order = IndexValue::from_json(operand).cmp(IndexValue::from_json(*current));
  if (want_less ? order < 0 : order > 0) *current = operand;
  return {};
}

Status rename(Json& doc, std::string_view path, const Json& target) {
  // The target type is tested before the source is looked up, so a bad target fails even when the
  // source is missing.
  if (!target.is_string()) return fail(about("$rename target for ", "", path, " must be a string"));
  const Json* found = resolve_field_ref(doc, path);
  if (found == nullptr) return {};
  // The value is copied before removal because removing an object member moves the last member
  // into its slot, so `found` would no longer point at the renamed value.
  Json value = *found;
  remove_field(doc, path);
  return write(doc, "$rename", target.as_string(), std::move(value));
}

Status for_each_entry(const JsonObject& fields,
                      const std::function<Status(std::string_view, const Json&)>& f) {
  // Visits the members in their stored key order; a failing entry's status is passed out through
  // HALDEN_CHECK.
  for (const JsonMember& m : fields) HALDEN_CHECK(f(m.key, m.value));
  return {};
}

// "$push" and "$addToSet": the values appended to the array at each path.
Status append_values(Json& doc, const JsonObject& fields, std::string_view op, bool as_set) {
  return for_each_entry(fields, [&](std::string_view path, const Json& operand) -> Status {
    // The operand is expanded before the field is read, so a malformed operand fails even when the
    // path is missing or is not an array.
    std::vector<Json> values = HALDEN_TRY(push_operand_values(operand, path, op));
    Json* current = find_mut(doc, path);
    if (current != nullptr && !current->is_null() && !current->is_array()) {
      return fail(about(op, " requires field ", path, " to be an array"));
    }
    JsonArray built;
    // An existing array is appended to in place; otherwise the values go into `built`, which must
    // then be written at the path. The address test below tells the two cases apart.
    JsonArray& target = current != nullptr && current->is_array() ? current->as_array() : built;
    for (Json& v : values) {
      if (as_set) {
        bool present = false;
        // The scan covers elements appended earlier in this same loop, so {"$each": [1, 1, 2]} on
        // [2] gives [2, 1].
        for (const Json& e : target) {
          if (json_equal(e, v)) {
            present = true;
            break;
          }
        }
        if (present) continue;
      }
      target.push_back(std::move(v));
    }
    if (&target == &built) return write(doc, op, path, Json(std::move(built)));
    return {};
  });
}

// "$currentDate": "YYYY-MM-DDTHH:MM:SS[.fraction]+00:00".
void append_two(std::string& out, unsigned v) {
  // Expects v below 100 and zero-pads it: 7 becomes "07".
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

// ---------------------------------------------------------------- public

bool json_equal(const Json& a, const Json& b) noexcept {
  // Numbers are compared before kinds. An integer never equals a float (1 vs 1.0), while floats
  // compare by value (1.5 equals 1.50).
  if (a.is_number() && b.is_number()) {
    const bool ia = a.is_integer();
    if (ia != b.is_integer()) return false;
    if (!ia) return a.as_f64() == b.as_f64();
    // If a fits i64, b must fit i64 with the same value. Otherwise the u64 form covers values
    // above the i64 maximum, and text comparison covers anything wider.
    if (auto x = a.as_i64()) {
      auto y = b.as_i64();
      return y && *x == *y;
    }
    if (auto x = a.as_u64()) {
      auto y = b.as_u64();
      return y && *x == *y;
    }
    return a.number_text() == b.number_text();  // integers beyond 64 bits
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const JsonArray& x = a.as_array();
    const JsonArray& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!json_equal(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const JsonObject& x = a.as_object();
    const JsonObject& y = b.as_object();
    // Equal sizes plus each key of x found in y with an equal value makes key order irrelevant.
    if (x.size() != y.size()) return false;
    for (const JsonMember& m : x) {
      const Json* other = y.find(m.key);
      if (other == nullptr || !json_equal(m.value, *other)) return false;
    }
    return true;
  }
  return a == b;  // null, booleans, strings
}

std::string current_date_text(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(t);
  // floor, unlike a cast, rounds times before the epoch down to the previous day, so the time of
  // day subtracted below stays non-negative.
  const auto day = floor<days>(ns);
  const year_month_day ymd(day);
  const hh_mm_ss hms(ns - day);
  std::string out;
  const int y = static_cast<int>(ymd.year());
  char year[16];
  // Years 0 to 9999 print as four digits; others get a sign and at least four digits: -1 gives
  // "-0001", 10000 gives "+10000".
  std::snprintf(year, sizeof year, y >= 0 && y <= 9999 ? "%04d" : "%+05d", y);
  out += year;
  out += '-';
  append_two(out, static_cast<unsigned>(ymd.month()));
  out += '-';
  append_two(out, static_cast<unsigned>(ymd.day()));
  out += 'T';
  append_two(out, static_cast<unsigned>(hms.hours().count()));
  out += ':';
  append_two(out, static_cast<unsigned>(hms.minutes().count()));
  out += ':';
  append_two(out, static_cast<unsigned>(hms.seconds().count()));
  // The fraction is counted in nanoseconds. 250000000 divides by 1000000 and prints ".250";
  // 123456000 prints ".123456"; 1 prints ".000000001".
  std::uint64_t frac = static_cast<std::uint64_t>(hms.subseconds().count());
  if (frac != 0) {
    int digits = 9;
    // The fewest of 3, 6 or 9 digits that show the fraction exactly.
    if (frac % 1000000 == 0) {
      frac /= 1000000;
      digits = 3;
    } else if (frac % 1000 == 0) {
      frac /= 1000;
      digits = 6;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%0*llu", digits, static_cast<unsigned long long>(frac));
    out += buf;
  }
  out += "+00:00";
  return out;
}

void remove_field(Json& document, std::string_view path) {
  // The path is split at its last dot. With no dot, the parent is the document itself and only an
  // object member can be removed.
  const std::size_t dot = path.rfind('.');
  Json* parent = &document;
  std::string_view last = path;
  if (dot != std::string_view::npos) {
    parent = find_mut(document, path.substr(0, dot));
    if (parent == nullptr) return;
    last = path.substr(dot + 1);
  }
  if (parent->is_object()) {
    (void)parent->as_object().remove(last);
  } else if (parent->is_array() && dot != std::string_view::npos) {
    const auto index = pipeline::parse_index_segment(last);
    JsonArray& arr = parent->as_array();
    // The element is nulled rather than erased so later indices keep their positions; an index at
    // or past the length changes nothing.
    if (index && *index < arr.size()) arr[*index] = Json();
  }
}

Result<std::vector<Json>> push_operand_values(const Json& operand, std::string_view path,
                                              std::string_view op) {
  std::vector<Json> values;
  if (!operand.is_object()) {
    values.push_back(operand);
    return values;
  }
  const JsonObject& obj = operand.as_object();
  // With "$each", every other key is refused and the array's elements, copied, are the values.
  if (const Json* each = obj.find("$each")) {
    if (!each->is_array()) return fail(about(op, " $each for ", path, " must be an array"));
    for (const JsonMember& m : obj) {
      if (m.key != "$each") {
        return fail(about(op, " modifier '" + m.key + "' for ", path, " is not supported"));
      }
    }
    values = each->as_array();
    return values;
  }
  // Without "$each", any "$" key is refused; an object with only plain keys is pushed whole as one
  // value.
  for (const JsonMember& m : obj) {
    if (m.key.starts_with('$')) {
      return fail(about(op, " modifier '" + m.key + "' for ", path, " requires $each"));
    }
  }
  values.push_back(operand);
  return values;
}

Status apply_push(Json& document, const JsonObject& fields) {
  return append_values(document, fields, "$push", false);
}

Status apply_add_to_set(Json& document, const JsonObject& fields) {
  return append_values(document, fields, "$addToSet", true);
}

Status apply_pull(Json& document, const JsonObject& fields) {
  return for_each_entry(fields, [&](std::string_view path, const Json& operand) -> Status {
    std::optional<Query> condition;
    // The condition is parsed before the field is read, so a malformed condition fails even when
    // the path is missing.
    if (operand.is_object()) condition = HALDEN_TRY(query::parse_elem_match_inner(operand));
    Json* current = find_mut(document, path);
    if (current == nullptr || current->is_null()) return {};
    if (!current->is_array()) return fail(about("$pull", " requires field ", path, " to be an array"));
    JsonArray& arr = current->as_array();
    // erase_if keeps the surviving elements in their original order.
    std::erase_if(arr, [&](const Json& e) {
      return condition ? query::matches_value(*condition, e) : json_equal(e, operand);
    });
    return {};
  });
}

Status apply_pop(Json& document, const JsonObject& fields) {
  return for_each_entry(fields, [&](std::string_view path, const Json& operand) -> Status {
    // as_int refuses 1.0 as well as any other number, and the operand is validated before the
    // field is read.
    const auto v = as_int(operand);
    if (!v || (*v != 1 && *v != -1)) return fail(about("$pop value for ", "", path, " must be 1 or -1"));
    Json* current = find_mut(document, path);
    if (current == nullptr || current->is_null()) return {};
    if (!current->is_array()) return fail(about("$pop", " requires field ", path, " to be an array"));
    JsonArray& arr = current->as_array();
    if (arr.empty()) return {};
    if (*v == 1) {
      arr.pop_back();
    } else {
      arr.erase(arr.begin());
    }
    return {};
  });
}

Status apply_update(Json& document, const Json& update) {
  if (!update.is_object()) return fail(invalid("update must be an object"));
  for (const JsonMember& op : update.as_object()) {
    // The value's type is checked before the operator name, so an unknown operator with a
    // non-object value reports the value error.
    if (!op.value.is_object()) return fail(invalid(op.key + " value must be an object"));
    const JsonObject& fields = op.value.as_object();
    const std::string_view name = op.key;
    if (name == "$set") {
      HALDEN_CHECK(for_each_entry(fields, [&](std::string_view p, const Json& v) {
        return write(document, name, p, v);
      }));
    } else if (name == "$unset") {
      // "$unset" ignores the operand values and cannot fail.
      for (const JsonMember& m : fields) remove_field(document, m.key);
    } else if (name == "$inc" || name == "$mul") {
      const bool multiply = name == "$mul";
      HALDEN_CHECK(for_each_entry(fields, [&](std::string_view p, const Json& v) {
        return arithmetic(document, name, p, v, multiply);
      }));
    } else if (name == "$min" || name == "$max") {
      const bool less = name == "$min";
      HALDEN_CHECK(for_each_entry(fields, [&](std::string_view p, const Json& v) {
        return min_max(document, name, p, v, less);
      }));
    } else if (name == "$rename") {
      HALDEN_CHECK(for_each_entry(fields, [&](std::string_view p, const Json& v) {
        return rename(document, p, v);
      }));
    } else if (name == "$currentDate") {
      // The clock is read once per "$currentDate" operator, so every path it names receives
      // identical text.
      const std::string now = current_date_text(std::chrono::system_clock::now());
      HALDEN_CHECK(for_each_entry(fields, [&](std::string_view p, const Json&) {
        return write(document, name, p, Json(now));
      }));
    } else if (name == "$push") {
      HALDEN_CHECK(apply_push(document, fields));
    } else if (name == "$pull") {
      HALDEN_CHECK(apply_pull(document, fields));
    } else if (name == "$addToSet") {
      HALDEN_CHECK(apply_add_to_set(document, fields));
    } else if (name == "$pop") {
      HALDEN_CHECK(apply_pop(document, fields));
    } else {
      return fail(invalid("unknown update operator: " + op.key));
    }
  }
  return {};
}

}  // namespace halden::update
