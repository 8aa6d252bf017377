// The pipeline parser: one reader per stage keyword, each making its checks in
// the order written here (see pipeline.h for the top level).
#include <algorithm>
#include <array>

#include "pipeline/pipeline.h"
#include "pipeline/sort.h"

namespace halden::pipeline {

namespace {

// Every parse error in this file goes through here, so each one reaches the caller as an
// InvalidPipeline error carrying only the message text.
Error invalid(std::string message) {
  return Error::InvalidPipeline(std::move(message));
}

// A missing member and a member that is not a string both give null here. Callers therefore report
// either case as "requires '<key>' string", and optional keys such as "volume" or "symbol" with a
// non-string value are quietly treated as absent.
const Json* text_member(const Json& obj, std::string_view key) {
  const Json* v = obj.get(key);
  return v != nullptr && v->is_string() ? v : nullptr;
}

// An integer from 0 to 2^64 - 1.
std::optional<std::uint64_t> count_value(const Json& v) {
  // Both checks must pass before the value is read as an unsigned 64-bit count. Any other JSON
  // type gives nullopt, which callers turn into their own error or, for "min_doc_count", into "no
  // fill".
  if (!v.is_number() || !v.is_integer()) return std::nullopt;
  return v.as_u64();
}

// ---- "$group" ----

bool has_operator_key(const Json& obj) {
  // The object counts as an operator expression as soon as any key starts with '$'. An empty key
  // does not count. The caller has already checked that `obj` is an object.
  const JsonObject& o = obj.as_object();
  return std::any_of(o.begin(), o.end(),
                     [](const JsonMember& m) { return !m.key.empty() && m.key[0] == '$'; });
}

// The key is chosen by the shape of `_id`. Null gives the default GroupKey. "$price" gives a field
// reference to "price". A non-object such as 5 or "abc" is a literal. An object with a '$' key,
// such as {"$year": "$ts"}, is one expression. Any other object, such as {"y": "$y", "m": "$m"},
// becomes a compound key whose entries follow the named expressions in order.
Result<GroupKey> parse_group_key(const Json& id) {
  if (id.is_null()) return GroupKey();
  if (id.is_string() && id.as_string().starts_with('$')) {
    return GroupKey::one(Expression::field_ref(std::string(id.as_string().substr(1))));
  }
  if (!id.is_object()) return GroupKey::one(Expression::literal(id));
  if (has_operator_key(id)) return GroupKey::one(HALDEN_TRY(parse_expression(id)));
  NamedExpressions named = HALDEN_TRY(parse_named_expressions(id.as_object()));
  std::vector<GroupKey::Entry> entries;
  entries.reserve(named.size());
  for (auto& [name, expression] : named) entries.push_back({name, std::move(expression)});
  return GroupKey::compound(std::move(entries));
}

// "_id" must be present even when it is null. Every other member becomes an accumulator in member
// order, and the first accumulator that fails to parse fails the whole stage.
Result<Stage> parse_group(const Json& v) {
  if (!v.is_object()) return fail(invalid("$group must be an object"));
  const Json* id = v.get("_id");
  if (id == nullptr) return fail(invalid("$group requires '_id' field"));
  stage::Group group;
  group.key = HALDEN_TRY(parse_group_key(*id));
  for (const JsonMember& m : v.as_object()) {
    if (m.key == "_id") continue;
    group.accumulators.push_back({m.key, HALDEN_TRY(parse_accumulator(m.value))});
  }
  return group;
}

// ---- "$lookup" ----

Result<Stage> parse_lookup(const Json& v) {
  // The four required strings are checked in the order listed, so the error names the first one
  // that is missing or not a string.
  if (!v.is_object()) return fail(invalid("$lookup must be an object"));
  stage::Lookup lookup;
  const std::pair<std::string_view, std::string*> texts[] = {
      {"from", &lookup.from},
      {"localField", &lookup.local_field},
      {"foreignField", &lookup.foreign_field},
      {"as", &lookup.as},
  };
  for (const auto& [key, out] : texts) {
    const Json* t = text_member(v, key);
    if (t == nullptr) return fail(invalid("$lookup requires '" + std::string(key) + "' string"));
    *out = t->as_string();
  }
  // Pairs are read only when both members are arrays. They are read up to the shorter length, and
  // any position where either side is not a string is skipped. For example, ["a", 1, "c"] with
  // ["x", "y", "z", "w"] gives the pairs (a, x) and (c, z).
  const JsonArray* locals = v.get_array("localFields");
  const JsonArray* foreigns = v.get_array("foreignFields");
  if (locals != nullptr && foreigns != nullptr) {
    const std::size_t n = std::min(locals->size(), foreigns->size());
    for (std::size_t i = 0; i < n; ++i) {
      const Json& l = (*locals)[i];
      const Json& f = (*foreigns)[i];
      if (l.is_string() && f.is_string()) {
        lookup.field_pairs.emplace_back(std::string(l.as_string()), std::string(f.as_string()));
      }
    }
  }
  return lookup;
}

// ---- "$facet" ----

Result<Stage> parse_facet(const Json& v) {
  // Each field's array is parsed as a full pipeline first, so a parse error inside a sub-pipeline
  // is returned before the $out/$facet check. Only the sub-pipeline's top-level stages are
  // inspected. Names and pipelines are pushed together, so their indexes match for exec_facet.
  if (!v.is_object()) return fail(invalid("$facet must be an object of sub-pipelines"));
  if (v.size() == 0) return fail(invalid("$facet must define at least one field"));
  stage::Facet facet;
  for (const JsonMember& m : v.as_object()) {
    if (!m.value.is_array()) {
      return fail(invalid("$facet field '" + m.key + "' must be an array of stages"));
    }
    Pipeline sub = HALDEN_TRY(Pipeline::parse(m.value));
    const bool forbidden = std::any_of(sub.stages.begin(), sub.stages.end(), [](const Stage& s) {
      return std::holds_alternative<stage::Out>(s) || std::holds_alternative<stage::Facet>(s);
    });
    if (forbidden) {
      return fail(invalid("$facet sub-pipeline '" + m.key + "' may not contain $facet or $out"));
    }
    facet.names.push_back(m.key);
    facet.pipelines.push_back(std::move(sub));
  }
  return facet;
}

// ---- "$dateHistogram" (one Group stage, and a bucket fill when asked) ----

Status parse_date_histogram(const Json& v, std::vector<Stage>& out) {
  // Unlike the other readers, this one appends straight into `out`, because it may emit two
  // stages. The required strings are checked in the order field, then interval.
  if (!v.is_object()) return fail(invalid("$dateHistogram must be an object"));
  const Json* field = text_member(v, "field");
  if (field == nullptr) return fail(invalid("$dateHistogram requires 'field' string"));
  const Json* interval_text = text_member(v, "interval");
  if (interval_text == nullptr) return fail(invalid("$dateHistogram requires 'interval' string"));
  const std::optional<DateInterval> interval = DateInterval::parse(interval_text->as_string());
  if (!interval) {
    return fail(invalid("$dateHistogram: unsupported interval '" +
                        std::string(interval_text->as_string()) +
                        "' (try '1m', '5m', '1h', '1d', '1w', '1M', '1y', or "
                        "'minute'/'hour'/...)"));
  }
  const Json* count_text = text_member(v, "count_field");
  const std::string count_field =
      count_text != nullptr ? std::string(count_text->as_string()) : "count";
  const Json* min_doc_count = v.get("min_doc_count");
  // Filling is on only when min_doc_count reads as the integer 0. An absent value, 1, "0" or a
  // non-integer all leave it off, because nullopt and any other count compare unequal to 0.
  const bool fill = min_doc_count != nullptr && count_value(*min_doc_count) == 0u;

  stage::Group group;
  group.key = GroupKey::one(
      Expression::date_bucket(Expression::field_ref(std::string(field->as_string())), *interval));
  // The count accumulator always comes first. Entries from "accumulators" follow in member order.
  group.accumulators.push_back({count_field, Accumulator{}});  // "$count"
  if (const Json* accumulators = v.get("accumulators")) {
    if (!accumulators->is_object()) {
      return fail(invalid("$dateHistogram 'accumulators' must be an object"));
    }
    for (const JsonMember& m : accumulators->as_object()) {
      // An "_id" entry is still parsed, so a malformed one fails the stage even though it is then
      // dropped.
      Accumulator acc = HALDEN_TRY(parse_accumulator(m.value));
      // The group's "_id" is the bucket label: an output may not replace it.
      if (m.key != "_id") group.accumulators.push_back({m.key, std::move(acc)});
    }
  }
  out.emplace_back(std::move(group));
  // The fill stage runs after the group and reads the bucket label from "_id". It reuses the same
  // interval and count field name as the group.
  if (fill) out.emplace_back(stage::DateBucketFill{"_id", *interval, count_field});
  return {};
}

// ---- "$ohlcv" ----

Result<Stage> parse_ohlcv(const Json& v) {
  if (!v.is_object()) return fail(invalid("$ohlcv must be an object"));
  stage::Ohlcv ohlcv;
  std::string interval_text;
  const std::pair<std::string_view, std::string*> required[] = {
      {"time", &ohlcv.time}, {"price", &ohlcv.price}, {"interval", &interval_text}};
  // The checks run in the order time, price, interval. The interval is read into a local text
  // first, because it is parsed into a DateInterval only after all three are present.
  for (const auto& [key, out] : required) {
    const Json* t = text_member(v, key);
    if (t == nullptr) return fail(invalid("$ohlcv requires '" + std::string(key) + "' string"));
    *out = t->as_string();
  }
  const std::optional<DateInterval> interval = DateInterval::parse(interval_text);
  if (!interval) {
    return fail(invalid("$ohlcv: unsupported interval '" + interval_text +
                        "' (try '1s', '1m', '5m', '1h', '1d', '1w', '1M', '1y')"));
  }
  ohlcv.interval = *interval;
  if (const Json* t = text_member(v, "volume")) ohlcv.volume = std::string(t->as_string());
  if (const Json* t = text_member(v, "symbol")) ohlcv.symbol = std::string(t->as_string());
  // A non-string "fill" is ignored like an absent one. "none" leaves `ohlcv.fill` as constructed.
  if (const Json* t = text_member(v, "fill")) {
    const std::string_view mode = t->as_string();
    if (mode == "previous") {
      ohlcv.fill = true;
    } else if (mode != "none") {
      return fail(invalid("$ohlcv: unknown fill mode '" + std::string(mode) +
                          "' (expected 'previous' or 'none')"));
    }
  }
  return ohlcv;
}

// ---- "$densify" ----

Status parse_densify_bounds(const Json* bounds, stage::Densify& d) {
  // The strings "full" and "partition" are taken first. Any other string falls through to the
  // array check and fails there. `d.unit_ms` must already be set, because it decides whether the
  // bounds are read as numbers or as dates converted to epoch milliseconds.
  if (bounds != nullptr && bounds->is_string()) {
    if (bounds->as_string() == "full") {
      d.bounds = stage::Densify::Bounds::Full;
      return {};
    }
    if (bounds->as_string() == "partition") {
      d.bounds = stage::Densify::Bounds::Partition;
      return {};
    }
  }
  if (bounds == nullptr || !bounds->is_array() || bounds->size() != 2) {
    return fail(invalid(R"($densify range 'bounds' must be "full", "partition" or [lo, hi])"));
  }
  std::optional<double> lo, hi;
  const Json& a = bounds->as_array()[0];
  const Json& b = bounds->as_array()[1];
  if (!d.unit_ms) {
    if (!a.is_number() || !b.is_number()) return fail(invalid("$densify bounds must be numbers"));
    lo = a.as_f64();
    hi = b.as_f64();
  } else {
    const std::optional<std::int64_t> lo_ms = value_to_epoch_millis(a);
    const std::optional<std::int64_t> hi_ms = value_to_epoch_millis(b);
    if (!lo_ms || !hi_ms) return fail(invalid("$densify bounds must be dates when 'unit' is set"));
    lo = static_cast<double>(*lo_ms);
    hi = static_cast<double>(*hi_ms);
  }
  // lo equal to hi passes, so [5, 5] is a one-point range.
  if (*hi < *lo) return fail(invalid("$densify bounds must be [lo, hi] with lo <= hi"));
  d.bounds = stage::Densify::Bounds::Range;
  d.lo = *lo;
  d.hi = *hi;
  return {};
}

// The checks run in the order field, partitionByFields, range, step, unit, bounds.
Result<Stage> parse_densify(const Json& v) {
  if (!v.is_object()) return fail(invalid("$densify must be an object"));
  stage::Densify d;
  const Json* field = text_member(v, "field");
  if (field == nullptr) return fail(invalid("$densify requires 'field' string"));
  d.field = field->as_string();
  if (const Json* p = v.get("partitionByFields")) {
    if (!p->is_array()) {
      return fail(invalid("$densify 'partitionByFields' must be an array of strings"));
    }
    for (const Json& e : p->as_array()) {
      if (!e.is_string()) return fail(invalid("$densify partitionByFields must be strings"));
      d.partition_by_fields.emplace_back(e.as_string());
    }
  }
  const Json* range = v.get("range");
  if (range == nullptr || !range->is_object()) {
    return fail(invalid("$densify requires a 'range' object"));
  }
  const Json* step = range->get("step");
  // Writing the test as !(step > 0) also rejects NaN, which a step <= 0 test would let through.
  if (step == nullptr || !step->is_number() || !(step->as_f64() > 0)) {
    return fail(invalid("$densify range 'step' must be > 0"));
  }
  d.step = step->as_f64();
  if (const Json* unit = text_member(*range, "unit")) {
    d.unit_ms = fixed_unit_ms(unit->as_string());
    if (!d.unit_ms) {
      return fail(invalid("$densify unit '" + std::string(unit->as_string()) +
                          "' not supported (fixed units only: "
                          "millisecond/second/minute/hour/day/week)"));
    }
  }
  // Bounds are read last because parse_densify_bounds depends on whether the unit above was set.
  HALDEN_CHECK(parse_densify_bounds(range->get("bounds"), d));
  return d;
}

// ---- "$fill" ----

// The method text of the "unknown method" message: Some("<text>") with the
// text escaped as a JSON string, or None when the method is not a text.
std::string method_debug_text(const Json& method) {
  // For example, a method of 5 gives None, and a method of "foo" gives Some("foo").
  if (!method.is_string()) return "None";
  std::string out = "Some(";
  json::write_string(method.as_string(), out);
  out += ")";
  return out;
}

Result<Stage> parse_fill(const Json& v) {
  if (!v.is_object()) return fail(invalid("$fill must be an object"));
  stage::Fill fill;
  // A partitionBy of null is treated as if it were absent.
  if (const Json* p = v.get("partitionBy"); p != nullptr && !p->is_null()) {
    fill.partition_by = HALDEN_TRY(parse_expression(*p));
  }
  if (const Json* s = v.get("sortBy")) fill.sort_by = HALDEN_TRY(parse_sort(*s));
  const Json* output = v.get("output");
  if (output == nullptr || !output->is_object() || output->size() == 0) {
    return fail(invalid("$fill requires a non-empty 'output' object"));
  }
  bool any_ordered = false, any_linear = false;
  for (const JsonMember& m : output->as_object()) {
    const std::string prefix = "$fill output '" + m.key + "'";
    if (!m.value.is_object()) return fail(invalid(prefix + " must be an object"));
    const Json* method = m.value.get("method");
    const Json* value = m.value.get("value");
    // Having both "method" and "value", or neither, is rejected.
    if ((method == nullptr) == (value == nullptr)) {
      return fail(invalid(prefix + " must have exactly one of 'method' or 'value'"));
    }
    stage::FillMethod fm;
    if (value != nullptr) {
      fm.value = *value;
    } else if (method->is_string() && method->as_string() == "locf") {
      fm.kind = stage::FillMethod::Kind::Locf;
    } else if (method->is_string() && method->as_string() == "linear") {
      fm.kind = stage::FillMethod::Kind::Linear;
    } else {
      return fail(invalid(prefix + ": unknown method " + method_debug_text(*method) +
                          R"( (expected "locf" or "linear"))"));
    }
    // `any_ordered` is set by any entry whose kind is not Value; the loop gives an entry that kind
    // only for "locf" and "linear". `any_linear` is set by linear entries only.
    any_ordered |= fm.kind != stage::FillMethod::Kind::Value;
    any_linear |= fm.kind == stage::FillMethod::Kind::Linear;
    fill.output.emplace_back(m.key, std::move(fm));
  }
  if (any_ordered && fill.sort_by.empty()) {
    return fail(invalid("$fill with method locf/linear requires 'sortBy'"));
  }
  // Linear fill needs exactly one sort key. For example, sortBy {t: 1, s: 1} is rejected here even
  // though it passes the sortBy check above.
  if (any_linear && fill.sort_by.size() != 1) {
    return fail(invalid("$fill method 'linear' requires exactly one sortBy field"));
  }
  return fill;
}

// ---- the keyword table ----

Status parse_stage(std::string_view keyword, const Json& v, std::vector<Stage>& out) {
  // `add` turns a reader's Result into either a push onto `out` or the reader's own error. Stages
  // are tried by exact keyword match.
  auto add = [&](Result<Stage> s) -> Status {
    if (!s) return fail(std::move(s.error()));
    out.push_back(std::move(*s));
    return {};
  };
  // The filter is stored unparsed. It is parsed by exec_match or by the shared phase at run time,
  // so a bad query fails on execution, not here.
  if (keyword == "$match") return add(stage::Match{v});
  if (keyword == "$group") return add(parse_group(v));
  if (keyword == "$sort") {
    SortSpec sort = HALDEN_TRY(parse_sort(v));
    return add(stage::Sort{std::move(sort)});
  }
  if (keyword == "$skip" || keyword == "$limit") {
    // "$skip" and "$limit" share count_value. They differ only in the message they return when it
    // rejects the value.
    const std::optional<std::uint64_t> n = count_value(v);
    if (keyword == "$skip") {
      if (!n) return fail(invalid("$skip must be a non-negative integer"));
      return add(stage::Skip{*n});
    }
    if (!n) return fail(invalid("$limit must be a positive integer"));
    return add(stage::Limit{*n});
  }
  if (keyword == "$project") {
    ProjectionList fields = HALDEN_TRY(parse_project(v));
    return add(stage::Project{std::move(fields)});
  }
  if (keyword == "$count") {
    if (!v.is_string()) return fail(invalid("$count must be a string"));
    return add(stage::Count{std::string(v.as_string())});
  }
  if (keyword == "$unwind") {
    auto [path, preserve] = HALDEN_TRY(parse_unwind(v));
    return add(stage::Unwind{std::move(path), preserve});
  }
  if (keyword == "$addFields") {
    if (!v.is_object()) return fail(invalid("$addFields must be an object"));
    NamedExpressions fields = HALDEN_TRY(parse_named_expressions(v.as_object()));
    return add(stage::AddFields{std::move(fields)});
  }
  if (keyword == "$lookup") return add(parse_lookup(v));
  if (keyword == "$out") {
    if (!v.is_string()) return fail(invalid("$out must be a collection name string"));
    return add(stage::Out{std::string(v.as_string())});
  }
  if (keyword == "$facet") return add(parse_facet(v));
  if (keyword == "$setWindowFields") {
    SetWindowFields windows = HALDEN_TRY(parse_set_window_fields(v));
    return add(std::move(windows));
  }
  if (keyword == "$dateHistogram") return parse_date_histogram(v, out);
  if (keyword == "$densify") return add(parse_densify(v));
  if (keyword == "$fill") return add(parse_fill(v));
  if (keyword == "$ohlcv") return add(parse_ohlcv(v));
  return fail(invalid("unknown stage: " + std::string(keyword)));
}

}  // namespace

// The leading '$' is stripped, so "$tags" becomes ("tags", false). A plain string without '$' gets
// the generic "string or object" message, while an object whose path lacks '$' gets its own
// message.
Result<std::pair<std::string, bool>> parse_unwind(const Json& value) {
  if (value.is_string()) {
    const std::string_view text = value.as_string();
    if (!text.starts_with('$')) return fail(invalid("$unwind must be a string or object"));
    return std::pair<std::string, bool>(std::string(text.substr(1)), false);
  }
  if (!value.is_object()) return fail(invalid("$unwind must be a string or object"));
  const Json* path = text_member(value, "path");
  if (path == nullptr) return fail(invalid("$unwind requires 'path' string"));
  if (!path->as_string().starts_with('$')) return fail(invalid("$unwind path must start with $"));
  // An absent "preserveNullAndEmptyArrays" means documents with a missing, null or empty-array
  // path are dropped by exec_unwind.
  const bool preserve = value.get_bool("preserveNullAndEmptyArrays").value_or(false);
  return std::pair<std::string, bool>(std::string(path->as_string().substr(1)), preserve);
}

// A pipeline is a JSON array of single-key objects. The first bad element or failing stage aborts
// the whole parse, and stages are appended in order.
Result<Pipeline> Pipeline::parse(const Json& value) {
  if (!value.is_array()) return fail(invalid("pipeline must be an array"));
  Pipeline pipeline;
  // The reservation is one slot per element. "$dateHistogram" may append two stages, which only
  // causes a regrowth.
  pipeline.stages.reserve(value.size());
  for (const Json& element : value.as_array()) {
    if (!element.is_object()) return fail(invalid("each pipeline stage must be an object"));
    if (element.size() != 1) return fail(invalid("each pipeline stage must have exactly one key"));
    const JsonMember& m = element.as_object().member(0);
    HALDEN_CHECK(parse_stage(m.key, m.value, pipeline.stages));
  }
  return pipeline;
}

}  // namespace halden::pipeline
