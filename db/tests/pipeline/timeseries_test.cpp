// The time-series stages where a case table cannot show it: the bucket walk's
// limit of 1,000,000 buckets, and the RFC 3339 reading of bucket ids. Their
// behaviour over documents is in fixtures/timeseries.json.
#include <gtest/gtest.h>

#include "pipeline/timeseries.h"
#include "pipeline_support.h"

namespace halden::pipeline {
namespace {

TEST(DateBucketFill, WalksAtMostOneMillionBucketsThenTheRestThenTheNullGroup) {
  stage::DateBucketFill fill;
  fill.interval = DateInterval::fixed(1);
  fill.count_field = "count";
  std::vector<Json> docs;
  docs.push_back(test::parse_json(R"({"_id": null, "count": 3})"));
  docs.push_back(test::parse_json(R"({"_id": "2024-01-20T00:00:00Z", "count": 2})"));
  docs.push_back(test::parse_json(R"({"_id": "2024-01-01T00:00:00Z", "count": 1})"));
  const std::vector<Json> out = exec_date_bucket_fill(std::move(docs), fill);
  ASSERT_EQ(out.size(), kMaxTimeSeriesWalk + 2);
  EXPECT_EQ(test::text(out[0]), R"({"_id":"2024-01-01T00:00:00Z","count":1})");
  EXPECT_EQ(test::text(out[1]), R"({"_id":"2024-01-01T00:00:01Z","count":0})");
  // 999,999 seconds after the first bucket: 11 days, 13:46:39.
  EXPECT_EQ(test::text(out[kMaxTimeSeriesWalk - 1]), R"({"_id":"2024-01-12T13:46:39Z","count":0})");
  EXPECT_EQ(test::text(out[kMaxTimeSeriesWalk]), R"({"_id":"2024-01-20T00:00:00Z","count":2})");
  EXPECT_EQ(test::text(out[kMaxTimeSeriesWalk + 1]), R"({"_id":null,"count":3})");
}

TEST(DateBucketFill, OnlyRfc3339TextsAreBucketIds) {
  EXPECT_EQ(rfc3339_millis("1970-01-01T00:00:01Z"), 1000);
  EXPECT_EQ(rfc3339_millis("1970-01-01T01:00:00.5+01:00"), 500);
  EXPECT_EQ(rfc3339_millis("1970-01-01T00:00:00.123999z"), 123);
  for (const char* t : {"1970-01-01", "1970-01-01T00:00:00", "1970-01-01 00:00:00",
                        "2024-13-01T00:00:00Z", "1970-01-01T00:00:00+0100", ""}) {
    EXPECT_FALSE(rfc3339_millis(t).has_value()) << t;
  }
}

}  // namespace
}  // namespace halden::pipeline
