// Tokenizer and stemmer: the Unicode rules, the stop lists, the language
// setting (read once per process, so tested in fresh processes) and use from
// many threads.
#include "index/fts.h"

#include <gtest/gtest.h>
#include <libstemmer.h>

#include <barrier>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace halden {
namespace {

using Tokens = std::vector<std::string>;

TEST(FtsTokenize, Examples) {
  struct Case {
    const char* text;
    Tokens expect;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n.,;!?-_'\"()[]{}", {}},
      {"The Running Dogs", {"run", "dog"}},
      // Turkish stop words in folded form: "için" and "Önce" fold onto the list.
      {"için Önce bir", {}},
      // The "e" before the hyphen is a 1-byte run.
      {"e-mail", {"mail"}},
      {"foo_bar42", {"foo", "bar42"}},
      {"x", {}},
      {"xy", {"xy"}},
      {"\xC3\xA9", {}},                    // é folds to the 1-byte "e"
      {"\xD1\x8F", {"\xD1\x8F"}},          // я: 2 bytes, stays
      {"\xE7\x8C\xAB", {"\xE7\x8C\xAB"}},  // one CJK ideograph (3 bytes)
      {"cat cat", {"cat", "cat"}},
      // Snowball English stems, after folding.
      {"na\xC3\xAFve caf\xC3\xA9", {"naiv", "cafe"}},
      {"connections connected", {"connect", "connect"}},
      // Capital letters with a folded accent are lowercased first.
      {"\xC3\x89T\xC3\x89", {"ete"}},
      // Turkish letters: ğ ş ı fold to g s i.
      {"\xC4\x9F\xC5\x9F\xC4\xB1", {"gsi"}},
      // Letters outside the table stay: ß, ø.
      {"stra\xC3\x9F"
       "e \xC3\xB8l",
       {"stra\xC3\x9F"
        "e",
        "\xC3\xB8l"}},
      // Full lowercase: U+0130 becomes "i" + U+0307, and U+0307 (not
      // Alphabetic) separates, so the "i" is a 1-byte run.
      {"\xC4\xB0stanbul", {"stanbul"}},
      // Final sigma at the end of a word.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"}},
      // Numbers of category No (²) and Nd (Arabic-Indic three) join runs;
      // a non-Alphabetic combining mark (U+0301) separates.
      {"x\xC2\xB2 \xD9\xA3\xD9\xA3 ab\xCC\x81"
       "cd",
       {"x\xC2\xB2", "\xD9\xA3\xD9\xA3", "ab", "cd"}},
      // Bytes that are not UTF-8 separate like symbols.
      {"ab\xFF"
       "cd",
       {"ab", "cd"}},
  };
  fts::TermList list;  // one list for every case: each text replaces the last one's terms
  for (const auto& c : cases) {
    EXPECT_EQ(fts::tokenize(c.text), c.expect) << c.text;
    fts::tokenize(c.text, list);
    Tokens viewed;
    for (std::size_t i = 0; i < list.size(); ++i) viewed.emplace_back(list[i]);
    EXPECT_EQ(viewed, c.expect) << c.text;
  }
}

// A thread remembers the stems of the words it stemmed last: the stems stay
// the stemmer's own while far more distinct words pass than it remembers
// (so that they are forgotten and remembered again), for repeated words and
// for words too long to be remembered.
TEST(FtsTokenize, RememberedStemsAgreeWithTheStemmer) {
  const std::string lang(fts::lang_name(fts::stem_lang()));
  sb_stemmer* stemmer = sb_stemmer_new(lang.c_str(), "UTF_8");
  ASSERT_NE(stemmer, nullptr);
  const auto direct = [&](const std::string& w) {
    const sb_symbol* out = sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(w.data()),
                                           static_cast<int>(w.size()));
    return std::string(reinterpret_cast<const char*>(out),
                       static_cast<std::size_t>(sb_stemmer_length(stemmer)));
  };
  const char* suffixes[] = {"ing", "ions", "ed", "ness", "s"};
  int mismatches = 0;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 80'000; ++i) {
      std::string w;
      for (int n = i; n > 0 || w.empty(); n /= 26) w.push_back(static_cast<char>('a' + n % 26));
      w += suffixes[i % 5];
      // Now and then a word far longer than any remembered one, or one of 31
      // or 32 bytes.
      if (i % 1000 == 0) w = std::string(70, 'q') + w;
      if (i % 1000 == 1 || i % 1000 == 2) w.insert(0, 30 + i % 1000 - w.size(), 'r');
      if (fts::stem(w) != direct(w)) ++mismatches;
    }
  }
  sb_stemmer_delete(stemmer);
  EXPECT_EQ(mismatches, 0);
}

TEST(FtsTokenize, StemIsKeptEvenWhenShortOrAStopWord) {
  // The stop lists see the run, not its stem: "hers" stems to the stop word
  // "her" and "aed" to the 1-byte "a", and both stems stay.
  EXPECT_EQ(fts::tokenize("hers aed her"), (Tokens{"her", "a"}));
}

TEST(FtsTokenize, FoldAccentsTable) {
  EXPECT_EQ(fts::fold_accents("\xC3\xA0\xC3\xA1\xC3\xA2\xC3\xA3\xC3\xA4\xC3\xA5"), "aaaaaa");
  EXPECT_EQ(fts::fold_accents("\xC3\xA7\xC3\xA8\xC3\xAB\xC3\xAC\xC3\xAF\xC3\xB1"), "ceeiin");
  EXPECT_EQ(fts::fold_accents("\xC3\xB2\xC3\xB6\xC3\xB9\xC3\xBC\xC4\x9F\xC4\xB1\xC5\x9F"),
            "oouugis");
  // Kept: capital letters (folding alone does not lowercase), æ ð ø ý ÿ ß.
  const char* kept = "\xC3\x89\xC3\xA6\xC3\xB0\xC3\xB8\xC3\xBD\xC3\xBF\xC3\x9F";
  EXPECT_EQ(fts::fold_accents(kept), kept);
}

TEST(FtsTokenize, StopLists) {
  for (const char* w :
       {"a", "the", "with", "you", "its", "bir", "sadece", "icin", "once", "mu", "her"}) {
    EXPECT_TRUE(fts::is_stop_word(w)) << w;
  }
  for (const char* w : {"und", "then", "i\xC3\xA7in", "thee", "", "ab", "sadecx", "withs"}) {
    EXPECT_FALSE(fts::is_stop_word(w)) << w;
  }
}

TEST(FtsLang, ParseTable) {
  using L = fts::StemLang;
  struct Case {
    std::optional<std::string_view> value;
    L expect;
  };
  const Case cases[] = {
      {std::nullopt, L::English},
      {"", L::English},
      {"english", L::English},
      {"en", L::English},
      {"eng", L::English},
      {"xx", L::English},
      {"deu", L::English},
      {"dut", L::English},
      {"fre", L::English},
      {"gre", L::English},
      {"rum", L::English},
      {"  German ", L::German},
      {"\xE2\x80\x83"
       "de\t",
       L::German},  // U+2003 em space is trimmed too
      {"GER", L::German},
      {"arabic", L::Arabic},
      {"ar", L::Arabic},
      {"ara", L::Arabic},
      {"dan", L::Danish},
      {"nld", L::Dutch},
      {"fin", L::Finnish},
      {"fra", L::French},
      {"ell", L::Greek},
      {"hun", L::Hungarian},
      {"ita", L::Italian},
      {"nor", L::Norwegian},
      {"por", L::Portuguese},
      {"ron", L::Romanian},
      {"rus", L::Russian},
      {"spa", L::Spanish},
      {"swe", L::Swedish},
      {"tam", L::Tamil},
      {"tur", L::Turkish},
      {"TR", L::Turkish},
      {"g erman", L::English},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fts::parse_lang(c.value), c.expect) << (c.value ? *c.value : "(none)");
  }
}

// Every language of the table names a stemmer that the library has.
TEST(FtsLang, EveryLanguageHasAStemmer) {
  for (int i = 0; i <= static_cast<int>(fts::StemLang::Turkish); ++i) {
    const std::string name(fts::lang_name(static_cast<fts::StemLang>(i)));
    sb_stemmer* s = sb_stemmer_new(name.c_str(), "UTF_8");
    EXPECT_NE(s, nullptr) << name;
    sb_stemmer_delete(s);
    EXPECT_EQ(fts::lang_name(fts::parse_lang(name)), name);
  }
}

TEST(FtsLang, GermanSettingStillDropsEnglishStopWords) {
  test::expect_in_fresh_process([]() -> std::string {
    setenv("HALDEN_FTS_LANG", "de", 1);
    const Tokens got = fts::tokenize("the und H\xC3\xA4user");
    // German Snowball: "und" stays "und"; "häuser" (after folding "hauser")
    // is stemmed by the German rules.
    const Tokens expect{"und", fts::stem("hauser")};
    if (got != expect) return "unexpected tokens";
    if (fts::stem("katzen") != "katz") return "not the German stemmer";
    return "";
  });
}

TEST(FtsLang, ReadOncePerProcess) {
  test::expect_in_fresh_process([]() -> std::string {
    setenv("HALDEN_FTS_LANG", "  German ", 1);
    (void)fts::stem("x");  // the first stem decides
    setenv("HALDEN_FTS_LANG", "english", 1);
    if (fts::stem_lang() != fts::StemLang::German) return "language changed";
    if (fts::stem("katzen") != "katz") return "not German";
    return "";
  });
  test::expect_in_fresh_process([]() -> std::string {
    setenv("HALDEN_FTS_LANG", "de\xFF", 1);  // not UTF-8: no value
    return fts::stem_lang() == fts::StemLang::English ? "" : "invalid value was used";
  });
  test::expect_in_fresh_process([]() -> std::string {
    unsetenv("HALDEN_FTS_LANG");
    return fts::stem("running") == "run" ? "" : "absent variable is not English";
  });
}

// Many threads tokenizing at once, each with its own stemmer, agree with one
// thread (the sanitizer builds check the absence of races).
TEST(FtsTokenize, ManyThreadsAgree) {
  const std::string text =
      "Running dogs chased the connected cats through gardens; na\xC3\xAFve caf\xC3\xA9s "
      "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 ja\xC3\x9F organizations";
  const Tokens expect = fts::tokenize(text);
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < 200; ++i) {
        if (fts::tokenize(text) != expect) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(FtsText, TrimAndLower) {
  EXPECT_EQ(fts::trim_unicode_space("\xC2\xA0 a b\xE3\x80\x80\n"), "a b");
  EXPECT_EQ(fts::trim_unicode_space(" \t "), "");
  EXPECT_EQ(fts::to_lower_full("ABC\xC4\xB0"), "abci\xCC\x87");
  EXPECT_EQ(fts::to_lower_full("TEXT/HTML"), "text/html");
}

}  // namespace
}  // namespace halden
