// The collection's text index (see text_index.h).
#include "index/text_index.h"

#include <algorithm>

#include "index/fts.h"
#include "index/index.h"

namespace halden {
// Clearing the document first turns the call into a replace: indexing an id twice would otherwise
// add a second posting entry for each term and count its length twice in total_length_.
void CollectionTextIndex::index_doc(std::uint64_t id, const Json& doc) {
  remove_doc(id);

  std::string text;
  bool first = true;
  // Field texts are joined with one space, so the last word of one field and the first word of the
  // next cannot merge into one token.
  auto add = [&](std::string_view s) {
    if (!first) text.push_back(' ');
    text.append(s);
    first = false;
  };
  for (const std::string& field : fields_) {
    const Json* v = index::resolve_value_field(doc, field);
    if (v == nullptr) continue;
    if (v->is_string()) {
      add(v->as_string());
    } else if (v->is_array()) {
      for (const Json& e : v->as_array()) {
        if (e.is_string()) add(e.as_string());
      }
    }
  }

  const std::vector<std::string> tokens = fts::tokenize(text);
  // Returning here, after remove_doc, leaves a document whose fields give no tokens held nowhere.
  if (tokens.empty()) return;
  const auto count = static_cast<std::uint32_t>(tokens.size());

  // Distinct terms in first-occurrence order, with their frequencies.
  std::unordered_map<std::string_view, std::uint32_t> frequency;
  std::vector<std::string> terms;
  for (const std::string& t : tokens) {
    // The map keys are views into tokens, which lives until the function ends. For example, tokens
    // "a b a" give terms [a, b], frequencies a=2 and b=1, and a length of 3.
    auto [it, inserted] = frequency.try_emplace(t, 0);
    if (inserted) terms.push_back(t);
    ++it->second;
  }
  for (const std::string& term : terms) {
    postings_[term].push_back(Entry{id, frequency.at(term)});
  }
  doc_terms_[id] = std::move(terms);
  doc_lengths_[id] = count;
  total_length_ += count;
}

void CollectionTextIndex::remove_doc(std::uint64_t id) {
  const auto len = doc_lengths_.find(id);
  if (len == doc_lengths_.end()) return;
  // The min stops total_length_ from wrapping below zero if it is ever smaller than the stored
  // length.
  total_length_ -= std::min<std::uint64_t>(total_length_, len->second);
  doc_lengths_.erase(len);

  auto drop_entries = [id](std::vector<Entry>& list) {
    std::erase_if(list, [id](const Entry& e) { return e.id == id; });
  };
  // With a term list, only that document's posting lists are touched; without one, every list is
  // scanned and the emptied ones are erased.
  const auto terms = doc_terms_.find(id);
  if (terms != doc_terms_.end()) {
    for (const std::string& term : terms->second) {
      if (postings_.empty()) break;
      const auto it = postings_.find(term);
      if (it == postings_.end()) continue;
      drop_entries(it->second);
      if (it->second.empty()) postings_.erase(it);
    }
    doc_terms_.erase(terms);
  } else {
    for (auto& [term, list] : postings_) drop_entries(list);
    std::erase_if(postings_, [](const auto& kv) { return kv.second.empty(); });
  }
}

}  // namespace halden
