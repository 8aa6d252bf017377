// The text index a collection keeps over a chosen list of document fields.
//
// In memory only: it is never written to a file and is not rebuilt when the
// collection opens. The collection creates it (filling it with every existing
// document) and keeps it up to date on insert, update, delete and the
// transactional apply; only its field list is read back (for the index list).
//
// Terms come from `fts::tokenize` over the texts of the fields, joined with
// one space: a field path is split at "." and followed through objects only
// (a decimal segment names a member, never an array element); a string gives
// itself, an array gives its string elements in order (nested arrays and
// other elements are skipped), anything else gives nothing.
//
// Invariants: a document has postings exactly when it has a length and a term
// list, with one entry in the list of each of its terms and none elsewhere; a
// term whose list becomes empty is removed; a document whose fields give no
// tokens is held nowhere.
//
// Concurrency: none of its own; the collection's text-index lock guards it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"

namespace halden {

class CollectionTextIndex {
 public:
  struct Entry {
    std::uint64_t id;
    std::uint32_t frequency;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  explicit CollectionTextIndex(std::vector<std::string> fields) : fields_(std::move(fields)) {}

  // Replaces whatever the index holds for the document with the terms of its
  // fields. Never fails.
  void index_doc(std::uint64_t id, const Json& doc);
  // Removes the document; an id the index does not hold changes nothing.
  void remove_doc(std::uint64_t id);

  const std::vector<std::string>& fields() const noexcept { return fields_; }
  const std::unordered_map<std::string, std::vector<Entry>>& postings() const noexcept {
    return postings_;
  }
  const std::unordered_map<std::uint64_t, std::uint32_t>& doc_lengths() const noexcept {
    return doc_lengths_;
  }
  const std::unordered_map<std::uint64_t, std::vector<std::string>>& doc_terms() const noexcept {
    return doc_terms_;
  }
  std::uint64_t total_length() const noexcept { return total_length_; }

 private:
  std::vector<std::string> fields_;
  std::unordered_map<std::string, std::vector<Entry>> postings_;
  std::unordered_map<std::uint64_t, std::uint32_t> doc_lengths_;
  std::unordered_map<std::uint64_t, std::vector<std::string>> doc_terms_;
  std::uint64_t total_length_ = 0;
};

}  // namespace halden
