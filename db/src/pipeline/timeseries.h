// The time-series stages: the bucket fill of "$dateHistogram"
// (`exec_date_bucket_fill`), price candles "$ohlcv" (`exec_ohlcv`),
// densification "$densify" (`exec_densify`) and gap filling "$fill"
// (`exec_fill`). Each takes the documents that reach it by value and returns
// the new list; none fails at run time: what cannot be read is passed through
// or dropped as each stage says below. Options come compiled from the parser
// (pipeline.h), which has checked them.
//
// ---- Bucket fill (made by "$dateHistogram" with min_doc_count 0) ----
// Documents whose id field is an RFC 3339 text are placed by their instant
// (a later one of the same instant replaces the earlier); the buckets from the
// smallest to the largest instant are walked with `next_bucket_ms`, each
// emitting its document or a new {id: label, count: 0}; at most 1,000,000
// buckets are visited. Then the documents the walk did not reach (no defined
// order), then those without a date id in input order.
//
// ---- Candles ----
// Observations (time through `value_to_epoch_millis`, a JSON-number price,
// volume as a number or 0, symbol key = the symbol's text, or its compact JSON
// for other values, "null" when missing) are sorted stably by instant and
// folded into one candle per (symbol, bucket). Output: symbols in byte order
// of their key, buckets ascending; with fill "previous" the gaps between a
// symbol's first and last bucket carry the last close (volume 0, count 0),
// at most 1,000,000 buckets per symbol. Prices and volumes are floats.
//
// ---- Densify ----
// Positions are the field as a number (or, with a unit, an instant from a
// number or a date text); partitions are keyed by the compact JSON of each
// partition path's value, each followed by 0x1F (1 and 1.0 differ; missing and
// null agree). Each partition walks lo, lo + step x unit, ... (at most
// 1,000,000 candidates) and generates {field: value, partition fields...}
// for candidates no document holds exactly; existing documents come before
// generated ones at equal positions; documents without a position go last.
// A generated number is an integer when integral and below 9e15 in
// magnitude; with a unit it is a "%Y-%m-%dT%H:%M:%SZ" text (".mmm" before the
// Z when not whole seconds), or the float when outside the calendar.
//
// ---- Fill ----
// Partitions by the `IndexValue` of the partition expression, compared by
// identity (`IndexValueIdentical`): the integer 1 and the float 1.0 are two
// partitions, as their group hashes are two. Each partition is sorted by
// sortBy ("$sort"'s order) and every output field is filled in turn: a
// constant into missing or null fields; "locf" carries the last non-null
// value; "linear" interpolates numbers between consecutive known points of a
// numeric or date axis, writing floats (null when not finite).
#pragma once

#include <vector>

#include "base/json.h"
#include "pipeline/pipeline.h"

namespace halden::pipeline {

// The most buckets or candidates one walk visits.
inline constexpr std::uint64_t kMaxTimeSeriesWalk = 1'000'000;

std::vector<Json> exec_date_bucket_fill(std::vector<Json> docs, const stage::DateBucketFill& fill);
std::vector<Json> exec_ohlcv(std::vector<Json> docs, const stage::Ohlcv& ohlcv);
std::vector<Json> exec_densify(std::vector<Json> docs, const stage::Densify& densify);
std::vector<Json> exec_fill(std::vector<Json> docs, const stage::Fill& fill);

// The instant of an RFC 3339 date-time text (any offset; the fraction
// truncated to milliseconds), or nothing for any other text.
std::optional<std::int64_t> rfc3339_millis(std::string_view text);

}  // namespace halden::pipeline
