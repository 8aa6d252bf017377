// The collection's text index: which values its fields contribute, and the
// invariants between postings, lengths and term lists across re-indexing and
// removal.
#include "index/text_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "test_support.h"

namespace halden {
namespace {

using test::parse_json;

// The invariants of the index, checked from the outside.
void expect_consistent(const CollectionTextIndex& ix) {
  // The total length must equal the sum of the per-document lengths, and every document with a
  // length must also have a term list.
  std::uint64_t total = 0;
  for (const auto& [id, len] : ix.doc_lengths()) total += len;
  EXPECT_EQ(ix.total_length(), total);
  EXPECT_EQ(ix.doc_lengths().size(), ix.doc_terms().size());
  std::size_t entries = 0;
  for (const auto& [term, list] : ix.postings()) {
    EXPECT_FALSE(list.empty()) << term;
    entries += list.size();
    // Within one term's list each document appears at most once, and the term must also be in that
    // document's term list.
    std::set<std::uint64_t> ids;
    for (const auto& e : list) {
      EXPECT_TRUE(ids.insert(e.id).second) << "two entries of " << e.id << " under " << term;
      const auto terms = ix.doc_terms().find(e.id);
      ASSERT_NE(terms, ix.doc_terms().end());
      EXPECT_NE(std::find(terms->second.begin(), terms->second.end(), term), terms->second.end());
    }
  }
  // Equal totals mean the term lists hold no more entries than the postings, which, together with
  // the membership check above, ties the two together.
  std::size_t listed = 0;
  for (const auto& [id, terms] : ix.doc_terms()) listed += terms.size();
  EXPECT_EQ(entries, listed);
}

// Returns 0 both when the term has no posting list and when the document is absent from it, found
// by a linear scan of the list.
std::uint32_t frequency_of(const CollectionTextIndex& ix, const std::string& term,
                           std::uint64_t id) {
  const auto it = ix.postings().find(term);
  if (it == ix.postings().end()) return 0;
  for (const auto& e : it->second) {
    if (e.id == id) return e.frequency;
  }
  return 0;
}

TEST(CollectionTextIndex, FieldsAndNestedPaths) {
  // "body.text" reaches the text member inside the body object.
  CollectionTextIndex ix({"title", "body.text"});
  ix.index_doc(1, parse_json(R"({"title":"Big Red Dog","body":{"text":"Dogs bark"}})"));
  // Lengths count tokens across all indexed fields: three from the title and two from the body
  // give 5.
  EXPECT_EQ(ix.doc_lengths().at(1), 5u);
  EXPECT_EQ(ix.total_length(), 5u);
  // Terms are lowercased stems, so "Dog" and "Dogs" both count toward "dog".
  EXPECT_EQ(frequency_of(ix, "dog", 1), 2u);
  for (const char* t : {"big", "red", "bark"}) EXPECT_EQ(frequency_of(ix, t, 1), 1u) << t;
  // Four distinct terms: big, red, dog and bark.
  EXPECT_EQ(ix.postings().size(), 4u);
  expect_consistent(ix);
}

TEST(CollectionTextIndex, WhatAValueContributes) {
  struct Case {
    const char* doc;
    std::uint32_t length;  // 0: not indexed
  };
  const Case cases[] = {
      {R"({"f":["alpha", 5, "beta"]})", 2},   // strings of an array
      {R"({"f":[["alpha"], ["beta"]]})", 0},  // nested arrays are not entered
      {R"({"f":{"g":"alpha"}})", 0},          // an object gives nothing
      {R"({"f":42})", 0},
      {R"({"f":null})", 0},
      {R"({"f":true})", 0},
      {R"({})", 0},
      {R"({"f":"the and of"})", 0},         // only stop words
      {R"({"tags":["alpha","beta"]})", 0},  // "tags.0" never enters arrays
      {R"({"tags":{"0":"alpha"}})", 1},     // a decimal segment names a member
  };
  for (const auto& c : cases) {
    // A fresh index per case, so each case starts with no postings.
    CollectionTextIndex ix({"f", "tags.0"});
    ix.index_doc(7, parse_json(c.doc));
    if (c.length == 0) {
      EXPECT_TRUE(ix.doc_lengths().empty()) << c.doc;
      EXPECT_TRUE(ix.postings().empty()) << c.doc;
      EXPECT_TRUE(ix.doc_terms().empty()) << c.doc;
    } else {
      ASSERT_EQ(ix.doc_lengths().count(7), 1u) << c.doc;
      EXPECT_EQ(ix.doc_lengths().at(7), c.length) << c.doc;
    }
    // Removal must leave the index empty, even for documents that contributed nothing.
    ix.remove_doc(7);
    EXPECT_TRUE(ix.postings().empty());
    EXPECT_EQ(ix.total_length(), 0u);
  }
}

TEST(CollectionTextIndex, ReindexKeepsExactlyTheNewTerms) {
  CollectionTextIndex ix({"t"});
  ix.index_doc(1, parse_json(R"({"t":"apple banana"})"));
  ix.index_doc(2, parse_json(R"({"t":"banana cherry"})"));
  // Indexing id 1 again replaces its old terms rather than adding to them, so apple's stem "appl"
  // disappears.
  ix.index_doc(1, parse_json(R"({"t":"cherry date date"})"));
  EXPECT_EQ(ix.postings().count("appl"), 0u);  // only the old version had it
  EXPECT_EQ(frequency_of(ix, "banana", 2), 1u);
  EXPECT_EQ(frequency_of(ix, "banana", 1), 0u);
  EXPECT_EQ(frequency_of(ix, "date", 1), 2u);
  // "cherry" is stored under its stem "cherri", held by both documents.
  EXPECT_EQ(ix.postings().at("cherri").size(), 2u);
  // Doc 2 keeps its two tokens and doc 1's new text has three, giving 5.
  EXPECT_EQ(ix.total_length(), 5u);
  expect_consistent(ix);

  ix.remove_doc(2);
  // Removing doc 2 takes its two tokens, leaving doc 1's three. Banana goes with it, since doc 1
  // no longer holds that term.
  EXPECT_EQ(ix.total_length(), 3u);
  EXPECT_EQ(ix.postings().count("banana"), 0u);
  ix.remove_doc(99);  // not held: nothing changes
  EXPECT_EQ(ix.total_length(), 3u);
  expect_consistent(ix);

  // A re-index whose new text has no terms leaves the document out.
  ix.index_doc(1, parse_json(R"({"t":"a an the"})"));
  EXPECT_TRUE(ix.postings().empty());
  EXPECT_TRUE(ix.doc_lengths().empty());
  EXPECT_EQ(ix.total_length(), 0u);
}

// Random writes against a model of what each document holds.
TEST(CollectionTextIndex, RandomWritesKeepInvariants) {
  // The model expects each of these words to count as exactly one token, so a text of n words
  // gives a length of n.
  const char* words[] = {"red", "green", "blue", "dog", "cat", "bird", "tree", "house"};
  std::mt19937_64 rng(42);
  CollectionTextIndex ix({"a", "b.c"});
  // The expected length of each document that should still be held.
  std::map<std::uint64_t, std::uint32_t> model;
  for (int i = 0; i < 2000; ++i) {
    // Only 40 ids, so writes often hit an id already indexed and exercise re-indexing.
    const std::uint64_t id = rng() % 40;
    if (rng() % 4 == 0) {
      ix.remove_doc(id);
      model.erase(id);
      continue;
    }
    // n can be 0, an empty text, after which the document must be left out just as after a
    // removal.
    const int n = static_cast<int>(rng() % 4);
    std::string text;
    for (int k = 0; k < n; ++k) text += std::string(k ? " " : "") + words[rng() % 8];
    Json doc = Json::object();
    if (rng() % 2) {
      doc.set("a", Json(text));
    } else {
      Json inner = Json::object();
      // The number in the array is skipped, so the "b.c" form gives the same length n as the "a"
      // form.
      inner.set("c", Json(JsonArray{Json(text), Json(1)}));
      doc.set("b", std::move(inner));
    }
    ix.index_doc(id, doc);
    if (n == 0) {
      model.erase(id);
    } else {
      model[id] = static_cast<std::uint32_t>(n);
    }
  }
  ASSERT_EQ(ix.doc_lengths().size(), model.size());
  for (const auto& [id, len] : model) EXPECT_EQ(ix.doc_lengths().at(id), len);
  expect_consistent(ix);
}

}  // namespace
}  // namespace halden
