// The full-text index of blob objects (see fts_index.h).
#include "index/fts_index.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text_scan.h"
#include "index/fts.h"
#include "index/fts_log.h"

namespace halden {
namespace {

constexpr std::string_view kDirName = "_fts";
constexpr std::string_view kFileName = "index.json";
constexpr std::string_view kLogName = "index.log";
constexpr const char* kWritingFolder = "cannot write the full-text index folder";
// A save writes the index whole once the log has at least this many bytes
// and a quarter of the size of "index.json".
constexpr std::uint64_t kCompactBytes = 64ull << 20;

std::string make_doc_id(std::string_view bucket, std::string_view key) {
  std::string id;
  id.reserve(bucket.size() + 1 + key.size());
  id.append(bucket).push_back('\t');
  id.append(key);
  return id;
}

// The first 8 bytes of a text as a big-endian number (zero-padded): numbers
// of two texts compare as the texts' first 8 bytes do.
std::uint64_t text_prefix(std::string_view s) {
  std::uint64_t v = 0;
  const std::size_t n = std::min<std::size_t>(s.size(), 8);
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{static_cast<unsigned char>(s[i])} << (56 - 8 * i);
  return v;
}

// ---- reading the file ----

Error corrupt(std::string message) {
  return Error::Json(std::move(message));
}

Result<std::uint64_t> read_u64(const Json& v, std::string_view field) {
  const auto n = v.is_number() ? v.as_u64() : std::nullopt;
  if (!n) {
    return fail(corrupt("invalid value for field `" + std::string(field) +
                        "`: expected an unsigned integer"));
  }
  return *n;
}

Result<std::uint32_t> read_u32(const Json& v, std::string_view field) {
  const std::uint64_t n = HALDEN_TRY(read_u64(v, field));
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    return fail(corrupt("invalid value for field `" + std::string(field) +
                        "`: " + std::to_string(n) + " does not fit u32"));
  }
  return static_cast<std::uint32_t>(n);
}

Result<const Json*> required(const Json& obj, std::string_view field) {
  const Json* v = obj.get(field);
  if (v == nullptr) return fail(corrupt("missing field `" + std::string(field) + "`"));
  return v;
}

Result<const Json*> required_kind(const Json& obj, std::string_view field, Json::Kind kind,
                                  std::string_view expected) {
  const Json* v = HALDEN_TRY(required(obj, field));
  if (v->kind() != kind) {
    return fail(corrupt("invalid type for field `" + std::string(field) + "`: expected " +
                        std::string(expected)));
  }
  return v;
}

// ---- the ranking settings ----

// A decimal floating-point text: optional sign, then "inf", "infinity" or
// "nan" in any case, or digits with an optional fraction and exponent (at
// least one digit before the exponent). Nothing for any other text. Values
// beyond the double range are infinite, values below it zero.
std::optional<double> parse_decimal_float(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const double sign = negative ? -1.0 : 1.0;
  if (lower == "inf" || lower == "infinity") return sign * std::numeric_limits<double>::infinity();
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();

  // Grammar check, noting where the first significant digit sits.
  std::size_t i = 0;
  std::int64_t int_digits = 0;     // integer digits from the first non-zero one
  std::int64_t leading_zeros = 0;  // fraction zeros before the first non-zero digit
  bool seen_nonzero = false, any_digit = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    any_digit = true;
    if (s[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++int_digits;
    ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      any_digit = true;
      if (!seen_nonzero) {
        if (s[i] == '0') {
          ++leading_zeros;
        } else {
          seen_nonzero = true;
        }
      }
      ++i;
    }
  }
  if (!any_digit) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    if (i >= s.size()) return std::nullopt;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      exponent = std::min<std::int64_t>(exponent * 10 + (s[i] - '0'), 1'000'000'000);
      ++i;
    }
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  double v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // The decimal exponent of the leading digit decides: overflow or underflow.
    const std::int64_t magnitude = (int_digits > 0 ? int_digits : -leading_zeros) + exponent;
    v = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return sign * v;
}

std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  const std::string_view text(v);
  if (!text_scan::valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

// ---- settings ----

double fts::parse_bm25_k1(std::optional<std::string_view> value) {
  const auto v = value ? parse_decimal_float(*value) : std::nullopt;
  return v && std::isfinite(*v) && *v > 0 ? *v : 1.2;
}

double fts::parse_bm25_b(std::optional<std::string_view> value) {
  const auto v = value ? parse_decimal_float(*value) : std::nullopt;
  return v && *v >= 0 && *v <= 1 ? *v : 0.75;
}

double fts::bm25_k1() {
  static const double k1 = parse_bm25_k1(env_text("HALDEN_FTS_K1"));
  return k1;
}

double fts::bm25_b() {
  static const double b = parse_bm25_b(env_text("HALDEN_FTS_B"));
  return b;
}

// ---- slots ----

std::optional<std::uint32_t> FtsIndex::find_slot(std::string_view doc_id) const {
  const auto it = slot_of_.find(doc_id);
  if (it == slot_of_.end()) return std::nullopt;
  return it->second;
}

std::uint32_t FtsIndex::slot_for(std::string_view doc_id) {
  if (auto s = find_slot(doc_id)) return *s;
  std::uint32_t s;
  if (!free_slots_.empty()) {
    s = free_slots_.back();
    free_slots_.pop_back();
  } else {
    s = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  slots_[s].doc_id = std::string(doc_id);
  slot_of_.emplace(slots_[s].doc_id, s);
  return s;
}

void FtsIndex::release_if_unused(std::uint32_t slot) {
  Slot& sl = slots_[slot];
  if (sl.info || sl.postings != 0) return;
  slot_of_.erase(sl.doc_id);
  sl.doc_id.clear();
  sl.doc_id.shrink_to_fit();
  sl.positions = {};
  free_slots_.push_back(slot);
}

void FtsIndex::drop_postings(std::uint32_t term, std::uint32_t slot) {
  auto& list = postings_.entries()[term].value;
  const auto removed =
      std::erase_if(list, [slot](const StoredPosting& p) { return p.slot == slot; });
  Slot& sl = slots_[slot];
  sl.postings -= static_cast<std::uint32_t>(removed);
  if (sl.postings == 0) {
    sl.positions.clear();
    sl.positions.shrink_to_fit();
  }
  if (list.empty()) postings_.erase(term);
}

void FtsIndex::drop_record(std::uint32_t slot) {
  auto& info = slots_[slot].info;
  if (!info) return;
  total_term_count_ -= std::min<std::uint64_t>(total_term_count_, info->total_terms);
  info.reset();
  --doc_count_;
}

// ---- changes ----

void FtsIndex::remove_postings(std::string_view doc_id) {
  if (doc_count_ == 0) return;
  const auto slot = find_slot(doc_id);
  if (!slot || !slots_[*slot].info) return;
  const DocInfo& info = *slots_[*slot].info;
  if (info.terms.empty() && info.total_terms != 0) {
    // A record read from a file without its term list: look everywhere
    // (backwards, as an erase moves the last term into the freed place).
    for (std::size_t t = postings_.size(); t-- > 0;) {
      drop_postings(static_cast<std::uint32_t>(t), *slot);
    }
    return;
  }
  for (const std::string& term : info.terms) {
    if (postings_.empty()) break;
    const std::uint32_t t = postings_.find(term);
    if (t != postings_.kNone) drop_postings(t, *slot);
  }
}

Status FtsIndex::changed() {
  dirty_ = true;
  if (deferred_) return {};
  HALDEN_CHECK(save());
  dirty_ = false;
  return {};
}

void FtsIndex::apply_entry(const std::string& id, std::string_view bucket, std::string_view key,
                           std::uint64_t text_bytes, std::uint32_t total_terms,
                           std::vector<std::string> terms,
                           const std::vector<std::uint32_t>& frequency,
                           const std::vector<std::uint32_t>& positions) {
  remove_postings(id);
  const std::uint32_t slot = slot_for(id);
  std::vector<std::uint32_t>& arena = slots_[slot].positions;
  auto offset = static_cast<std::uint32_t>(arena.size());
  arena.insert(arena.end(), positions.begin(), positions.end());
  // The terms' lists in three passes, so that the memory accesses of
  // different terms overlap instead of waiting one after the other: the
  // table cells are prefetched, then each list is found (or made) and the
  // place of its new posting prefetched, then the postings are added.
  std::vector<std::uint64_t>& hashes = scratch_.hashes;
  std::vector<std::uint32_t>& lists = scratch_.lists;
  hashes.resize(terms.size());
  lists.resize(terms.size());
  for (std::size_t i = 0; i < terms.size(); ++i) {
    hashes[i] = postings_.hash(terms[i]);
    postings_.prefetch(hashes[i]);
  }
  for (std::size_t i = 0; i < terms.size(); ++i) {
    lists[i] = postings_.find_or_insert(terms[i], hashes[i]);
    const auto& list = postings_.entries()[lists[i]].value;
    __builtin_prefetch(list.data() + list.size(), 1);
  }
  for (std::size_t i = 0; i < terms.size(); ++i) {
    postings_.entries()[lists[i]].value.push_back(
        StoredPosting{slot, frequency[i], offset, frequency[i]});
    offset += frequency[i];
  }
  slots_[slot].postings += static_cast<std::uint32_t>(terms.size());
  auto& info = slots_[slot].info;
  if (info) {
    total_term_count_ -= std::min<std::uint64_t>(total_term_count_, info->total_terms);
  } else {
    ++doc_count_;
  }
  total_term_count_ += total_terms;
  info = DocInfo{std::string(bucket), std::string(key), total_terms, text_bytes, std::move(terms)};
}

void FtsIndex::apply_removal(const std::string& id) {
  remove_postings(id);
  if (const auto slot = find_slot(id)) {
    drop_record(*slot);
    release_if_unused(*slot);
  }
}

Status FtsIndex::index_document(std::string_view bucket, std::string_view key,
                                std::string_view text) {
  const std::string id = make_doc_id(bucket, key);
  fts::TermList& tokens = scratch_.tokens;
  fts::tokenize(text, tokens);
  if (tokens.empty()) {
    apply_removal(id);
    fts_log::append_removal(pending_, bucket, key);
    return changed();
  }
  const auto count = static_cast<std::uint32_t>(
      std::min<std::size_t>(tokens.size(), std::numeric_limits<std::uint32_t>::max()));

  // The token positions grouped by term, each term's positions ascending;
  // each group is one distinct term. The sort compares the first 8 bytes of
  // each token as one number before it reads the texts.
  std::vector<SortToken>& sorted = scratch_.sorted;
  sorted.resize(tokens.size());
  for (std::size_t p = 0; p < tokens.size(); ++p) {
    sorted[p] = SortToken{text_prefix(tokens[p]), tokens[p], static_cast<std::uint32_t>(p)};
  }
  std::sort(sorted.begin(), sorted.end(), [](const SortToken& a, const SortToken& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int c = a.text.compare(b.text);
    return c < 0 || (c == 0 && a.position < b.position);
  });
  std::vector<std::uint32_t>& order = scratch_.order;
  std::vector<std::uint32_t>& frequency = scratch_.frequency;
  order.resize(sorted.size());
  frequency.clear();
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i;
    for (; j < sorted.size() && sorted[j].prefix == sorted[i].prefix &&
           sorted[j].text == sorted[i].text;
         ++j) {
      order[j] = sorted[j].position;
    }
    frequency.push_back(static_cast<std::uint32_t>(j - i));
    i = j;
  }
  // The distinct terms, which the object's record keeps (sized exactly).
  std::vector<std::string> terms;
  terms.reserve(frequency.size());
  for (std::size_t i = 0, g = 0; g < frequency.size(); i += frequency[g++]) {
    terms.emplace_back(sorted[i].text);
  }
  fts_log::append_entry(pending_, bucket, key, text.size(), count, terms, frequency, order);
  apply_entry(id, bucket, key, text.size(), count, std::move(terms), frequency, order);
  return changed();
}

Status FtsIndex::remove_document(std::string_view bucket, std::string_view key) {
  apply_removal(make_doc_id(bucket, key));
  fts_log::append_removal(pending_, bucket, key);
  return changed();
}

Status FtsIndex::remove_bucket(std::string_view bucket,
                               const std::function<bool(std::string_view)>& select) {
  std::vector<std::pair<std::string, std::string>> removed;  // doc id, key
  for (const Slot& s : slots_) {
    if (s.info && s.info->bucket == bucket && (!select || select(s.info->key))) {
      removed.emplace_back(s.doc_id, s.info->key);
    }
  }
  for (const auto& [id, key] : removed) {
    apply_removal(id);
    fts_log::append_removal(pending_, bucket, key);
  }
  return changed();
}

Result<std::size_t> FtsIndex::remove_unless(
    const std::function<bool(std::string_view, std::string_view)>& keep) {
  struct Removed {
    std::string id, bucket, key;
  };
  std::vector<Removed> removed;
  for (const Slot& s : slots_) {
    if (s.info && !keep(s.info->bucket, s.info->key)) {
      removed.push_back({s.doc_id, s.info->bucket, s.info->key});
    }
  }
  if (removed.empty()) return 0;
  for (const Removed& r : removed) {
    apply_removal(r.id);
    fts_log::append_removal(pending_, r.bucket, r.key);
  }
  HALDEN_CHECK(changed());
  return removed.size();
}

// ---- search ----

std::vector<SearchResult> FtsIndex::search(std::string_view query,
                                           std::optional<std::string_view> bucket,
                                           std::size_t limit) const {
  if (doc_count_ == 0 || postings_.empty() || limit == 0) return {};
  fts::TermList tokens;
  fts::tokenize(query, tokens);
  if (tokens.empty()) return {};
  const auto n = static_cast<double>(doc_count_);
  const double avgdl = std::max(static_cast<double>(total_term_count_) / n, 1.0);
  const double k1 = fts::bm25_k1();
  const double b = fts::bm25_b();

  std::vector<double> scores(slots_.size(), 0.0);
  std::vector<std::uint8_t> scored(slots_.size(), 0);
  std::vector<std::uint32_t> touched;
  for (std::size_t q = 0; q < tokens.size(); ++q) {
    const std::uint32_t t = postings_.find(tokens[q]);
    if (t == postings_.kNone) continue;
    const auto& list = postings_.entries()[t].value;
    const auto df = static_cast<double>(list.size());
    const double idf = std::log(((n - df) + 0.5) / (df + 0.5) + 1.0);
    for (const StoredPosting& p : list) {
      const auto& info = slots_[p.slot].info;
      if (!info) continue;
      if (bucket && info->bucket != *bucket) continue;
      const auto tf = static_cast<double>(p.frequency);
      const auto dl = static_cast<double>(info->total_terms);
      scores[p.slot] += idf * (((k1 + 1.0) * tf) / (k1 * ((1.0 - b) + (dl / avgdl) * b) + tf));
      if (!scored[p.slot]) {
        scored[p.slot] = 1;
        touched.push_back(p.slot);
      }
    }
  }

  // Best first; a NaN score sorts last.
  const auto key = [&](std::uint32_t s) {
    const double v = scores[s];
    return std::isnan(v) ? -std::numeric_limits<double>::infinity() : v;
  };
  const auto better = [&](std::uint32_t a, std::uint32_t c) { return key(a) > key(c); };
  const std::size_t keep = std::min(limit, touched.size());
  std::partial_sort(touched.begin(), touched.begin() + static_cast<std::ptrdiff_t>(keep),
                    touched.end(), better);
  std::vector<SearchResult> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    const DocInfo& info = *slots_[touched[i]].info;
    out.push_back(SearchResult{info.bucket, info.key, scores[touched[i]]});
  }
  return out;
}

// ---- reading ----

const DocInfo* FtsIndex::doc(std::string_view doc_id) const {
  const auto slot = find_slot(doc_id);
  if (!slot || !slots_[*slot].info) return nullptr;
  return &*slots_[*slot].info;
}

std::vector<Posting> FtsIndex::postings_of(std::string_view term) const {
  std::vector<Posting> out;
  const std::uint32_t t = postings_.find(term);
  if (t == postings_.kNone) return out;
  for (const StoredPosting& p : postings_.entries()[t].value) {
    const auto& arena = slots_[p.slot].positions;
    out.push_back(Posting{slots_[p.slot].doc_id,
                          p.frequency,
                          {arena.begin() + p.offset, arena.begin() + p.offset + p.count}});
  }
  return out;
}

Status FtsIndex::load(std::string_view text) {
  const Json root = HALDEN_TRY(json::parse(text));
  if (!root.is_object()) return fail(corrupt("invalid type: expected an object"));
  const Json* postings =
      HALDEN_TRY(required_kind(root, "postings", Json::Kind::Object, "an object"));
  const Json* docs = HALDEN_TRY(required_kind(root, "docs", Json::Kind::Object, "an object"));
  std::uint64_t total = 0;
  if (const Json* t = root.get("total_term_count"))
    total = HALDEN_TRY(read_u64(*t, "total_term_count"));

  for (const JsonMember& m : docs->as_object()) {
    if (!m.value.is_object()) return fail(corrupt("invalid type: expected a record object"));
    const Json& rec = m.value;
    DocInfo info;
    info.bucket =
        HALDEN_TRY(required_kind(rec, "bucket", Json::Kind::String, "a string"))->as_string();
    info.key = HALDEN_TRY(required_kind(rec, "key", Json::Kind::String, "a string"))->as_string();
    const Json* total_terms = HALDEN_TRY(required(rec, "total_terms"));
    info.total_terms = HALDEN_TRY(read_u32(*total_terms, "total_terms"));
    if (const Json* tb = rec.get("text_bytes"))
      info.text_bytes = HALDEN_TRY(read_u64(*tb, "text_bytes"));
    if (const Json* terms = rec.get("terms")) {
      if (!terms->is_array())
        return fail(corrupt("invalid type for field `terms`: expected an array"));
      for (const Json& t : terms->as_array()) {
        if (!t.is_string()) return fail(corrupt("invalid type in `terms`: expected a string"));
        info.terms.emplace_back(t.as_string());
      }
    }
    const std::uint32_t slot = slot_for(m.key);
    slots_[slot].info = std::move(info);
    ++doc_count_;
  }

  for (const JsonMember& m : postings->as_object()) {
    if (!m.value.is_array()) return fail(corrupt("invalid type: expected a list of postings"));
    std::vector<StoredPosting> list;
    list.reserve(m.value.size());
    for (const Json& p : m.value.as_array()) {
      if (!p.is_object()) return fail(corrupt("invalid type: expected a posting object"));
      const std::string_view doc_id =
          HALDEN_TRY(required_kind(p, "doc_id", Json::Kind::String, "a string"))->as_string();
      const Json* frequency = HALDEN_TRY(required(p, "frequency"));
      const std::uint32_t freq = HALDEN_TRY(read_u32(*frequency, "frequency"));
      const Json* positions =
          HALDEN_TRY(required_kind(p, "positions", Json::Kind::Array, "an array"));
      const std::uint32_t slot = slot_for(doc_id);
      std::vector<std::uint32_t>& arena = slots_[slot].positions;
      const auto offset = static_cast<std::uint32_t>(arena.size());
      for (const Json& x : positions->as_array()) {
        arena.push_back(HALDEN_TRY(read_u32(x, "positions")));
      }
      ++slots_[slot].postings;
      list.push_back(
          StoredPosting{slot, freq, offset, static_cast<std::uint32_t>(positions->size())});
    }
    postings_[m.key] = std::move(list);
  }

  if (total == 0 && doc_count_ != 0) {
    for (const Slot& s : slots_) {
      if (s.info) total += s.info->total_terms;
    }
  }
  total_term_count_ = total;
  return {};
}

Result<FtsIndex> FtsIndex::open(const std::filesystem::path& database_dir) {
  FtsIndex index = HALDEN_TRY(read(database_dir));
  index.set_aside_if_corrupt();
  return index;
}

bool FtsIndex::set_aside_if_corrupt() {
  if (!corrupt_found_) return false;
  corrupt_found_ = false;
  (void)fs::rename(path_, path_.parent_path() / "index.json.corrupt");  // a failure is ignored
  return true;
}

Result<FtsIndex> FtsIndex::read(const std::filesystem::path& database_dir) {
  const std::filesystem::path dir = database_dir / kDirName;
  FtsIndex index;
  index.path_ = dir / kFileName;
  // A missing directory is an empty index and is not created here: the first
  // write makes it. A file in the way must fail here rather than at the
  // first write, and so must a link: the folder is made by the engine, and
  // its files are never written outside the data folder (base/fs.h, the
  // door, as for the files below).
  if (!HALDEN_TRY(fs::check_folder(dir, "cannot read the full-text index folder"))) return index;
  if (auto read =
          HALDEN_TRY(fs::read_existing(index.path_, "cannot read the full-text index file"))) {
    const Bytes bytes = std::move(*read);
    FtsIndex loaded;
    loaded.path_ = index.path_;
    if (auto status = loaded.load(as_chars(bytes)); !status) {
      std::fprintf(stderr, "[fts] %s is corrupt (%s); starting with an empty FTS index\n",
                   index.path_.c_str(), status.error().text().c_str());
      index.corrupt_found_ = true;
    } else {
      index = std::move(loaded);
      const fts_log::Base base = fts_log::base_of(as_chars(bytes));
      index.json_size_ = base.size;
      index.json_crc_ = base.crc;
    }
  }

  // The log is appended to in place: opened for writing from the start (a
  // link under its name refuses, as any name that holds no regular file).
  constexpr const char* kReadingLog = "cannot read the full-text index log";
  auto opened = HALDEN_TRY(fs::open_existing(index.log_path(), fs::Access::Write, kReadingLog));
  if (!opened) return index;
  const Bytes log = HALDEN_TRY(fs::read_opened(*opened, index.log_path(), kReadingLog));
  std::size_t good_end = 0;
  if (!index.replay(as_chars(log), good_end)) {
    std::fprintf(stderr, "[fts] %s does not continue %s; ignored\n", index.log_path().c_str(),
                 index.path_.c_str());
    return index;
  }
  index.log_ = std::move(*opened);
  index.log_end_ = good_end;
  index.log_tail_ = good_end < log.size();
  return index;
}

bool FtsIndex::replay(std::string_view log, std::size_t& good_end) {
  const auto base = fts_log::read_header(log);
  if (!base || *base != fts_log::Base{json_size_, json_crc_}) return false;
  std::size_t at = fts_log::kHeaderBytes;
  fts_log::Record rec;
  while (fts_log::read_record(log, at, rec)) {
    const std::string id = make_doc_id(rec.bucket, rec.key);
    if (rec.remove) {
      apply_removal(id);
      continue;
    }
    std::vector<std::string> terms(rec.terms.begin(), rec.terms.end());
    apply_entry(id, rec.bucket, rec.key, rec.text_bytes, rec.total_terms, std::move(terms),
                rec.frequency, rec.positions);
  }
  good_end = at;
  return true;
}

std::filesystem::path FtsIndex::log_path() const {
  return path_.parent_path() / kLogName;
}

bool FtsIndex::log_has_records() const noexcept {
  return log_end_ > fts_log::kHeaderBytes || !pending_.empty();
}

// ---- writing ----

namespace {

// The compact JSON of the file, produced into one reused buffer that is
// handed on in pieces of about `kPieceBytes`, so that writing an index whole
// never holds its whole text in memory. After a failed hand-over nothing more
// is handed on; `finish` returns that failure.
class JsonPieces {
 public:
  static constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

  explicit JsonPieces(const std::function<Status(std::string_view)>& put) : put_(put) {
    buf_.resize(kPieceBytes);
  }

  bool ok() const noexcept { return status_.has_value(); }

  void raw(std::string_view s) {
    char* p = room(s.size());
    std::memcpy(p, s.data(), s.size());
    at_ += s.size();
  }
  void number(std::uint64_t v) {
    char* p = room(20);
    at_ = static_cast<std::size_t>(std::to_chars(p, p + 20, v).ptr - buf_.data());
  }
  // A JSON string, exactly as `json::write_string` writes it (taken directly
  // when nothing in it needs an escape or a check).
  void quoted(std::string_view s) {
    const bool plain = std::all_of(s.begin(), s.end(), [](char ch) {
      const auto c = static_cast<unsigned char>(ch);
      return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
    });
    if (!plain) {
      scratch_.clear();
      json::write_string(s, scratch_);
      raw(scratch_);
      return;
    }
    char* p = room(s.size() + 2);
    *p = '"';
    std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
    at_ += s.size() + 2;
  }

  // Room for `n` more bytes at the end of the buffer, handing the buffer on
  // first when that fills it; `advance` then says where the bytes written
  // there end.
  char* room(std::size_t n) {
    if (buf_.size() - at_ < n) {
      hand_on();
      if (buf_.size() < n) buf_.resize(n);
    }
    return buf_.data() + at_;
  }
  void advance(const char* end) { at_ = static_cast<std::size_t>(end - buf_.data()); }

  // Hands on what is left; the first failure of any hand-over.
  Status finish() {
    hand_on();
    return status_;
  }

 private:

  void hand_on() {
    if (at_ != 0 && status_) status_ = put_(std::string_view(buf_.data(), at_));
    at_ = 0;
  }

  const std::function<Status(std::string_view)>& put_;
  std::string buf_;
  std::size_t at_ = 0;
  std::string scratch_;
  Status status_;
};

// Writes `text` at `at` and returns the end.
char* put_text(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

}  // namespace

Status FtsIndex::write_json(const std::function<Status(std::string_view)>& put) const {
  JsonPieces out(put);
  // What every posting of a document id begins with, made once for all of
  // them: `,{"doc_id":<id>,"frequency":` (the first posting of a list
  // without the comma).
  std::vector<std::string> head(slots_.size());
  for (std::size_t s = 0; s < slots_.size(); ++s) {
    if (slots_[s].postings == 0) continue;
    head[s] = R"(,{"doc_id":)";
    json::write_string(slots_[s].doc_id, head[s]);
    head[s] += R"(,"frequency":)";
  }
  constexpr std::string_view kPositions = R"(,"positions":[)";
  constexpr std::size_t kNumber = 10;          // digits of a u32
  constexpr std::uint32_t kPositionRun = 4096;  // positions given room at once
  out.raw(R"({"postings":{)");
  bool first_term = true;
  for (const auto& [term, list] : postings_.entries()) {
    if (!out.ok()) break;
    if (!first_term) out.raw(",");
    first_term = false;
    out.quoted(term);
    out.raw(":[");
    for (std::size_t i = 0; i < list.size(); ++i) {
      const StoredPosting& p = list[i];
      const std::string_view h = std::string_view(head[p.slot]).substr(i == 0 ? 1 : 0);
      char* w = out.room(h.size() + kNumber + kPositions.size());
      w = put_text(w, h);
      w = std::to_chars(w, w + kNumber, p.frequency).ptr;
      w = put_text(w, kPositions);
      out.advance(w);
      const std::uint32_t* pos = slots_[p.slot].positions.data() + p.offset;
      for (std::uint32_t k = 0; k < p.count;) {
        const std::uint32_t end = k + std::min(p.count - k, kPositionRun);
        w = out.room((end - k) * (kNumber + 1) + 2);
        for (; k < end; ++k) {
          if (k) *w++ = ',';
          w = std::to_chars(w, w + kNumber, pos[k]).ptr;
        }
        out.advance(w);
      }
      out.raw("]}");
    }
    out.raw("]");
  }
  out.raw(R"(},"docs":{)");
  bool first_doc = true;
  for (const Slot& s : slots_) {
    if (!out.ok()) break;
    if (!s.info) continue;
    if (!first_doc) out.raw(",");
    first_doc = false;
    out.quoted(s.doc_id);
    out.raw(R"(:{"bucket":)");
    out.quoted(s.info->bucket);
    out.raw(R"(,"key":)");
    out.quoted(s.info->key);
    out.raw(R"(,"total_terms":)");
    out.number(s.info->total_terms);
    out.raw(R"(,"text_bytes":)");
    out.number(s.info->text_bytes);
    out.raw(R"(,"terms":[)");
    for (std::size_t k = 0; k < s.info->terms.size(); ++k) {
      if (k) out.raw(",");
      out.quoted(s.info->terms[k]);
    }
    out.raw("]}");
  }
  out.raw(R"(},"total_term_count":)");
  out.number(total_term_count_);
  out.raw("}");
  return out.finish();
}

std::string FtsIndex::serialize() const {
  std::string text;
  (void)write_json([&](std::string_view piece) -> Status {
    text += piece;
    return {};
  });
  return text;
}

Status FtsIndex::persist() {
  // The file's size and CRC-32 (which the log names) are taken as it is written.
  fts_log::Base base;
  HALDEN_CHECK(fs::create_folder(path_.parent_path(), kWritingFolder));
  HALDEN_CHECK(fs::write_file_durable(path_, [&](const fs::PutBytes& put) {
    base = fts_log::Base{};
    return write_json([&](std::string_view piece) {
      base.size += piece.size();
      base.crc = crypto::crc32(as_bytes(piece), base.crc);
      return put(as_bytes(piece));
    });
  }));
  json_size_ = base.size;
  json_crc_ = base.crc;
  pending_.clear();
  // The log no longer matches the file: should its removal not reach the
  // disk, the next open ignores it.
  log_ = fs::File();
  log_end_ = 0;
  log_tail_ = false;
  (void)fs::remove_if_exists(log_path());
  return {};
}

Status FtsIndex::save() {
  if (log_end_ == 0) {
    if (pending_.empty()) return {};
    // A new log: the header and the changes under a temporary name, then
    // renamed into place.
    const std::string header = fts_log::header(fts_log::Base{json_size_, json_crc_});
    const auto fill = [&](const fs::PutBytes& put) -> Status {
      HALDEN_CHECK(put(as_bytes(header)));
      return put(as_bytes(pending_));
    };
    HALDEN_CHECK(fs::create_folder(path_.parent_path(), kWritingFolder));
    HALDEN_CHECK(fs::write_file_durable(log_path(), fill));
    constexpr const char* kWritingLog = "cannot write the full-text index log";
    auto written = HALDEN_TRY(fs::open_existing(log_path(), fs::Access::Write, kWritingLog));
    if (!written) return fail(fs::file_error(kWritingLog, log_path(), Error::Io(ENOENT)));
    log_ = std::move(*written);
    log_end_ = header.size() + pending_.size();
    pending_.clear();
  } else if (!pending_.empty()) {
    // A failed append leaves bytes past the last intact record: they go first.
    if (log_tail_) {
      HALDEN_CHECK(log_.truncate(log_end_));
      log_tail_ = false;
    }
    const Status written = log_.pwrite_all(as_bytes(pending_), log_end_);
    const Status flushed = written ? log_.fdatasync() : written;
    if (!flushed) {
      log_tail_ = true;
      return flushed;
    }
    log_end_ += pending_.size();
    pending_.clear();
  }
  if (log_end_ >= kCompactBytes && log_end_ >= json_size_ / 4) (void)persist();
  return {};
}

}  // namespace halden
