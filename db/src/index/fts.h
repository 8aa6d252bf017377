// Terms of a text: the tokenizer and stemmer behind every text index of the
// engine (the database-wide full-text index of blob objects and the
// per-collection text index). Both the indexed texts and the query texts pass
// through `fts::tokenize`, so a query word matches a document word exactly
// when both reduce to the same term.
//
// `fts::tokenize` (text):
//   1. lowercase the whole text with the Unicode full lowercase mapping (ICU,
//      root locale: U+0130 becomes "i" + U+0307, a capital sigma at the end
//      of a word becomes a final sigma);
//   2. fold accents (`fold_accents`): a fixed table of Latin and Turkish
//      letters becomes one ASCII letter each; everything else is kept;
//   3. split into maximal runs of alphanumeric characters: ASCII letters and
//      digits, and beyond ASCII every character with the Unicode property
//      Alphabetic or of general category Nd, Nl or No; everything else
//      separates (underscore, apostrophes, hyphens, non-Alphabetic marks);
//   4. drop runs shorter than 2 bytes (UTF-8 bytes, not characters);
//   5. drop runs equal to one of the 38 English or 32 Turkish stop words
//      (both lists apply whatever the language);
//   6. stem each remaining run with the process's Snowball stemmer; the stem
//      is kept as the stemmer gives it (even when short or a stop word).
// Tokens keep text order, with repeats; a token's index in the list is its
// position in the text. (Character positions are 32-bit: a text is read up
// to its first 2 GiB.)
//
// Language: `HALDEN_FTS_LANG`, read once, on the first stem of the process
// (absent or not valid UTF-8: no value), through `parse_lang` (trimmed of
// Unicode white space, fully lowercased, looked up among names and two- and
// three-letter codes; anything else is English). Later changes to the
// variable have no effect.
//
// Concurrency: every function here may run on any number of threads at once.
// A Snowball stemmer object is not thread-safe, so each thread keeps its own
// stemmer of the process's language, created on its first stem and freed
// when the thread ends; the language itself is decided exactly once. Each
// thread also remembers the stems of the words it stemmed last (a stem
// depends on the word alone), up to a bounded number of words, so that a
// frequent word runs through the stemmer once rather than at every use.
#pragma once

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halden::fts {

// The eighteen stemmer languages.
enum class StemLang : std::uint8_t {
  Arabic,
  Danish,
  Dutch,
  English,
  Finnish,
  French,
  German,
  Greek,
  Hungarian,
  Italian,
  Norwegian,
  Portuguese,
  Romanian,
  Russian,
  Spanish,
  Swedish,
  Tamil,
  Turkish,
};

// The Snowball algorithm name of a language ("english", ...).
std::string_view lang_name(StemLang lang) noexcept;

// The language a setting value selects (nothing: English).
StemLang parse_lang(std::optional<std::string_view> value);

// The process's stemmer language (decided on first use from HALDEN_FTS_LANG).
StemLang stem_lang();

// The terms of a text, in text order, with repeats.
std::vector<std::string> tokenize(std::string_view text);

// The same terms as views into one buffer, which a list reuses from one
// `tokenize` to the next (so that tokenizing allocates nothing per term).
class TermList {
 public:
  std::size_t size() const noexcept { return spans_.size(); }
  bool empty() const noexcept { return spans_.empty(); }
  std::string_view operator[](std::size_t i) const noexcept {
    return std::string_view(bytes_).substr(spans_[i].offset, spans_[i].length);
  }

 private:
  friend void tokenize(std::string_view text, TermList& out);
  struct Span {
    std::size_t offset;
    std::size_t length;
  };
  std::string bytes_;
  std::vector<Span> spans_;
};

// Replaces the list's terms with those of the text.
void tokenize(std::string_view text, TermList& out);

// The process's stemmer's output for one token.
std::string stem(std::string_view token);

// Accent folding of step 2, character by character.
std::string fold_accents(std::string_view text);

// The text with the Unicode White_Space characters at both ends removed.
std::string_view trim_unicode_space(std::string_view text) noexcept;

// The Unicode full lowercase mapping of a UTF-8 text (root locale).
std::string to_lower_full(std::string_view text);
// The Unicode full uppercase mapping of a UTF-8 text (root locale: "ß"
// becomes "SS").
std::string to_upper_full(std::string_view text);

// Calls `f(c, bytes)` for each character of a UTF-8 text (up to its first
// 2 GiB): the code point and its bytes; an ill-formed sequence gives a
// negative code point and its maximal subpart (the bytes that begin a valid
// sequence but do not complete one, or one byte).
template <class F>
void for_each_char(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    f(c, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
}

// True for the 70 stop words (compared byte for byte, after folding).
bool is_stop_word(std::string_view run) noexcept;

}  // namespace halden::fts
