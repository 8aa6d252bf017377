// The tokenizer and stemmer (see fts.h).
#include "index/fts.h"

#include <libstemmer.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/text_scan.h"

namespace halden::fts {
namespace {

// The two stop lists, merged and sorted for binary search (the Turkish words
// in their folded form). "her" is on both lists.
constexpr auto kStopWords = [] {
  std::array<std::string_view, 70> words = {
      // English, 38
      "a", "an", "and", "are", "as", "at", "be", "but", "by", "for", "from", "had", "has", "have",
      "he", "her", "his", "if", "in", "into", "is", "it", "its", "no", "not", "of", "on", "or",
      "she", "so", "that", "the", "this", "to", "was", "we", "with", "you",
      // Turkish, 32
      "bir", "ve", "bu", "da", "de", "ile", "mi", "mu", "ne", "o", "ya", "ben", "sen", "biz", "siz",
      "ama", "her", "ki", "en", "var", "yok", "olan", "gibi", "daha", "icin", "kadar", "sonra",
      "once", "ise", "hem", "veya", "sadece"};
  std::sort(words.begin(), words.end());
  return words;
}();

// The accepted values of each language: its name and its two- and
// three-letter codes.
struct LangEntry {
  StemLang lang;
  std::string_view name, code2, code3;
};

constexpr LangEntry kLangValues[] = {
    {StemLang::Arabic, "arabic", "ar", "ara"},
    {StemLang::Danish, "danish", "da", "dan"},
    {StemLang::Dutch, "dutch", "nl", "nld"},
    {StemLang::Finnish, "finnish", "fi", "fin"},
    {StemLang::French, "french", "fr", "fra"},
    {StemLang::German, "german", "de", "ger"},
    {StemLang::Greek, "greek", "el", "ell"},
    {StemLang::Hungarian, "hungarian", "hu", "hun"},
    {StemLang::Italian, "italian", "it", "ita"},
    {StemLang::Norwegian, "norwegian", "no", "nor"},
    {StemLang::Portuguese, "portuguese", "pt", "por"},
    {StemLang::Romanian, "romanian", "ro", "ron"},
    {StemLang::Russian, "russian", "ru", "rus"},
    {StemLang::Spanish, "spanish", "es", "spa"},
    {StemLang::Swedish, "swedish", "sv", "swe"},
    {StemLang::Tamil, "tamil", "ta", "tam"},
    {StemLang::Turkish, "turkish", "tr", "tur"},
};

// The ASCII letter a character folds to, or 0 when it is kept.
char folded(UChar32 c) noexcept {
  if (c >= 0xE0 && c <= 0xE5) return 'a';
  if (c == 0xE7) return 'c';
  if (c >= 0xE8 && c <= 0xEB) return 'e';
  if (c >= 0xEC && c <= 0xEF) return 'i';
  if (c == 0xF1) return 'n';
  if (c >= 0xF2 && c <= 0xF6) return 'o';
  if (c >= 0xF9 && c <= 0xFC) return 'u';
  if (c == 0x11F) return 'g';
  if (c == 0x131) return 'i';
  if (c == 0x15F) return 's';
  return 0;
}

bool is_ascii_alnum(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Alphanumeric beyond ASCII: Alphabetic, or a number of category Nd, Nl, No.
bool is_unicode_alnum(UChar32 c) noexcept {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

StemLang lang_from_env() {
  const char* env = std::getenv("HALDEN_FTS_LANG");
  if (env == nullptr) return parse_lang(std::nullopt);
  const std::string_view value(env);
  if (text_scan::utf8_error_offset(value)) return parse_lang(std::nullopt);
  return parse_lang(value);
}

// One stemmer per thread, of the process's language, with the stems of the
// words it stemmed last in a direct-mapped table: a word's hash picks its
// one slot, and a later word that picks the same slot takes it over. A slot
// is one cache line holding the word and its stem, so a remembered stem costs
// one memory access. Words and stems longer than kSlotText bytes are not
// remembered.
class ThreadStemmer {
 public:
  static constexpr std::size_t kSlots = std::size_t{1} << 15;
  static constexpr std::size_t kSlotText = 31;

  ThreadStemmer() {
    const std::string name(lang_name(stem_lang()));
    stemmer_ = sb_stemmer_new(name.c_str(), "UTF_8");
  }
  ~ThreadStemmer() { sb_stemmer_delete(stemmer_); }
  ThreadStemmer(const ThreadStemmer&) = delete;
  ThreadStemmer& operator=(const ThreadStemmer&) = delete;

  // The stem of a token; the view lasts until the thread's next stem.
  std::string_view stem(std::string_view token) {
    if (token.size() > kSlotText) return run_stemmer(token);
    if (slots_.empty()) slots_.resize(kSlots);
    Slot& slot = slots_[std::hash<std::string_view>{}(token) & (kSlots - 1)];
    if (slot.word_length == token.size() &&
        std::memcmp(slot.word, token.data(), token.size()) == 0) {
      return std::string_view(slot.stem, slot.stem_length);
    }
    const std::string_view out = run_stemmer(token);
    if (out.size() > kSlotText) return out;
    std::memcpy(slot.word, token.data(), token.size());
    std::memcpy(slot.stem, out.data(), out.size());
    slot.word_length = static_cast<std::uint8_t>(token.size());
    slot.stem_length = static_cast<std::uint8_t>(out.size());
    return std::string_view(slot.stem, slot.stem_length);
  }

 private:
  struct alignas(64) Slot {
    std::uint8_t word_length = 0xff;  // 0xff: empty
    std::uint8_t stem_length = 0;
    char word[kSlotText];
    char stem[kSlotText];
  };

  // The stemmer's output (in its own buffer), or the token itself.
  std::string_view run_stemmer(std::string_view token) {
    if (stemmer_ == nullptr || token.size() > INT_MAX) return token;
    const sb_symbol* out = sb_stemmer_stem(
        stemmer_, reinterpret_cast<const sb_symbol*>(token.data()), static_cast<int>(token.size()));
    if (out == nullptr) return token;  // out of memory in the stemmer
    return std::string_view(reinterpret_cast<const char*>(out),
                            static_cast<std::size_t>(sb_stemmer_length(stemmer_)));
  }

  sb_stemmer* stemmer_ = nullptr;
  std::vector<Slot> slots_;  // made at the first stem
};

ThreadStemmer& thread_stemmer() {
  thread_local ThreadStemmer stemmer;
  return stemmer;
}

// For each first byte, the lengths (as bits) of the stop words that begin
// with it: most runs are told apart from every stop word by one lookup.
constexpr auto kStopLengths = [] {
  std::array<std::uint8_t, 256> lengths{};
  for (const std::string_view w : kStopWords) {
    lengths[static_cast<unsigned char>(w[0])] |= static_cast<std::uint8_t>(1u << w.size());
  }
  return lengths;
}();

}  // namespace

std::string_view lang_name(StemLang lang) noexcept {
  for (const auto& e : kLangValues) {
    if (e.lang == lang) return e.name;
  }
  return "english";
}

StemLang parse_lang(std::optional<std::string_view> value) {
  if (!value) return StemLang::English;
  const std::string key = to_lower_full(trim_unicode_space(*value));
  for (const auto& e : kLangValues) {
    if (key == e.name || key == e.code2 || key == e.code3) return e.lang;
  }
  return StemLang::English;
}

StemLang stem_lang() {
  static const StemLang lang = lang_from_env();
  return lang;
}

std::string stem(std::string_view token) {
  return std::string(thread_stemmer().stem(token));
}

std::string_view trim_unicode_space(std::string_view text) noexcept {
  // Leading: advance over white space characters.
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto i = static_cast<std::int32_t>(begin);
    UChar32 c;
    U8_NEXT(s, i, static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX)), c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = static_cast<std::size_t>(i);
  }
  // Trailing: step back one character at a time.
  std::size_t end = text.size();
  while (end > begin) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto i = static_cast<std::int32_t>(end);
    UChar32 c;
    U8_PREV(s, static_cast<std::int32_t>(begin), i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = static_cast<std::size_t>(i);
  }
  return text.substr(begin, end - begin);
}

namespace {

// A full case mapping of a UTF-8 text: ASCII letters directly, anything else
// through ICU (root locale).
std::string map_case(std::string_view text, bool upper) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    std::string out(text);
    const char from = upper ? 'a' : 'A';
    const char to = upper ? 'A' : 'a';
    for (char& c : out) {
      if (c >= from && c <= from + 25) c = static_cast<char>(c - from + to);
    }
    return out;
  }
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  const icu::StringPiece piece(text.data(),
                               static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX)));
  if (upper) {
    icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
  } else {
    icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
  }
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

}  // namespace

std::string to_lower_full(std::string_view text) { return map_case(text, false); }

std::string to_upper_full(std::string_view text) { return map_case(text, true); }

std::string fold_accents(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_char(text, [&](UChar32 c, std::string_view bytes) {
    const char f = c >= 0 ? folded(c) : 0;
    if (f != 0) {
      out.push_back(f);
    } else {
      out.append(bytes);
    }
  });
  return out;
}

bool is_stop_word(std::string_view run) noexcept {
  if (run.empty() || run.size() > 6) return false;  // "sadece" is the longest
  if ((kStopLengths[static_cast<unsigned char>(run[0])] & (1u << run.size())) == 0) return false;
  return std::binary_search(kStopWords.begin(), kStopWords.end(), run);
}

void tokenize(std::string_view text, TermList& out) {
  out.bytes_.clear();
  out.spans_.clear();
  const std::string lower = to_lower_full(text);
  ThreadStemmer& stemmer = thread_stemmer();
  std::string run;
  auto end_run = [&] {
    if (run.size() >= 2 && !is_stop_word(run)) {
      const std::string_view term = stemmer.stem(run);
      out.spans_.push_back(TermList::Span{out.bytes_.size(), term.size()});
      out.bytes_.append(term);
    }
    run.clear();
  };
  const auto* s = reinterpret_cast<const std::uint8_t*>(lower.data());
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(lower.size(), INT32_MAX));
  std::int32_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      // ASCII: a whole stretch of letters and digits joins the run at once.
      std::int32_t j = i;
      while (j < n && is_ascii_alnum(s[j])) ++j;
      if (j == i) {
        end_run();
        ++i;
      } else {
        run.append(lower, static_cast<std::size_t>(i), static_cast<std::size_t>(j - i));
        i = j;
      }
      continue;
    }
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) {  // a byte that is not UTF-8 separates like a symbol
      end_run();
    } else if (const char f = folded(c)) {
      run.push_back(f);
    } else if (is_unicode_alnum(c)) {
      run.append(lower, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    } else {
      end_run();
    }
  }
  end_run();
}

std::vector<std::string> tokenize(std::string_view text) {
  TermList list;
  tokenize(text, list);
  std::vector<std::string> tokens;
  tokens.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) tokens.emplace_back(list[i]);
  return tokens;
}

}  // namespace halden::fts
