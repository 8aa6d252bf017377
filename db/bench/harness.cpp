// The shared benchmark harness (see harness.h).
#include "harness.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <malloc.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include <tbb/global_control.h>
#include <tbb/info.h>

#include "base/allocator_settings.h"
#include "collection/btree_collection.h"
#include "storage/codec.h"

// Passed to posix_spawn in rss_row, so each probe child runs with this process's environment,
// including the HALDEN_BENCH_* variables read at startup.
extern char** environ;

namespace halden::bench {
namespace {

namespace stdfs = std::filesystem;

// One record per row registered through row(). function_name is the name given to Google
// Benchmark, and it is how reported runs are traced back to their group and role.
struct RowInfo {
  std::string function_name;  // "<group>/<name>"
  std::string group;
  std::string name;
  Role role;
};

// A function-local static, so the list is constructed on first use, whenever row() is first
// called. Entries keep registration order, and Finalize prints groups and rows in that order.
std::vector<RowInfo>& rows() {
  static std::vector<RowInfo> r;
  return r;
}

// A linear search that returns the first match. Null means the run was not registered through
// row(), and ReportRuns then passes it to the console unchanged.
const RowInfo* find_row(const std::string& function_name) {
  for (const RowInfo& r : rows()) {
    if (r.function_name == function_name) return &r;
  }
  return nullptr;
}

// Google Benchmark calls these with each repetition's value, and they yield the "min" and "max"
// aggregates that ReportRuns reads back to compute the spread.
double stat_min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double stat_max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// The figure of one aggregate run: the memory counter, the rate, or (for a
// row that sets neither) iterations per second of real time.
double figure_of(const benchmark::BenchmarkReporter::Run& run, bool* memory) {
  // The memory counter takes precedence, and *memory tells the printing code to use 1024-based
  // units and to read ratios as "below 1 is less".
  if (auto it = run.counters.find(kRssCounter); it != run.counters.end()) {
    *memory = true;
    return it->second.value;
  }
  *memory = false;
  if (auto it = run.counters.find("items_per_second"); it != run.counters.end()) {
    return it->second.value;
  }
  // The adjusted real time is in run.time_unit, so dividing by its multiplier gives seconds. For
  // example, 2 ms per iteration gives 0.002 s, which becomes 500 per second. A zero time yields 0
  // rather than dividing by zero.
  const double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
  return seconds > 0 ? 1.0 / seconds : 0.0;
}

// The real time per iteration of a run, in seconds.
double seconds_of(const benchmark::BenchmarkReporter::Run& run) {
  return run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
}

// Two rows of one group whose median times Finalize compares. proportional is the ratio expected
// if time grew in step with size, and it is printed beside the measured ratio.
struct GrowthPair {
  std::string group, small, large;
  double proportional;
};

std::vector<GrowthPair>& growth_pairs() {
  static std::vector<GrowthPair> pairs;
  return pairs;
}

// Figures are keyed by function name plus arguments, so each argument variant of a row gets its
// own figure. For example, "scan/ours" with args "1000" becomes "scan/ours/1000".
std::string row_key(const benchmark::BenchmarkReporter::Run& run) {
  std::string key = run.run_name.function_name;
  if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
  return key;
}

// Divides by 1000 for rates or 1024 for memory, at most three times, then prints three significant
// digits. For example, 1,500,000 becomes "1.5M/s" and 3,145,728 becomes "3 MiB". Values beyond the
// G unit stay in G.
std::string human(double v, bool memory) {
  const char* units[] = {"", "k", "M", "G"};
  const double base = memory ? 1024.0 : 1000.0;
  int u = 0;
  while (std::fabs(v) >= base && u < 3) {
    v /= base;
    ++u;
  }
  char buf[48];
  if (memory) {
    const char* mem_units[] = {"B", "KiB", "MiB", "GiB"};
    std::snprintf(buf, sizeof buf, "%.3g %s", v, mem_units[u]);
  } else {
    std::snprintf(buf, sizeof buf, "%.3g%s/s", v, units[u]);
  }
  return buf;
}

// The resident set size of this process, in bytes: total and anonymous.
std::pair<double, double> resident_bytes() {
  // The kernel reports these lines in kB, hence the factor of 1024. A line that is absent leaves
  // its value at 0.
  std::ifstream status("/proc/self/status");
  std::string line;
  double total = 0, anon = 0;
  while (std::getline(status, line)) {
    std::uint64_t kib = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %" SCNu64, &kib) == 1) total = 1024.0 * static_cast<double>(kib);
    if (std::sscanf(line.c_str(), "RssAnon: %" SCNu64, &kib) == 1) anon = 1024.0 * static_cast<double>(kib);
  }
  return {total, anon};
}

// The corpus size and the function of one memory probe, stored under the row's full name. The
// child process looks it up by that name in run_probe, so it must be registered in that process
// before main reaches the flag check.
struct Probe {
  std::size_t docs;
  RssProbe fn;
};
std::map<std::string, Probe>& probes() {
  static std::map<std::string, Probe> p;
  return p;
}

// Marks a probe child. main checks for it before Google Benchmark sees any arguments.
constexpr std::string_view kProbeFlag = "--halden_rss_probe=";

// Runs in the fresh process: builds the corpus, then measures what the probe
// adds. Memory freed by the corpus build is given back first, so that the
// probe's allocations cannot hide in it.
int run_probe(const std::string& name) {
  // Exit code 2 for an unknown name. The parent treats any nonzero exit as a failed probe.
  const auto it = probes().find(name);
  if (it == probes().end()) {
    std::fprintf(stderr, "no resident-memory probe named %s\n", name.c_str());
    return 2;
  }
  // The corpus is built before the first snapshot, so only the probe's own allocations fall
  // between the two readings. malloc_trim(0) returns free heap memory to the OS, so neither
  // snapshot carries freed pages.
  const Corpus& docs = corpus(it->second.docs);
  malloc_trim(0);
  const auto before = resident_bytes();
  // keep holds the probe's result alive until after the second reading, so the memory being
  // measured is still resident. The two differences are printed as integers, and rss_row parses
  // them with "%lf %lf".
  const std::shared_ptr<void> keep = it->second.fn(docs);
  malloc_trim(0);
  const auto after = resident_bytes();
  std::printf("%.0f %.0f\n", after.first - before.first, after.second - before.second);
  return 0;
}

}  // namespace

// ---- rows ------------------------------------------------------------------------

int repetitions() {
  // Parsed once and cached. A missing, non-numeric (atoi gives 0) or non-positive value means 5.
  // For example, "3" gives 3, while "abc" and "-2" both give 5.
  static const int n = [] {
    const char* v = std::getenv("HALDEN_BENCH_REPETITIONS");
    const int r = v != nullptr ? std::atoi(v) : 0;
    return r > 0 ? r : 5;
  }();
  return n;
}

// The row is recorded before registration so find_row knows its name when reports arrive. Only
// aggregates are reported, plus the min and max statistics. A row with one repetition gets no
// aggregates, which ReportRuns handles separately.
benchmark::internal::Benchmark* row(const std::string& group, const std::string& name, Role role,
                                    std::function<void(benchmark::State&)> fn) {
  const std::string full = group + "/" + name;
  rows().push_back({full, group, name, role});
  return benchmark::RegisterBenchmark(full.c_str(),
                                      [fn = std::move(fn)](benchmark::State& s) { fn(s); })
      ->Repetitions(repetitions())
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("min", stat_min)
      ->ComputeStatistics("max", stat_max);
}

// Only records the pair. Finalize compares the two rows after all runs, and it skips the pair
// silently if either row has no timed median.
void report_growth(const std::string& group, const std::string& small, const std::string& large,
                   double proportional) {
  growth_pairs().push_back({group, small, large, proportional});
}

// A linear search by key. An unknown key appends a default Figure, so figures_ keeps the order in
// which keys were first seen.
PeerReporter::Figure& PeerReporter::figure(const std::string& row_name) {
  for (auto& [name, f] : figures_) {
    if (name == row_name) return f;
  }
  return figures_.emplace_back(row_name, Figure{}).second;
}

void PeerReporter::ReportRuns(const std::vector<Run>& runs) {
  // Harness rows arrive as their aggregates: keep the median, min and max,
  // and print the median alone, labelled with the spread.
  std::vector<Run> shown;
  // A single-repetition row of the harness: its one successful iteration run stands for the
  // median, min and max.
  for (const Run& run : runs) {
    // A row of one repetition (a long one) has no aggregates: its one run is
    // its median, min and max.
    if (run.run_type == Run::RT_Iteration && run.repetitions == 1 && !run.error_occurred &&
        find_row(run.run_name.function_name) != nullptr) {
      Figure& f = figure(row_key(run));
      f.function_name = run.run_name.function_name;
      f.median = f.min = f.max = figure_of(run, &f.memory);
      f.seconds = seconds_of(run);
      f.seen = true;
      shown.push_back(run);
      continue;
    }
    // Runs of rows not registered here, and harness runs that are not aggregates, reach the
    // console unchanged.
    if (run.run_type != Run::RT_Aggregate || find_row(run.run_name.function_name) == nullptr) {
      shown.push_back(run);
      continue;
    }
    // Failed aggregates are dropped. Only the median is shown. The min and max are stored
    // silently, and other aggregates such as mean or stddev are neither stored nor shown.
    if (run.error_occurred) continue;
    Figure& f = figure(row_key(run));
    f.function_name = run.run_name.function_name;
    const double v = figure_of(run, &f.memory);
    if (run.aggregate_name == "median") {
      f.median = v;
      f.seconds = seconds_of(run);
      f.seen = true;
      // The anonymous-memory figure is taken from the median aggregate only.
      if (auto it = run.counters.find(kAnonCounter); it != run.counters.end()) f.anon = it->second.value;
      shown.push_back(run);
    } else if (run.aggregate_name == "min") {
      f.min = v;
    } else if (run.aggregate_name == "max") {
      f.max = v;
    }
  }
  // Only median aggregates get the spread label. For example, a median of 100, a min of 95 and a
  // max of 110 give "spread 15.0%". Single-repetition iteration runs are not labelled.
  for (Run& run : shown) {
    if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
    const Figure& f = figure(row_key(run));
    char spread[64];
    std::snprintf(spread, sizeof spread, "spread %.1f%%",
                  f.median != 0 ? 100.0 * std::fabs(f.max - f.min) / f.median : 0.0);
    run.report_label = run.report_label.empty() ? spread : run.report_label + ", " + spread;
  }
  // Errors of harness rows are shown as Google Benchmark shows them.
  for (const Run& run : runs) {
    if (run.error_occurred && find_row(run.run_name.function_name) != nullptr &&
        run.run_type == Run::RT_Iteration) {
      shown.push_back(run);
    }
  }
  if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
}

// Runs after the console reporter's own summary. Groups are printed in the order of their first
// registered row.
void PeerReporter::Finalize() {
  ConsoleReporter::Finalize();
  if (figures_.empty()) return;
  std::ostream& out = GetOutputStream();
  out << "\nversus peers: medians of " << repetitions()
      << " interleaved repetitions, spread = (max - min) / median\n";
  std::vector<std::string> groups;
  for (const RowInfo& r : rows()) {
    if (std::find(groups.begin(), groups.end(), r.group) == groups.end()) groups.push_back(r.group);
  }
  char line[512];
  for (const std::string& group : groups) {
    struct Entry {
      const RowInfo* info;
      std::string key;
      Figure fig;
    };
    // Ours first, then the peers, each in the order of registration.
    std::vector<Entry> entries;
    // Entries hold copies of the figures, and only figures with a median (seen) are listed.
    for (const Role role : {Role::Subject, Role::Peer}) {
      for (const RowInfo& r : rows()) {
        if (r.group != group || r.role != role) continue;
        for (const auto& [key, fig] : figures_) {
          if (fig.function_name == r.function_name && fig.seen) entries.push_back({&r, key, fig});
        }
      }
    }
    if (entries.empty()) continue;
    out << "\n" << group << "\n";
    for (const Entry& e : entries) {
      std::string value = human(e.fig.median, e.fig.memory);
      if (e.fig.memory) value += " (anon " + human(e.fig.anon, true) + ")";
      // substr drops the "group/" prefix. For example, key "scan/ours/1000" in group "scan" prints
      // as "ours/1000".
      std::snprintf(line, sizeof line, "  %-5s %-56s %28s   spread %5.1f%%\n",
                    e.info->role == Role::Subject ? "ours" : "peer",
                    e.key.substr(group.size() + 1).c_str(), value.c_str(),
                    e.fig.median != 0 ? 100.0 * std::fabs(e.fig.max - e.fig.min) / e.fig.median : 0.0);
      out << line;
    }
    // Each subject row is divided by each peer row, and peers with a zero median are skipped. For
    // example, ours at 2M/s against a peer at 1M/s prints 2x, while 50 MiB against 100 MiB prints
    // 0.5x, meaning less memory.
    for (const Entry& s : entries) {
      if (s.info->role != Role::Subject) continue;
      for (const Entry& p : entries) {
        if (p.info->role != Role::Peer || p.fig.median == 0) continue;
        const double ratio = s.fig.median / p.fig.median;
        std::snprintf(line, sizeof line, "  %-45s / %-45s %7.3gx %s\n",
                      s.key.substr(group.size() + 1).c_str(), p.key.substr(group.size() + 1).c_str(),
                      ratio, s.fig.memory ? "(memory: below 1 is less)" : "(rate: above 1 is faster)");
        out << line;
      }
    }
  }
  // Keys must match "group/small" and "group/large" exactly, so rows with arguments need them in
  // the names given to report_growth. The header is printed once, before the first pair found. For
  // example, 0.12 s over 0.01 s prints 12x beside a proportional 10x.
  bool growth_shown = false;
  for (const GrowthPair& g : growth_pairs()) {
    const Figure* small = nullptr;
    const Figure* large = nullptr;
    for (const auto& [key, fig] : figures_) {
      if (!fig.seen || fig.seconds <= 0) continue;
      if (key == g.group + "/" + g.small) small = &fig;
      if (key == g.group + "/" + g.large) large = &fig;
    }
    if (small == nullptr || large == nullptr) continue;
    if (!growth_shown) {
      out << "\ngrowth: the median time of the larger row over the smaller's\n";
      growth_shown = true;
    }
    std::snprintf(line, sizeof line,
                  "  %s: %s / %s: %.3gx the time (%.4g s / %.4g s; in proportion: %.3gx)\n",
                  g.group.c_str(), g.large.c_str(), g.small.c_str(), large->seconds / small->seconds,
                  large->seconds, small->seconds, g.proportional);
    out << line;
  }
  out.flush();
}

int main(int argc, char** argv) {
  // The allocator as Halden's programs set it (before any thread starts), for
  // every row of this process, ours and the peers' alike.
  (void)tune_allocator_for_database_process();
  // A probe child returns here before Google Benchmark is initialized, so its stdout carries only
  // the two numbers.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with(kProbeFlag)) return run_probe(std::string(a.substr(kProbeFlag.size())));
  }
  // Random interleaving is on by default unless the caller passed the flag with any value. It is
  // inserted after argv[0] so the program name stays first.
  std::vector<char*> args(argv, argv + argc);
  bool interleave_given = false;
  for (char* a : args) {
    if (std::string_view(a).starts_with("--benchmark_enable_random_interleaving")) interleave_given = true;
  }
  // A static, writable char array, because Initialize takes char** and the array must outlive
  // args.
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  if (!interleave_given) args.insert(args.begin() + 1, interleave);
  int n = static_cast<int>(args.size());
  // The null entry follows the argv convention, and n excludes it.
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  // Any argument Google Benchmark did not consume ends the run with exit code 1.
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

// ---- documents -------------------------------------------------------------------

Json user_doc(std::uint64_t id) {
  // Each document depends only on id, because the generator is seeded from id alone. A corpus
  // therefore comes out the same in every process, including a probe child that rebuilds it. The
  // fields draw from rng() in order, so adding or reordering a draw changes every later field.
  static const char* const kStatus[] = {"active", "inactive", "pending", "banned", "trial"};
  static const char* const kCities[] = {"Lisbon", "Oslo", "Turin", "Ghent", "Porto", "Bergen"};
  static const char* const kTags[] = {"alpha", "beta", "gamma", "delta", "news", "vip", "beta-tester"};
  std::mt19937_64 rng(id * 0x9e3779b97f4a7c15ull + 0x632be59bd9b4e019ull);
  Json doc = Json::object();
  doc.set("_id", Json(static_cast<unsigned long long>(id)));
  doc.set("_version", Json(1));
  doc.set("name", Json("user number " + std::to_string(id)));
  doc.set("email", Json("user" + std::to_string(id) + "@mail.example.org"));
  // Ranges: age is 18 to 77, balance is 0 to 9999.99, created_at falls in months 1 to 9 with days
  // 10 to 19, and there are 0 to 3 tags drawn with repeats allowed.
  doc.set("age", Json(static_cast<long long>(18 + rng() % 60)));
  doc.set("active", Json(rng() % 2 == 0));
  doc.set("status", Json(kStatus[rng() % 5]));
  doc.set("balance", Json(static_cast<double>(rng() % 1000000) / 100.0));
  doc.set("created_at", Json("2024-0" + std::to_string(1 + rng() % 9) + "-1" +
                             std::to_string(rng() % 10) + "T10:30:00Z"));
  JsonArray tags;
  for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) tags.emplace_back(kTags[rng() % 7]);
  doc.set("tags", Json(std::move(tags)));
  Json address = Json::object();
  address.set("street", Json(std::to_string(rng() % 300) + " Long Street Name"));
  address.set("city", Json(kCities[rng() % 6]));
  // zip is 10000 to 99998.
  address.set("zip", Json(std::to_string(10000 + rng() % 89999)));
  doc.set("address", std::move(address));
  Json stats = Json::object();
  stats.set("visits", Json(static_cast<long long>(rng() % 1000)));
  stats.set("score", Json(static_cast<double>(rng() % 10000) / 10.0));
  stats.set("last_login",
            Json("2025-0" + std::to_string(1 + rng() % 9) + "-2" + std::to_string(rng() % 8)));
  doc.set("stats", std::move(stats));
  doc.set("notes", Json("free text kept with the record, long enough to need the heap"));
  doc.set("referrer", Json(nullptr));
  return doc;
}

// Deterministic per id, like user_doc. Customer details are derived from customer_id rather than
// drawn, so one customer's name, email, phone, tier, street and zip match across orders, while the
// city and country are drawn per order.
Json order_doc(std::uint64_t id) {
  static const char* const kStatus[] = {"new",     "paid",      "packed",   "shipped",
                                        "delivered", "returned", "refunded", "cancelled"};
  static const char* const kTiers[] = {"bronze", "silver", "gold", "platinum"};
  static const char* const kCities[] = {"Lisbon", "Oslo", "Turin", "Ghent", "Porto", "Bergen"};
  static const char* const kCountries[] = {"PT", "NO", "IT", "BE", "PT", "NO"};
  static const char* const kProducts[] = {"desk lamp", "oak shelf", "wool blanket", "tea kettle",
                                          "linen towel", "steel pan", "glass vase", "cork board"};
  std::mt19937_64 rng(id * 0xd1b54a32d192ed03ull + 0x8bb84b93962eacc9ull);
  Json doc = Json::object();
  doc.set("_id", Json(static_cast<unsigned long long>(id)));
  doc.set("_version", Json(1));
  doc.set("number", Json("ORD-" + std::to_string(1000000 + id)));
  doc.set("status", Json(kStatus[rng() % 8]));
  doc.set("created_at", Json("2025-" + std::to_string(10 + rng() % 3) + "-" +
                             std::to_string(10 + rng() % 19) + "T" + std::to_string(10 + rng() % 14) +
                             ":" + std::to_string(10 + rng() % 50) + ":00Z"));
  // customer_id runs from 1 to kOrderCustomers inclusive.
  const std::uint64_t customer_id = 1 + rng() % kOrderCustomers;
  // One index picks both city and country, so the two always agree.
  const std::size_t city = rng() % 6;
  Json customer = Json::object();
  customer.set("id", Json(static_cast<unsigned long long>(customer_id)));
  customer.set("name", Json("Customer " + std::to_string(customer_id)));
  customer.set("email", Json("customer" + std::to_string(customer_id) + "@shop.example.com"));
  customer.set("phone", Json("+351 91" + std::to_string(1000000 + customer_id * 37 % 8999999)));
  customer.set("tier", Json(kTiers[customer_id % 4]));
  Json address = Json::object();
  address.set("street", Json(std::to_string(1 + customer_id % 300) + " Harbour Road"));
  address.set("city", Json(kCities[city]));
  address.set("country", Json(kCountries[city]));
  address.set("zip", Json(std::to_string(10000 + customer_id % 89999)));
  customer.set("address", std::move(address));
  doc.set("customer", std::move(customer));
  JsonArray items;
  long long total_cents = 0;
  // Each order has 2 to 5 lines, each with a quantity of 1 to 4 and a price of 1.99 to 201.98.
  for (int i = 0, n = 2 + static_cast<int>(rng() % 4); i < n; ++i) {
    const std::uint64_t product = rng() % 8;
    const long long qty = 1 + static_cast<long long>(rng() % 4);
    const long long price_cents = 199 + static_cast<long long>(rng() % 20000);
    Json line = Json::object();
    line.set("sku", Json("SKU-" + std::to_string(10000 + product * 100 + rng() % 100)));
    line.set("name", Json(kProducts[product]));
    line.set("category", Json(product < 4 ? "home" : "kitchen"));
    line.set("qty", Json(qty));
    line.set("price", Json(static_cast<double>(price_cents) / 100.0));
    items.push_back(std::move(line));
    // The total is summed in integer cents and converted once. For example, 2 × 1999 plus 1 × 500
    // gives 4498 cents, which becomes 44.98.
    total_cents += qty * price_cents;
  }
  doc.set("items", Json(std::move(items)));
  doc.set("total", Json(static_cast<double>(total_cents) / 100.0));
  doc.set("currency", Json("EUR"));
  doc.set("note", Json("leave the parcel with the neighbour if nobody answers the door"));
  return doc;
}

// One user_doc corpus per size, built on first request under the lock, so concurrent callers build
// it once. Returned references stay valid for the life of the process.
const Corpus& corpus(std::size_t n) {
  static std::mutex mu;
  static std::map<std::size_t, std::unique_ptr<Corpus>> built;
  std::lock_guard lock(mu);
  auto& c = built[n];
  if (!c) c = std::make_unique<Corpus>(make_corpus(n, user_doc));
  return *c;
}

// For each index, the encoded binary form and the JSON text come from the same document, so
// binary[i] and text[i] describe one record. An encoding failure aborts the program.
Corpus make_corpus(std::size_t n, const std::function<Json(std::uint64_t id)>& make) {
  Corpus c;
  c.binary.reserve(n);
  c.text.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Json doc = make(c.id(i));
    auto bin = codec::encode_doc(doc);
    if (!bin) die("encoding a benchmark document failed");
    c.binary.push_back(std::move(*bin));
    c.text.push_back(json::write(doc));
  }
  return c;
}

// ---- disk ------------------------------------------------------------------------

BenchDir::BenchDir() {
  // Uses HALDEN_BENCH_DIR if set, otherwise the system temp directory. mkdtemp replaces XXXXXX
  // with a unique name and creates the directory.
  const char* base = std::getenv("HALDEN_BENCH_DIR");
  const stdfs::path root = base != nullptr ? stdfs::path(base) : stdfs::temp_directory_path();
  std::string tmpl = (root / "halden-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("cannot create a directory in " + root.string());
  path_ = tmpl;
}

BenchDir::~BenchDir() {
  std::error_code ec;
  // Errors are ignored, so a destructor never throws.
  stdfs::remove_all(path_, ec);
}

// One directory per process, created on first use and removed by its static destructor at normal
// exit.
const BenchDir& shared_dir() {
  static BenchDir dir;
  return dir;
}

// Measures raw pwrite plus fdatasync of one record per iteration, with one item per iteration, so
// the rate is flushes per second.
void raw_flush_rate(benchmark::State& state, std::size_t record_bytes) {
  BenchDir dir;
  const int fd = ::open((dir / "raw").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) die("cannot create the raw flush file");
  // Blocks that exist already, so that a flush commits data and no new size.
  constexpr std::size_t kSpan = 64 << 20;
  const std::vector<char> zeros(1 << 20, 0);
  // The 64 MiB is written and synced before timing, so timed writes overwrite existing blocks.
  for (std::size_t off = 0; off < kSpan; off += zeros.size()) {
    if (::pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(off)) !=
        static_cast<ssize_t>(zeros.size())) {
      die("cannot fill the raw flush file");
    }
  }
  ::fsync(fd);
  const std::vector<char> record(record_bytes, 0x5a);
  std::size_t at = 0;
  for (auto _ : state) {
    if (::pwrite(fd, record.data(), record.size(), static_cast<off_t>(at)) !=
            static_cast<ssize_t>(record.size()) ||
        ::fdatasync(fd) != 0) {
      state.SkipWithError("write or fdatasync failed");
      break;
    }
    // The offset wraps so at + record size never exceeds kSpan. For example, with 4096-byte
    // records it steps 0, 4096, and so on, modulo 67,104,768.
    at = (at + record.size()) % (kSpan - record.size());
  }
  ::close(fd);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Calls die if a file cannot be opened or advised.
void evict_os_cache(const std::filesystem::path& dir) {
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY);
    if (fd < 0) die("cannot open " + entry.path().string());
    // Dirty pages are not dropped: write them first.
    ::fdatasync(fd);
    // A length of 0 means up to the end of the file.
    if (::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) die("posix_fadvise " + entry.path().string());
    ::close(fd);
  }
}

void fill_os_cache(const std::filesystem::path& dir) {
  std::vector<char> buf(1 << 20);
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY);
    if (fd < 0) die("cannot open " + entry.path().string());
    // Reads every byte into the page cache and discards it. A read error ends the loop just like
    // end of file.
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
}

std::string with_commas(std::size_t n) {
  std::string text = std::to_string(n);
  // Inserts from the right so earlier positions stay valid. For example, "1234567" becomes
  // "1234,567" at position 4, then "1,234,567" at position 1.
  for (int at = static_cast<int>(text.size()) - 3; at > 0; at -= 3) text.insert(static_cast<std::size_t>(at), ",");
  return text;
}

// The whole value must be a positive decimal number. "12k", "0" and an empty value all give
// fallback.
std::size_t size_from_environment(const char* var, std::size_t fallback) {
  const char* v = std::getenv(var);
  if (v == nullptr || *v == 0) return fallback;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  return *end == 0 && n > 0 ? static_cast<std::size_t>(n) : fallback;
}

// ---- one core ----------------------------------------------------------------------

namespace {

std::vector<int> thread_ids() {
  std::vector<int> ids;
  // Each entry in /proc/self/task is named by the id of one thread of this process.
  for (const auto& entry : stdfs::directory_iterator("/proc/self/task")) {
    ids.push_back(std::atoi(entry.path().filename().c_str()));
  }
  return ids;
}

}  // namespace

OneCore::OneCore() {
  // The scans' thread pool reads the process's affinity once, when first
  // used: let it do so now, unpinned, so that rows run later in this process
  // keep every processor.
  static const int processors = tbb::info::default_concurrency();
  (void)processors;
  // Caps the TBB thread pool at one thread for as long as this object holds the control.
  one_thread_ = std::make_shared<tbb::global_control>(tbb::global_control::max_allowed_parallelism, 1);
  // Pins to the processor this thread is on now, or to processor 0 if sched_getcpu fails.
  const int cpu = ::sched_getcpu();
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu < 0 ? 0 : cpu, &one);
  // Pinning the threads one by one races with threads being started: repeat
  // until a pass finds none left unpinned.
  for (bool found = true; found;) {
    found = false;
    for (const int tid : thread_ids()) {
      if (std::any_of(saved_.begin(), saved_.end(), [tid](const auto& s) { return s.first == tid; })) {
        continue;
      }
      cpu_set_t was;
      // The original mask bytes are kept per thread so the destructor can restore them. Threads
      // already saved are skipped on later passes.
      if (::sched_getaffinity(tid, sizeof was, &was) != 0) continue;  // ended meanwhile
      const auto* bytes = reinterpret_cast<const unsigned char*>(&was);
      saved_.emplace_back(tid, std::vector<unsigned char>(bytes, bytes + sizeof was));
      ::sched_setaffinity(tid, sizeof one, &one);
      found = true;
    }
  }
}

OneCore::~OneCore() {
  // Restores each thread pinned by the constructor to its own saved mask.
  for (auto& [tid, mask] : saved_) {
    ::sched_setaffinity(tid, mask.size(), reinterpret_cast<const cpu_set_t*>(mask.data()));
  }
  // Threads started while pinned inherited the one processor: give them the
  // affinity of the thread that made this object.
  if (saved_.empty()) return;
  // mine falls back to the first saved mask if this thread is not in saved_.
  const int self = static_cast<int>(::syscall(SYS_gettid));
  const std::vector<unsigned char>* mine = &saved_.front().second;
  for (const auto& s : saved_) {
    if (s.first == self) mine = &s.second;
  }
  for (const int tid : thread_ids()) {
    if (std::none_of(saved_.begin(), saved_.end(), [tid](const auto& s) { return s.first == tid; })) {
      ::sched_setaffinity(tid, mine->size(), reinterpret_cast<const cpu_set_t*>(mine->data()));
    }
  }
}

// The pin covers the whole call to fn, including any setup fn does before its timing loop.
std::function<void(benchmark::State&)> on_one_core(std::function<void(benchmark::State&)> fn) {
  return [fn = std::move(fn)](benchmark::State& state) {
    const OneCore pinned;
    fn(state);
  };
}

// ---- SQLite ----------------------------------------------------------------------

void die(const std::string& what) {
  // std::abort does not unwind, so destructors such as BenchDir's do not run.
  std::fprintf(stderr, "benchmark setup failed: %s\n", what.c_str());
  std::abort();
}

// SQLITE_PREPARE_PERSISTENT tells SQLite the statement will be reused many times.
Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt_, nullptr) != SQLITE_OK) {
    die(std::string(sql) + ": " + sqlite3_errmsg(db));
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Returns true for a row and false when done. Any other result code aborts the program.
bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) die(std::string("step: ") + sqlite3_errmsg(db_));
  return false;
}

void Statement::reset() { sqlite3_reset(stmt_); }

// Steps until done, then resets so the statement can run again. Under SQLite's rules, bindings
// survive a reset.
void Statement::run() {
  while (step()) {
  }
  reset();
}

Sqlite::Sqlite(const stdfs::path& path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    die("sqlite3_open_v2 " + path.string() + ": " + sqlite3_errmsg(db_));
  }
  // Write-ahead logging, which load_docs later checkpoints.
  exec("PRAGMA journal_mode=WAL");
}

Sqlite::~Sqlite() { sqlite3_close(db_); }

void Sqlite::exec(std::string_view sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    const std::string message = std::string(sql) + ": " + (err != nullptr ? err : "?");
    sqlite3_free(err);
    die(message);
  }
}

// Returns the first column of the first row as a 64-bit integer. A query with no row aborts the
// program.
std::int64_t Sqlite::scalar(std::string_view sql) {
  Statement st(db_, sql);
  if (!st.step()) die(std::string(sql) + ": no row");
  return sqlite3_column_int64(st.get(), 0);
}

void Sqlite::cache_whole_database() {
  // For example, 25,600 pages of 4096 bytes is 104,857,600 bytes, or 102,400 KiB. Scaled by 11/10
  // that is 112,640, plus 1024 gives "cache_size=-113664".
  const std::int64_t bytes = scalar("PRAGMA page_count") * scalar("PRAGMA page_size");
  // A negative cache size is in KiB; a tenth more for the schema and the
  // pages of work tables.
  exec("PRAGMA cache_size=-" + std::to_string(bytes / 1024 * 11 / 10 + 1024));
  // Table names are collected and that statement finalized before the scans begin. Reading every
  // column of every row then pulls all pages into the cache.
  std::vector<std::string> tables;
  {
    Statement list(db_, "SELECT name FROM sqlite_schema WHERE type='table'");
    while (list.step()) {
      tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list.get(), 0)));
    }
  }
  for (const std::string& t : tables) {
    Statement all(db_, "SELECT * FROM \"" + t + "\"");
    while (all.step()) {
      for (int c = 0; c < sqlite3_column_count(all.get()); ++c) {
        benchmark::DoNotOptimize(sqlite3_column_blob(all.get(), c));
      }
    }
  }
}

// One transaction for all inserts. Jsonb converts the text through jsonb(), and Stored binds the
// encoded binary form. SQLITE_STATIC is valid because ins.run() finishes with each row before the
// next bind, and the corpus outlives the call.
void Sqlite::load_docs(const Corpus& docs, Body body) {
  exec("CREATE TABLE docs(id INTEGER PRIMARY KEY, body)");
  exec("BEGIN");
  {
    Statement ins(db_, body == Body::Jsonb ? "INSERT INTO docs VALUES(?, jsonb(?))"
                                           : "INSERT INTO docs VALUES(?, ?)");
    for (std::size_t i = 0; i < docs.size(); ++i) {
      sqlite3_bind_int64(ins.get(), 1, static_cast<sqlite3_int64>(docs.id(i)));
      if (body == Body::Stored) {
        sqlite3_bind_blob(ins.get(), 2, docs.binary[i].data(),
                          static_cast<int>(docs.binary[i].size()), SQLITE_STATIC);
      } else {
        sqlite3_bind_text(ins.get(), 2, docs.text[i].data(), static_cast<int>(docs.text[i].size()),
                          SQLITE_STATIC);
      }
      ins.run();
    }
  }
  exec("COMMIT");
  // Readers then find every page in the database file, none in the log.
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// Holds one read transaction open across several queries until destruction.
ReadTransaction::ReadTransaction(Sqlite& db) : db_(db) { db_.exec("BEGIN"); }
ReadTransaction::~ReadTransaction() { db_.exec("COMMIT"); }

// ---- our stores -------------------------------------------------------------------

const char* store_name(Store kind) {
  switch (kind) {
    case Store::Memory: return "memory";
    case Store::DiskFirst: return "disk-first";
    case Store::DiskFirstCompressed: return "disk-first compressed";
  }
  return "?";
}

const char* body_name(Sqlite::Body body) {
  switch (body) {
    case Sqlite::Body::Text: return "JSON text";
    case Sqlite::Body::Jsonb: return "JSONB";
    case Sqlite::Body::Stored: return "our stored bytes";
  }
  return "?";
}

// serial gives each store a unique name in the shared directory. Records are inserted in corpus
// order and then persisted before the store is returned.
std::unique_ptr<BTreeStorage> make_store(Store kind, std::size_t n) {
  static std::atomic<int> serial{0};
  StorageOptions o;
  o.disk_first = kind != Store::Memory;
  o.compress = kind == Store::DiskFirstCompressed;
  o.auto_compact = false;
  auto opened = BTreeStorage::open_with_options("store" + std::to_string(serial++), shared_dir().path(),
                                                nullptr, o);
  if (!opened) die("opening a record store: " + opened.error().to_string());
  const Corpus& docs = corpus(n);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (!(*opened)->insert(docs.id(i), docs.binary[i])) die("filling a record store");
  }
  if (!(*opened)->persist()) die("flushing a record store");
  return std::move(*opened);
}

// One filled store per pair of kind and size, built once under the lock.
BTreeStorage& filled_store(Store kind, std::size_t n) {
  static std::mutex mu;
  static std::map<std::pair<Store, std::size_t>, std::unique_ptr<BTreeStorage>> built;
  std::lock_guard lock(mu);
  auto& s = built[{kind, n}];
  if (!s) s = make_store(kind, n);
  return *s;
}

void fresh_shared_sqlite(const benchmark::State& state, std::mutex& mu,
                         std::unique_ptr<BenchDir>& dir,
                         std::initializer_list<std::string_view> extra_sql) {
  // Only thread 0 recreates the database. Replacing dir destroys the previous BenchDir and removes
  // its files.
  if (state.thread_index() != 0) return;
  std::lock_guard lock(mu);
  dir = std::make_unique<BenchDir>();
  // setup is closed when this function returns, so the table and any extra SQL are in the file
  // before callers reopen it.
  Sqlite setup(dir->path() / "peer.sqlite");
  setup.exec("CREATE TABLE docs(id INTEGER PRIMARY KEY, body)");
  for (std::string_view sql : extra_sql) setup.exec(sql);
}

std::shared_ptr<BTreeCollection> stored_collection(const std::string& name,
                                                   const std::filesystem::path& dir,
                                                   const Corpus& docs, bool disk_first) {
  StorageOptions o;
  o.disk_first = disk_first;
  o.auto_compact = false;
  {
    // The store handle is released at the end of this block, before the collection opens the same
    // name.
    auto store = BTreeStorage::open_with_options(name, dir, nullptr, o);
    if (!store) die("opening the record store: " + store.error().to_string());
    for (std::size_t i = 0; i < docs.size(); ++i) {
      if (!(*store)->insert(docs.id(i), docs.binary[i])) die("filling the record store");
    }
    if (!(*store)->persist()) die("persisting the record store");
  }
  auto opened = BTreeCollection::open_resolved(name, dir, nullptr, nullptr, o, nullptr);
  if (!opened) die("opening the collection: " + opened.error().to_string());
  return *opened;
}

// One SQLite database per pair of body and size, loaded and fully cached on first request.
Sqlite& filled_sqlite(Sqlite::Body body, std::size_t n) {
  static std::mutex mu;
  static std::map<std::pair<Sqlite::Body, std::size_t>, std::unique_ptr<Sqlite>> built;
  std::lock_guard lock(mu);
  auto& db = built[{body, n}];
  if (!db) {
    static std::atomic<int> serial{0};
    db = std::make_unique<Sqlite>(shared_dir() / ("peer" + std::to_string(serial++) + ".sqlite"));
    db->load_docs(corpus(n), body);
    db->cache_whole_database();
  }
  return *db;
}

// ---- resident memory -------------------------------------------------------------

benchmark::internal::Benchmark* rss_row(const std::string& group, const std::string& name,
                                        Role role, std::size_t docs, RssProbe probe) {
  // Each iteration spawns this executable with the probe flag, reads "total anon" from the child's
  // stdout, and waits for it to exit. Iterations(1) makes each repetition a separate child, and
  // the median is taken across them.
  const std::string full = group + "/" + name;
  probes()[full] = Probe{docs, std::move(probe)};
  return row(group, name, role, [full, docs](benchmark::State& state) {
    double total = 0, anon = 0;
    for (auto _ : state) {
      int out[2];
      if (::pipe(out) != 0) die("pipe");
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      // The pipe's write end becomes the child's stdout. The parent closes its own copy so the
      // read loop sees end of file once the child exits.
      posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
      posix_spawn_file_actions_addclose(&actions, out[0]);
      const std::string flag = std::string(kProbeFlag) + full;
      char exe[] = "/proc/self/exe";
      char* child_argv[] = {exe, const_cast<char*>(flag.c_str()), nullptr};
      pid_t pid = 0;
      if (posix_spawn(&pid, exe, &actions, nullptr, child_argv, environ) != 0) die("posix_spawn");
      posix_spawn_file_actions_destroy(&actions);
      ::close(out[1]);
      std::string text;
      char buf[256];
      for (ssize_t r; (r = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(r));
      ::close(out[0]);
      int status = 0;
      ::waitpid(pid, &status, 0);
      // An abnormal exit, a nonzero code or unparsable output skips the row, with the child's
      // output as the message.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
          std::sscanf(text.c_str(), "%lf %lf", &total, &anon) != 2) {
        state.SkipWithError(("resident-memory probe failed: " + text).c_str());
        return;
      }
    }
    // Scales the figures to 100,000 documents. For example, with docs = 20,000 the factor is 5, so
    // 40 MiB is reported as 200 MiB.
    const double per = 100000.0 / static_cast<double>(docs);
    state.counters[kRssCounter] =
        benchmark::Counter(total * per, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
    state.counters[kAnonCounter] =
        benchmark::Counter(anon * per, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  })->Iterations(1)->Unit(benchmark::kMillisecond);
}

}  // namespace halden::bench
