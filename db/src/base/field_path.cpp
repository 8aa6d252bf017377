// Dotted field paths: reading and writing (see field_path.h).
#include "base/field_path.h"

#include "base/text_scan.h"

namespace halden::pipeline {

namespace {

// Walks the segments of a path from left to right without allocating.
class Segments {
 public:
  explicit Segments(std::string_view path) noexcept : rest_(path) {}

  // The next segment; `last` tells whether it is the final one.
  std::string_view next(bool& last) noexcept {
    const std::size_t dot = rest_.find('.');
    if (dot == std::string_view::npos) {
      last = true;
      return rest_;
    }
    last = false;
    const std::string_view seg = rest_.substr(0, dot);
    rest_.remove_prefix(dot + 1);
    return seg;
  }

 private:
  std::string_view rest_;
};

}  // namespace

std::optional<std::uint64_t> parse_index_segment(std::string_view segment) noexcept {
  return text_scan::unsigned_decimal(segment);
}

namespace {

// The walk of both readers; J is Json or const Json.
template <class J>
J* resolve_in(J& doc, std::string_view path) noexcept {
  J* cur = &doc;
  Segments segments(path);
  for (bool last = false; !last;) {
    const std::string_view seg = segments.next(last);
    if (cur->is_object()) {
      cur = cur->as_object().find(seg);
    } else if (cur->is_array()) {
      const auto index = parse_index_segment(seg);
      auto& arr = cur->as_array();
      cur = index && *index < arr.size() ? &arr[*index] : nullptr;
    } else {
      cur = nullptr;
    }
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

}  // namespace

const Json* resolve_field_ref(const Json& doc, std::string_view path) noexcept {
  return resolve_in(doc, path);
}

Json* resolve_field_mut(Json& doc, std::string_view path) noexcept {
  return resolve_in(doc, path);
}

Json resolve_field(const Json& doc, std::string_view path) {
  const Json* found = resolve_field_ref(doc, path);
  return found ? *found : Json();
}

SetFieldOutcome set_field(Json& doc, std::string_view path, Json value) {
  // Nothing is changed before the last check that can refuse: the first
  // change (padding an array, adding or replacing a member) leaves the walk
  // inside a new empty object, below which every segment is placed.
  Json* cur = &doc;
  Segments segments(path);
  for (bool last = false;;) {
    const std::string_view seg = segments.next(last);
    if (cur->is_object()) {
      JsonObject& obj = cur->as_object();
      if (last) {
        obj.set(seg, std::move(value));
        return SetFieldOutcome::Written;
      }
      Json* member = obj.find(seg);
      if (member == nullptr) {
        member = &obj.emplace_back_unique(seg);
        *member = Json::object();
      } else if (!member->is_object() && !member->is_array()) {
        *member = Json::object();
      }
      cur = member;
    } else if (cur->is_array()) {
      const auto index = parse_index_segment(seg);
      if (!index) return SetFieldOutcome::Dropped;
      JsonArray& arr = cur->as_array();
      if (*index >= arr.size()) {
        if (*index >= kMaxArrayLength) return SetFieldOutcome::ArrayTooLong;
        arr.resize(static_cast<std::size_t>(*index) + 1);
        if (!last) arr[*index] = Json::object();
      }
      if (last) {
        arr[*index] = std::move(value);
        return SetFieldOutcome::Written;
      }
      cur = &arr[*index];
    } else {
      return SetFieldOutcome::Dropped;
    }
  }
}

std::string array_growth_message(std::string_view who, std::string_view path) {
  std::string out(who);
  out += " cannot write '";
  out += path;
  out += "': an array may not grow past ";
  out += std::to_string(kMaxArrayLength);
  out += " elements";
  return out;
}

}  // namespace halden::pipeline
