// The engine opens the files of a data folder only through the file layer
// (base/fs.h, the door): no source under db/src outside base/fs.* opens,
// maps or reads a file by its path another way. The sources are read as
// text; comments and string literals are left out.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

// db/src, found from this folder's fixtures path (db/tests/base/fixtures).
stdfs::path source_dir() {
  // Three parent_path steps go from db/tests/base/fixtures up to db; src is then appended.
  return stdfs::path(HALDEN_TEST_FIXTURES).parent_path().parent_path().parent_path() / "src";
}

// A way of opening a file other than the door's.
struct Pattern {
  // Hits carry this name, and kAllowed entries and the self-test match it by string equality, so
  // renaming a pattern means renaming it there too.
  const char* name;
  std::regex re;
};

// A function-local static, so the regexes are compiled once on first use and shared by both tests.
// The ::open pattern rejects a word character or colon before the colons, so Halden::open( is no
// hit, and the bare open pattern needs =, (, a comma, !, ?, return or a line start before it, so a
// declaration like Result<File> open( is no hit either. open_existing and read_existing never
// match, since each pattern needs the parenthesis right after the name.
const std::vector<Pattern>& patterns() {
  static const std::vector<Pattern> all = {
      {"File::open", std::regex(R"(\bFile::open\s*\()")},
      {"a file system's open",
       std::regex(R"((RealFileSystem::instance\(\)|file_system\(\))\s*\.\s*open\s*\()")},
      {"::open", std::regex(R"((^|[^\w:])::(open|open64|openat|openat2|creat)\s*\()")},
      {"open", std::regex(R"((^|[=(,!?]|return)\s*(open|open64|openat|openat2|creat)\s*\()")},
      {"fopen", std::regex(R"(\b(fopen|fopen64|freopen|fdopen)\s*\()")},
      {"fstream", std::regex(R"(\b(ifstream|ofstream|fstream|basic_filebuf|filebuf)\b)")},
      {"read_file", std::regex(R"(\bread_file\s*\()")},
      {"mmap", std::regex(R"(\bmmap(64)?\s*\()")},
      {"a copy or cut by path", std::regex(R"(\b(copy_file|resize_file)\s*\()")},
  };
  return all;
}

// Uses the door has no part in, each with its reason: (file under db/src,
// pattern name).
struct Allowed {
  // Relative to db/src with forward slashes, the same form as Hit::file.
  const char* file;
  const char* pattern;
  // Printed only when the entry is no longer used.
  const char* why;
};

// Exemptions are per (file, pattern) pair, so any number of hits of that pattern in that file
// pass; each entry must still match at least one hit or the first test fails.
const std::vector<Allowed> kAllowed = {
    {"engine/engine_open.cpp", "::open",
     "the directory lock opens the data folder itself (O_DIRECTORY), no file in it"},
    {"base/mmap.cpp", "mmap",
     "maps a descriptor its caller opened; map_existing opens through the door"},
    {"storage/memory_records.cpp", "mmap", "anonymous memory, no file"},
};

// `text` with comments and the contents of string and character literals
// (raw strings included) blanked out; line breaks kept.
std::string code_only(const std::string& text) {
  // Blanking works on a copy while the scan reads the original, replacing characters one for one,
  // so offsets and line numbers stay the same as in the source.
  std::string out = text;
  std::size_t i = 0;
  const auto blank = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to && k < out.size(); ++k) {
      // Newlines survive so that getline splits the blanked and the original text into the same
      // lines.
      if (out[k] != '\n') out[k] = ' ';
    }
  };
  while (i < text.size()) {
    if (text.compare(i, 2, "//") == 0) {
      const std::size_t end = text.find('\n', i);
      const std::size_t stop = end == std::string::npos ? text.size() : end;
      blank(i, stop);
      i = stop;
    } else if (text.compare(i, 2, "/*") == 0) {
      const std::size_t end = text.find("*/", i + 2);
      // An unclosed block comment blanks to the end of the text.
      const std::size_t stop = end == std::string::npos ? text.size() : end + 2;
      blank(i, stop);
      i = stop;
    } else if (text[i] == 'R' && i + 1 < text.size() && text[i + 1] == '"' &&
               (i == 0 ||
                !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_'))) {
      // Raw string: the delimiter is the text between R" and the parenthesis, so R"x(...)x" closes
      // at )x". An R right after a name character is taken as part of the name instead.
      const std::size_t paren = text.find('(', i + 2);
      // No opening parenthesis: the scan stops and the rest of the text is left as it is.
      if (paren == std::string::npos) break;
      const std::string close = ")" + text.substr(i + 2, paren - i - 2) + "\"";
      const std::size_t end = text.find(close, paren);
      const std::size_t stop = end == std::string::npos ? text.size() : end + close.size();
      // Blanks from after the opening quote to before the closing quote, so the delimiter and the
      // parentheses go too.
      blank(i + 2, stop - 1);
      i = stop;
    } else if (text[i] == '"' ||
               (text[i] == '\'' &&
                !(i > 0 && std::isxdigit(static_cast<unsigned char>(text[i - 1]))))) {
      // A character literal, or a string; a quote between digits is a digit
      // separator.
      const char quote = text[i];
      // A backslash skips the character after it, so an escaped quote does not end the literal; a
      // newline ends the scan, so an unclosed literal blanks only to the end of its line.
      std::size_t k = i + 1;
      while (k < text.size() && text[k] != quote && text[k] != '\n') k += text[k] == '\\' ? 2 : 1;
      blank(i + 1, k);
      // Steps past the closing quote or the newline.
      i = k + 1;
    } else {
      ++i;
    }
  }
  return out;
}

struct Hit {
  std::string file;
  std::string pattern;
  int line;
  std::string text;
};

// Walks every .cpp and .h under db/src except the door itself, blanks each file with code_only and
// tests every pattern on every line; one line can give several hits, one per pattern.
std::vector<Hit> hits_in_sources() {
  std::vector<Hit> hits;
  const stdfs::path root = source_dir();
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string ext = e.path().extension().string();
    if (ext != ".cpp" && ext != ".h") continue;
    const std::string rel = e.path().lexically_relative(root).generic_string();
    if (rel == "base/fs.cpp" || rel == "base/fs.h") continue;
    std::ifstream in(e.path());
    std::stringstream whole;
    whole << in.rdbuf();
    // The original is kept so a failure shows the line as written, comments included.
    const std::string original = whole.str();
    const std::string code = code_only(original);
    std::istringstream lines(code), originals(original);
    std::string line, shown;
    // Both streams have the same line breaks, so n counts lines from 1 in both.
    for (int n = 1; std::getline(lines, line) && std::getline(originals, shown); ++n) {
      for (const Pattern& p : patterns()) {
        if (std::regex_search(line, p.re)) hits.push_back({rel, p.name, n, shown});
      }
    }
  }
  return hits;
}

// Matches on file and pattern only; the reason is never compared.
bool listed(const std::vector<Allowed>& list, const Hit& h) {
  for (const Allowed& a : list) {
    if (h.file == a.file && h.pattern == a.pattern) return true;
  }
  return false;
}

TEST(EngineSources, OpenTheDataFolderFilesOnlyThroughTheFileLayer) {
  // Checks the computed folder first, so a wrong fixtures path fails with the path printed before
  // the walk.
  ASSERT_TRUE(stdfs::is_directory(source_dir() / "base")) << source_dir();
  const std::vector<Hit> hits = hits_in_sources();
  // Every (file, pattern) pair seen, allowed or not, for the reverse check below.
  std::set<std::pair<std::string, std::string>> used;
  for (const Hit& h : hits) {
    used.emplace(h.file, h.pattern);
    EXPECT_TRUE(listed(kAllowed, h))
        << "db/src/" << h.file << ":" << h.line << " opens a file by itself (" << h.pattern
        << "); open it through the door of base/fs.h:\n"
        << h.text;
  }
  // An exemption that no hit uses fails, so the list cannot keep stale entries.
  for (const Allowed& a : kAllowed) {
    EXPECT_TRUE(used.contains({a.file, a.pattern}))
        << "db/src/" << a.file << " no longer uses " << a.pattern << " (" << a.why
        << "): remove it from the list";
  }
}

// The check itself: each pattern finds what it is meant to find, and
// nothing in comments or strings.
TEST(EngineSources, TheCheckFindsEachWayOfOpeningAFile) {
  // Each sample must match exactly its named pattern; comparing the whole list of matches also
  // fails a sample that a second pattern catches.
  const std::vector<std::pair<std::string, const char*>> found = {
      {"auto f = fs::File::open(path, O_RDONLY);", "File::open"},
      {"auto f = fs::RealFileSystem::instance().open(p, O_RDONLY, 0);", "a file system's open"},
      {"const int fd = ::open(p.c_str(), O_RDONLY);", "::open"},
      {"int fd = open(p, O_RDONLY);", "open"},
      {"FILE* f = std::fopen(p, \"r\");", "fopen"},
      {"std::ifstream in(p);", "fstream"},
      {"auto b = fs::read_file(p);", "read_file"},
      {"void* m = ::mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, 0);", "mmap"},
      {"std::filesystem::copy_file(a, b);", "a copy or cut by path"},
  };
  for (const auto& [line, name] : found) {
    std::vector<std::string> matched;
    for (const Pattern& p : patterns()) {
      if (std::regex_search(code_only(line), p.re)) matched.push_back(p.name);
    }
    EXPECT_EQ(matched, std::vector<std::string>{name}) << line;
  }
  // Other open functions, declarations, comments, string and raw literals, door functions and a
  // digit separator: none may give a hit from any pattern.
  for (const std::string line :
       {"Result<std::shared_ptr<Halden>> Halden::open(const stdfs::path& dir) {",
        "auto log = HALDEN_TRY(TxCommitLog::open(dir));",
        "static Result<File> open(const path& p);",
        "// fs::File::open(path) and ::open( in a comment", "const char* s = \"::open(x)\";",
        "auto r = R\"(fopen( and read_file( in a raw string)\";", "x = fs::open_existing(p, a, d);",
        "int n = 1'000; auto f = fs::read_existing(p, d);"}) {
    for (const Pattern& p : patterns()) {
      EXPECT_FALSE(std::regex_search(code_only(line), p.re)) << p.name << " in: " << line;
    }
  }
}

}  // namespace
