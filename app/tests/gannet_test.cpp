// The Gannet compiler runner with stand-in compilers (shell scripts written
// by the tests): finding the compiler, the private temporary files, the
// results and error texts, a chatty compiler.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "app_test_support.h"
#include "commands/gannet.h"
#include "test_support.h"

namespace halden::app {
namespace {

namespace fs = std::filesystem;
using test::outcome;

const std::string kNotFound =
    "error gannet compiler not found — build it (`cd ~/source/gannet && go build -o gannet .`) "
    "and set its path";

// Sets an environment variable (nullptr: unsets it) until the end of the test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }
  void set(const char* value) {
    if (value) {
      ::setenv(name_, value, 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string base64_decode(std::string_view text) {
  std::string out((text.size() / 4) * 3, '\0');
  const int n = ::EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
  if (n < 0) return "<not base64>";
  out.resize(static_cast<std::size_t>(n));
  // EVP_DecodeBlock keeps the zero bytes that padding stands for.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) out.pop_back();
  return out;
}

class Gannet : public ::testing::Test {
 protected:
  // A stand-in compiler: `body` after a shell line, made executable.
  std::string script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    const fs::path p = bin_ / name;
    halden::test::write_all(p, as_bytes(std::string_view("#!/bin/sh\n" + body + "\n")));
    fs::permissions(p, static_cast<fs::perms>(mode));
    return p.string();
  }
  std::string compile(std::string_view source, const std::string& compiler) {
    return outcome(state_, "gannet_compile",
                   json::write(Json(JsonObject{{"source", Json(source)}, {"gannetPath", Json(compiler)}})));
  }
  std::string detect(std::optional<std::string> path) {
    return outcome(state_, "gannet_detect",
                   path ? json::write(Json(JsonObject{{"gannetPath", Json(*path)}})) : "{}");
  }
  // Nothing of any compilation is left in the temporary directory.
  void expect_no_temporary_files() {
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << fs::begin(fs::directory_iterator(tmp_.path()))->path();
  }

  halden::test::TempDir tmp_, bin_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().c_str()};
  AppState state_;
};

TEST_F(Gannet, CompilesThroughPrivateTemporaryFiles) {
  // The compiler writes back its arguments, the source, and the modes of the
  // source and of its directory.
  const std::string compiler = script("gannet", R"sh(
[ "$1" = build ] && [ "$2" = --portable ] && [ $# = 4 ] || { echo "bad arguments: $*" >&2; exit 2; }
[ "$(dirname "$3")" = "$(dirname "$4")" ] || { echo "two directories" >&2; exit 2; }
{ printf '%s|%s|%s|%s|' "$(basename "$3")" "$(basename "$4")" "$(stat -c %a "$3")" "$(stat -c %a "$(dirname "$3")")"
  printf '%s|' "$(dirname "$(dirname "$3")")"; cat "$3"; } > "$4"
echo "warning: unused variable" >&2)sh");
  const std::string source = "proc main() {\n  return \"h\xC3\xA9\"\n}\n";
  const std::string reply = compile(source, compiler);
  ASSERT_TRUE(reply.starts_with("ok \"")) << reply;
  const std::string decoded = base64_decode(reply.substr(4, reply.size() - 5));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(decoded, m, std::regex(
      R"((halden_sp_\d+)\.gannet\|(halden_sp_\d+)\.gannetc\|600\|700\|([^|]*)\|([\s\S]*))")))
      << decoded;
  EXPECT_EQ(m[1], m[2]);  // one N for both names
  EXPECT_EQ(m[3], tmp_.path().string());  // a directory of its own inside TMPDIR
  EXPECT_EQ(m[4], source);
  expect_no_temporary_files();
}

TEST_F(Gannet, OutputsAndExitStatuses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // The output file's bytes as base64; warnings on a success are dropped.
      {R"(printf 'hello' > "$4"; echo warn >&2)", R"(ok "aGVsbG8=")"},
      {R"(printf '\000\377\376' > "$4")", R"(ok "AP/+")"},
      {R"(: > "$4")", R"(ok "")"},
      // A failure: the error output trimmed, else the standard output.
      {R"(printf '  error: x\n' >&2; echo noise; exit 1)", "error error: x"},
      {R"(printf 'oops\n'; exit 1)", "error oops"},
      {R"(printf '  \n' >&2; echo noise; exit 3)", "error "},  // blank error output still wins
      {"exit 1", "error "},
      {R"(printf '\302\240 msg \342\200\203\n' >&2; exit 1)", "error msg"},  // Unicode white space
      {R"(printf '\377bad' >&2; exit 1)", "error \xEF\xBF\xBD" "bad"},
      {R"(echo 'killed' >&2; kill -KILL $$)", "error killed"},
      // Success without an output file.
      {"exit 0", "error read compiled bytecode: No such file or directory"},
  };
  for (const auto& [body, expect] : cases) {
    EXPECT_EQ(compile("src", script("gannet", body)), expect) << body;
    expect_no_temporary_files();
  }
}

// Megabytes on both outputs, standard output first: read one after the
// other, the compiler would wait on a full pipe for ever.
TEST_F(Gannet, ChattyCompilerIsDrainedWhole) {
  const std::string compiler = script("gannet", R"(
head -c 3000000 /dev/zero | tr '\000' o
head -c 3000000 /dev/zero | tr '\000' e >&2
head -c 3000000 /dev/zero | tr '\000' o
exit 1)");
  const std::string reply = compile("src", compiler);
  EXPECT_EQ(reply.size(), 6 + 3'000'000u);
  EXPECT_EQ(reply.find_first_not_of('e', 6), std::string::npos);
  expect_no_temporary_files();
}

TEST_F(Gannet, CompilersThatDoNotStart) {
  const std::string not_executable = script("gannet", "exit 0", 0644);
  EXPECT_EQ(compile("src", not_executable), "error failed to run gannet: Permission denied");
  expect_no_temporary_files();
  EXPECT_EQ(compile("src", bin_.path().string()), "error failed to run gannet: Permission denied");
  expect_no_temporary_files();
  const std::string bad_interpreter = (bin_ / "bad").string();
  halden::test::write_all(bad_interpreter, as_bytes(std::string_view("#!/no/such/shell\n")));
  fs::permissions(bad_interpreter, fs::perms(0755));
  EXPECT_EQ(compile("src", bad_interpreter), "error failed to run gannet: No such file or directory");
  expect_no_temporary_files();
}

TEST_F(Gannet, TemporaryDirectoryThatCannotBeUsed) {
  const std::string compiler = script("gannet", R"(: > "$4")");
  ScopedEnv missing("TMPDIR", (tmp_.path() / "missing").c_str());
  EXPECT_EQ(compile("src", compiler), "error write temp source: No such file or directory");
}

TEST_F(Gannet, ExplicitPath) {
  const std::string compiler = script("gannet", R"(printf 'x' > "$4")");
  EXPECT_EQ(detect(compiler), "ok \"" + compiler + "\"");
  // A path that does not exist: nothing else is searched.
  const std::string missing = (bin_ / "missing").string();
  ScopedEnv path("PATH", bin_.path().c_str());
  EXPECT_EQ(detect(missing), "ok null");
  EXPECT_EQ(compile("src", missing), kNotFound);
  // A directory exists; it is taken as the compiler.
  EXPECT_EQ(detect(bin_.path().string()), "ok \"" + bin_.path().string() + "\"");
}

class GannetSearch : public Gannet {
 protected:
  void SetUp() override {
    for (const char* fixed : {"/usr/local/bin/gannet", "/opt/homebrew/bin/gannet", "/usr/bin/gannet"}) {
      if (fs::exists(fixed)) GTEST_SKIP() << fixed << " is installed on this machine";
    }
    fs::create_directories(home_ / "go/bin");
    fs::create_directories(home_ / ".local/bin");
    fs::create_directories(work_ / "rel");
    previous_dir_ = fs::current_path();
    fs::current_path(work_);
  }
  void TearDown() override {
    if (!previous_dir_.empty()) fs::current_path(previous_dir_);
  }
  // An executable stand-in at `dir`/gannet.
  std::string place(const fs::path& dir) {
    const fs::path p = dir / "gannet";
    halden::test::write_all(p, as_bytes(std::string_view("#!/bin/sh\n: > \"$4\"\n")));
    fs::permissions(p, fs::perms(0755));
    return p.string();
  }

  halden::test::TempDir root_;
  fs::path home_ = root_ / "home", work_ = root_ / "work";
  fs::path previous_dir_;
  ScopedEnv home_env_{"HOME", nullptr};
  ScopedEnv path_env_{"PATH", nullptr};
};

TEST_F(GannetSearch, HomeBeforePathInOrder) {
  home_env_.set(home_.c_str());
  const std::string in_path = place(bin_.path());
  path_env_.set(bin_.path().c_str());
  for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EXPECT_EQ(detect(none), "ok \"" + in_path + "\"");
  }
  EXPECT_EQ(outcome(state_, "gannet_detect", R"({"gannetPath": null})"), "ok \"" + in_path + "\"");
  const std::string local = place(home_ / ".local/bin");
  EXPECT_EQ(detect(std::nullopt), "ok \"" + local + "\"");
  const std::string go = place(home_ / "go/bin");
  EXPECT_EQ(detect(std::nullopt), "ok \"" + go + "\"");
  // The search list's compiler also compiles.
  EXPECT_EQ(outcome(state_, "gannet_compile", R"({"source": "s"})"), R"(ok "")");
  // HOME unset, or not absolute: its places are left out.
  home_env_.set(nullptr);
  EXPECT_EQ(detect(std::nullopt), "ok \"" + in_path + "\"");
  home_env_.set("home");
  fs::create_directories(work_ / "home/go/bin");
  place(work_ / "home/go/bin");
  EXPECT_EQ(detect(std::nullopt), "ok \"" + in_path + "\"");
}

TEST_F(GannetSearch, PathEntriesThatAreEmptyOrRelativeAreSkipped) {
  // A compiler in the working directory and below it, never taken.
  place(work_);
  place(work_ / "rel");
  path_env_.set((":rel:.:./rel:" + bin_.path().string() + "/:").c_str());
  EXPECT_EQ(detect(std::nullopt), "ok null");
  EXPECT_EQ(outcome(state_, "gannet_compile", R"({"source": "s"})"), kNotFound);
  const std::string in_path = place(bin_.path());
  EXPECT_EQ(detect(std::nullopt), "ok \"" + in_path + "\"");  // "<dir>/" + "gannet"
  // PATH unset, or not UTF-8: no PATH places.
  path_env_.set(nullptr);
  EXPECT_EQ(detect(std::nullopt), "ok null");
  path_env_.set((bin_.path().string() + ":/x\xFF").c_str());
  EXPECT_EQ(detect(std::nullopt), "ok null");
}

}  // namespace
}  // namespace halden::app
