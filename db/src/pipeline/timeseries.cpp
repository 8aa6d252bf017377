// The time-series stages (see timeseries.h).
#include "pipeline/timeseries.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <unordered_map>

#include "base/field_path.h"
#include "pipeline/date_interval.h"
#include "pipeline/sort.h"
#include "storage/value.h"

namespace halden::pipeline {

namespace {

bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// A walk over buckets or candidates: true while another may be visited. The
// count is compared before it is raised, so exactly kMaxTimeSeriesWalk pass.
bool walk_on(std::uint64_t& visits) noexcept {
  // The first bucket or position is visited before any call, so kMaxTimeSeriesWalk - 1 true
  // returns allow kMaxTimeSeriesWalk visits in all.
  if (visits >= kMaxTimeSeriesWalk - 1) return false;
  ++visits;
  return true;
}

}  // namespace

// Returns the epoch milliseconds of a timestamp only when it ends in "Z"/"z" or a ±hh:mm offset
// and the date reader accepts it as a date; anything else gives nullopt. A date with seconds and a
// "Z" needs at least 20 characters, so the length check also keeps the index t.size() - 6 inside
// the string.
std::optional<std::int64_t> rfc3339_millis(std::string_view t) {
  // The RFC 3339 form is the date reader's first form; the others it reads
  // (no offset, or a date alone) end in a digit where this one has "Z" or
  // an offset +hh:mm / -hh:mm.
  if (t.size() < 20) return std::nullopt;
  const char last = t.back();
  const bool zulu = last == 'Z' || last == 'z';
  const bool offset = (t[t.size() - 6] == '+' || t[t.size() - 6] == '-') &&
                      t[t.size() - 3] == ':' && is_digit(last);
  if (!zulu && !offset) return std::nullopt;
  const IndexValue v = IndexValue::parse_string(t);
  if (!v.is_date()) return std::nullopt;
  return v.as_date();
}

// ---- bucket fill ----

std::vector<Json> exec_date_bucket_fill(std::vector<Json> docs, const stage::DateBucketFill& fill) {
  // Splits the documents into those whose id field is an RFC 3339 string, keyed by instant, and
  // the others. It then walks the buckets from the earliest instant to the latest, giving a
  // zero-count document to each labelled gap.
  if (docs.empty()) return docs;
  std::unordered_map<std::int64_t, Json> by_instant;
  by_instant.reserve(docs.size());
  std::vector<Json> others;
  std::optional<std::int64_t> lo, hi;
  for (Json& d : docs) {
    const Json* id = d.is_object() ? d.get(fill.id_field) : nullptr;
    std::optional<std::int64_t> at;
    if (id != nullptr && id->is_string()) at = rfc3339_millis(id->as_string());
    if (!at) {
      others.push_back(std::move(d));
      continue;
    }
    // At a repeated instant, insert_or_assign keeps only the later document in the map.
    by_instant.insert_or_assign(*at, std::move(d));
    lo = lo ? std::min(*lo, *at) : *at;
    hi = hi ? std::max(*hi, *at) : *at;
  }
  // No document carries a timestamp id, so there is no span to fill and the others come back in
  // input order.
  if (!lo) return others;

  std::vector<Json> out;
  out.reserve(by_instant.size());
  std::int64_t cur = *lo;
  std::uint64_t visits = 0;
  for (;;) {
    if (auto it = by_instant.find(cur); it != by_instant.end()) {
      out.push_back(std::move(it->second));
      by_instant.erase(it);
    } else if (std::optional<std::string> label = bucket_date_label(cur, fill.interval)) {
      JsonObject made;
      made.reserve(2);
      made.set(fill.id_field, Json(*label));
      made.set(fill.count_field, Json(0LL));
      out.emplace_back(std::move(made));
    }
    const std::optional<std::int64_t> next = next_bucket_ms(cur, fill.interval);
    // A next bucket that does not move forward ends the walk, so the loop cannot spin on one
    // instant; passing the latest instant or the walk limit ends it too.
    if (!next || *next <= cur || *next > *hi || !walk_on(visits)) break;
    cur = *next;
  }
  // Documents beyond the walk's limit: no order is promised; ascending time
  // keeps the output reproducible.
  std::vector<std::pair<std::int64_t, Json>> left;
  left.reserve(by_instant.size());
  for (auto& [at, d] : by_instant) left.emplace_back(at, std::move(d));
  std::sort(left.begin(), left.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& entry : left) out.push_back(std::move(entry.second));
  // Documents without a usable id always come last, in input order.
  for (Json& d : others) out.push_back(std::move(d));
  return out;
}

// ---- candles ----

namespace {

// One bar: open/close are the first and last prices in time order, high/low the extremes, volume
// the sum and count the number of observations.
struct Candle {
  double open, high, low, close, volume;
  std::uint64_t count;
};

// The time, price and volume read from one input document; symbol indexes symbol_keys and
// symbol_values.
struct Observation {
  std::uint32_t symbol;  // position in the symbol list
  std::int64_t at;
  double price, volume;
};

Json candle_document(const stage::Ohlcv& o, const Json* symbol, const std::string& label,
                     const Candle& c) {
  JsonObject doc;
  doc.reserve(8);
  // A null symbol pointer writes a JSON null; the symbol field appears only when the stage groups
  // by symbol.
  if (o.symbol) doc.set("symbol", symbol != nullptr ? *symbol : Json());
  doc.set("time", Json(label));
  doc.set("open", Json::from_f64(c.open));
  doc.set("high", Json::from_f64(c.high));
  doc.set("low", Json::from_f64(c.low));
  doc.set("close", Json::from_f64(c.close));
  if (o.volume) doc.set("volume", Json::from_f64(c.volume));
  doc.set("count", Json(static_cast<unsigned long long>(c.count)));
  return Json(std::move(doc));
}

}  // namespace

// Reads observations from the documents, sorts them by time, folds them into per-symbol candles
// keyed by bucket start, and emits symbols in key order with their candles in ascending time.
std::vector<Json> exec_ohlcv(std::vector<Json> docs, const stage::Ohlcv& o) {
  // Symbol keys are interned: one text and the first JSON value per symbol.
  std::unordered_map<std::string, std::uint32_t> symbol_ids;
  std::vector<std::string> symbol_keys;
  std::vector<Json> symbol_values;
  std::vector<Observation> obs;
  obs.reserve(docs.size());
  for (const Json& d : docs) {
    const Json* t = resolve_field_ref(d, o.time);
    if (t == nullptr) continue;
    const std::optional<std::int64_t> at = value_to_epoch_millis(*t);
    if (!at) continue;
    const Json* p = resolve_field_ref(d, o.price);
    // A document is skipped when its time is missing or not convertible to milliseconds, or when
    // its price is not a number; a non-numeric volume counts as 0.
    if (p == nullptr || !p->is_number()) continue;
    double volume = 0;
    if (o.volume) {
      const Json* v = resolve_field_ref(d, *o.volume);
      if (v != nullptr && v->is_number()) volume = v->as_f64();
    }
    std::uint32_t sym = 0;
    if (o.symbol) {
      const Json* s = resolve_field_ref(d, *o.symbol);
      static const Json kNull;
      const Json& sv = s != nullptr ? *s : kNull;
      // A string symbol is keyed by its text, and any other value (null when missing) by its JSON
      // text.
      std::string key = sv.is_string() ? std::string(sv.as_string()) : json::write(sv);
      auto [it, fresh] = symbol_ids.try_emplace(std::move(key),
                                                static_cast<std::uint32_t>(symbol_keys.size()));
      if (fresh) {
        symbol_keys.push_back(it->first);
        symbol_values.push_back(sv);
      }
      sym = it->second;
    } else if (symbol_keys.empty()) {
      symbol_keys.emplace_back();
      symbol_values.emplace_back();
    }
    obs.push_back({sym, *at, p->as_f64(), volume});
  }
  docs.clear();
  // stable_sort keeps input order among equal times, so open and close at a tied instant follow
  // the documents' order.
  std::stable_sort(obs.begin(), obs.end(),
                   [](const Observation& a, const Observation& b) { return a.at < b.at; });

  std::vector<std::map<std::int64_t, Candle>> candles(symbol_keys.size());
  for (const Observation& ob : obs) {
    const std::optional<std::int64_t> start = bucket_start_ms(ob.at, o.interval);
    if (!start) continue;
    auto [it, fresh] = candles[ob.symbol].try_emplace(
        *start, Candle{ob.price, ob.price, ob.price, ob.price, ob.volume, 1});
    if (fresh) continue;
    Candle& c = it->second;
    c.high = std::max(c.high, ob.price);
    c.low = std::min(c.low, ob.price);
    c.close = ob.price;
    c.volume += ob.volume;
    ++c.count;
  }

  std::vector<std::uint32_t> order(symbol_keys.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // Symbols are emitted in byte order of their key text, not first-seen order.
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return symbol_keys[a] < symbol_keys[b]; });

  std::vector<Json> out;
  const auto emit = [&](std::uint32_t sym, std::int64_t start, const Candle& c) {
    if (std::optional<std::string> label = bucket_date_label(start, o.interval)) {
      out.push_back(candle_document(o, &symbol_values[sym], *label, c));
    }
  };
  for (const std::uint32_t sym : order) {
    const std::map<std::int64_t, Candle>& series = candles[sym];
    if (series.empty()) continue;
    // With fill on and at least two buckets, the buckets between the first and last are walked; a
    // missing bucket gets a flat candle at the previous close, with zero volume and count.
    if (!o.fill || series.size() < 2) {
      for (const auto& [start, c] : series) emit(sym, start, c);
      continue;
    }
    const std::int64_t last = series.rbegin()->first;
    std::int64_t cur = series.begin()->first;
    double close = series.begin()->second.close;
    std::uint64_t visits = 0;
    for (;;) {
      if (auto it = series.find(cur); it != series.end()) {
        emit(sym, cur, it->second);
        close = it->second.close;
      } else {
        emit(sym, cur, Candle{close, close, close, close, 0, 0});
      }
      const std::optional<std::int64_t> next = next_bucket_ms(cur, o.interval);
      if (!next || *next <= cur || *next > last || !walk_on(visits)) break;
      cur = *next;
    }
  }
  return out;
}

// ---- densify ----

namespace {

// The value written for a generated position.
Json densify_value(double cur, bool with_unit) {
  // Without a unit, an integral value below 9e15 is written as an integer, a range where doubles
  // are exact; other values are written as floats.
  if (!with_unit) {
    if (std::trunc(cur) == cur && std::fabs(cur) < 9e15) {
      return Json(static_cast<long long>(cur));
    }
    return Json::from_f64(cur);
  }
  const double t = std::trunc(cur);
  if (!(t >= static_cast<double>(IndexValue::kMinPrintableDateMs) &&
        t <= static_cast<double>(IndexValue::kMaxPrintableDateMs))) {
    return Json::from_f64(cur);
  }
  const auto ms = static_cast<std::int64_t>(t);
  std::optional<std::string> label = bucket_date_label(ms, DateInterval::fixed(1));
  if (!label) return Json::from_f64(cur);
  // Floor modulo 1000 keeps the fraction in 0..999 for negative instants too: ms = -1 gives (-1 -
  // 999) / 1000 = -1, so frac = -1 + 1000 = 999.
  const std::int64_t frac = ms - (ms >= 0 ? ms / 1000 : (ms - 999) / 1000) * 1000;
  if (frac != 0) {
    char buf[5] = {'.', static_cast<char>('0' + frac / 100), static_cast<char>('0' + frac / 10 % 10),
                   static_cast<char>('0' + frac % 10), 0};
    // The fraction, e.g. ".500" for ms = 1500, goes in before the label's last character.
    label->insert(label->size() - 1, buf, 4);
  }
  return Json(*label);
}

struct Partition {
  // The paths are views into the stage's partition_by_fields strings, and the values are taken
  // from the partition's first document.
  std::vector<std::pair<std::string_view, Json>> fields;  // (path, value)
  std::vector<std::pair<double, Json>> entries;           // (position, document)
};

}  // namespace

std::vector<Json> exec_densify(std::vector<Json> docs, const stage::Densify& d) {
  const bool with_unit = d.unit_ms.has_value();
  std::unordered_map<std::string, std::size_t> keys;
  std::vector<Partition> parts;
  std::vector<Json> unplaced;
  double min_x = 0, max_x = 0;
  bool any = false;
  for (Json& doc : docs) {
    const Json* v = resolve_field_ref(doc, d.field);
    std::optional<double> x;
    // Without a unit only numbers place a document; with a unit, numbers and strings convertible
    // to epoch milliseconds do. Null, missing or other values go to unplaced.
    if (v != nullptr && !v->is_null()) {
      if (!with_unit) {
        if (v->is_number()) x = v->as_f64();
      } else if (v->is_number() || v->is_string()) {
        if (const std::optional<std::int64_t> ms = value_to_epoch_millis(*v)) {
          x = static_cast<double>(*ms);
        }
      }
    }
    if (!x) {
      unplaced.push_back(std::move(doc));
      continue;
    }
    std::string key;
    // The key joins each partition field's JSON text with a 0x1F separator; a missing field writes
    // "null", so missing and null values share a partition.
    for (const std::string& path : d.partition_by_fields) {
      const Json* pv = resolve_field_ref(doc, path);
      if (pv != nullptr) {
        json::write_to(*pv, key);
      } else {
        key += "null";
      }
      key += '\x1F';
    }
    auto [it, fresh] = keys.try_emplace(std::move(key), parts.size());
    if (fresh) {
      Partition& p = parts.emplace_back();
      for (const std::string& path : d.partition_by_fields) {
        p.fields.emplace_back(path, resolve_field(doc, path));
      }
    }
    // The minimum and maximum are taken over every partition and serve the Full bounds.
    min_x = any ? std::min(min_x, *x) : *x;
    max_x = any ? std::max(max_x, *x) : *x;
    any = true;
    parts[it->second].entries.emplace_back(*x, std::move(doc));
  }

  const double increment = d.step * (with_unit ? *d.unit_ms : 1.0);
  std::vector<Json> out;
  out.reserve(docs.size());
  for (Partition& p : parts) {
    std::stable_sort(p.entries.begin(), p.entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    double lo = 0, hi = 0;
    bool include_hi = true;
    switch (d.bounds) {
      case stage::Densify::Bounds::Full:
        lo = min_x;
        hi = max_x;
        break;
      case stage::Densify::Bounds::Partition:
        lo = p.entries.front().first;
        hi = p.entries.back().first;
        break;
      case stage::Densify::Bounds::Range:
        lo = d.lo;
        hi = d.hi;
        // Range bounds exclude hi, while Full and Partition bounds include it.
        include_hi = false;
        break;
    }
    std::vector<std::pair<double, Json>> made;
    double cur = lo;
    std::uint64_t visits = 0;
    // Positions step from lo by the increment; a position is generated only where no existing
    // entry equals it exactly. For example, with lo = 0, step 2 and entries at 0, 3 and 4, only 2
    // is made, and the merge gives 0, 2, 3, 4.
    while (include_hi ? cur <= hi : cur < hi) {
      // lower_bound relies on the entries having been sorted by position above.
      const auto found = std::lower_bound(p.entries.begin(), p.entries.end(), cur,
                                          [](const auto& e, double x) { return e.first < x; });
      if (found == p.entries.end() || found->first != cur) {
        Json doc = Json::object();
        (void)set_field(doc, d.field, densify_value(cur, with_unit));
        for (const auto& [path, value] : p.fields) (void)set_field(doc, path, value);
        made.emplace_back(cur, std::move(doc));
      }
      // walk_on caps the positions tried per partition whatever the increment is.
      if (!walk_on(visits)) break;
      cur += increment;
    }
    // Merge: existing documents first at equal positions; both lists are in
    // ascending order (the walk never goes back).
    std::size_t i = 0, j = 0;
    while (i < p.entries.size() || j < made.size()) {
      if (j == made.size() || (i < p.entries.size() && p.entries[i].first <= made[j].first)) {
        out.push_back(std::move(p.entries[i++].second));
      } else {
        out.push_back(std::move(made[j++].second));
      }
    }
  }
  // Unplaced documents come after every partition, in input order.
  for (Json& doc : unplaced) out.push_back(std::move(doc));
  return out;
}

// ---- fill ----

namespace {

// A path counts as lacking when it resolves to nothing or to null.
bool lacks(const Json& doc, std::string_view path) {
  const Json* v = resolve_field_ref(doc, path);
  return v == nullptr || v->is_null();
}

// Carries the last non-null value forward into later lacking documents; documents before the first
// value stay as they are.
void fill_locf(std::vector<Json>& docs, std::string_view path) {
  std::optional<Json> last;
  for (Json& doc : docs) {
    if (!lacks(doc, path)) {
      last = *resolve_field_ref(doc, path);
    } else if (last) {
      (void)set_field(doc, path, *last);
    }
  }
}

// Interpolates between consecutive documents that have both a numeric value and an axis position
// (a number or a date as epoch milliseconds). Documents before the first or after the last such
// point are left unfilled.
void fill_linear(std::vector<Json>& docs, std::string_view path, std::string_view axis) {
  const std::size_t n = docs.size();
  std::vector<std::optional<double>> y(n), x(n);
  std::vector<std::size_t> known;
  for (std::size_t i = 0; i < n; ++i) {
    if (const Json* v = resolve_field_ref(docs[i], path); v != nullptr && v->is_number()) {
      y[i] = v->as_f64();
    }
    if (const Json* a = resolve_field_ref(docs[i], axis); a != nullptr) {
      if (a->is_number()) {
        x[i] = a->as_f64();
      } else if (const std::optional<std::int64_t> ms = value_to_epoch_millis(*a)) {
        x[i] = static_cast<double>(*ms);
      }
    }
    if (y[i] && x[i]) known.push_back(i);
  }
  for (std::size_t k = 1; k < known.size(); ++k) {
    const std::size_t i0 = known[k - 1], i1 = known[k];
    const double x0 = *x[i0], y0 = *y[i0], x1 = *x[i1], y1 = *y[i1];
    // Equal axis positions would divide by zero, and adjacent known points leave nothing between
    // them.
    if (x1 == x0 || i1 == i0 + 1) continue;
    for (std::size_t i = i0 + 1; i < i1; ++i) {
      // A present non-numeric value is kept, and a document with no axis position is skipped.
      if (y[i] || !x[i] || !lacks(docs[i], path)) continue;
      // For example, points (0, 10) and (10, 20) give 10 + 10 * 5 / 10 = 15 at x = 5; a non-finite
      // result is written as null.
      const double v = y0 + ((y1 - y0) * (*x[i] - x0)) / (x1 - x0);
      (void)set_field(docs[i], path, std::isfinite(v) ? Json::from_f64(v) : Json());
    }
  }
}

}  // namespace

std::vector<Json> exec_fill(std::vector<Json> docs, const stage::Fill& f) {
  IndexValueMap<std::size_t> keys;
  std::vector<std::vector<Json>> parts;
  for (Json& doc : docs) {
    IndexValue key;
    // Without partition_by every key is the default IndexValue, so all documents form one
    // partition; partitions keep their first-seen order.
    if (f.partition_by) key = IndexValue::from_json(f.partition_by->eval(doc));
    auto [it, fresh] = keys.try_emplace(std::move(key), parts.size());
    if (fresh) parts.emplace_back();
    parts[it->second].push_back(std::move(doc));
  }
  std::vector<Json> out;
  out.reserve(docs.size());
  for (std::vector<Json>& part : parts) {
    if (!f.sort_by.empty()) part = exec_sort(std::move(part), f.sort_by);
    // Outputs apply in order, so a later output sees the values that earlier ones filled in.
    for (const auto& [path, method] : f.output) {
      switch (method.kind) {
        case stage::FillMethod::Kind::Value:
          for (Json& doc : part) {
            if (lacks(doc, path)) (void)set_field(doc, path, method.value);
          }
          break;
        case stage::FillMethod::Kind::Locf:
          fill_locf(part, path);
          break;
        case stage::FillMethod::Kind::Linear:
          // Linear fill uses the first sort field as its axis, so it reads sort_by.front() and
          // needs sort_by to be non-empty.
          fill_linear(part, path, f.sort_by.front().field);
          break;
      }
    }
    for (Json& doc : part) out.push_back(std::move(doc));
  }
  return out;
}

}  // namespace halden::pipeline
