// The benchmark binary: runs the selected benchmarks, prints how each packet-path benchmark
// compares with the bare library call it wraps, and exits non-zero when a packet-path benchmark
// allocated in its timed loop or any benchmark failed. CTest's bench_smoke runs it briefly.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/alloc_counter.hpp"
#include "bench/registry.hpp"

namespace {

using Run = benchmark::BenchmarkReporter::Run;

// measured is one benchmark instance's result for the summary: the median of its repetitions
// when there are several, else its single run.
struct measured {
  double cpuNs = 0;
  double allocsPerOp = -1;  // -1: no counter
  bool fromMedian = false;
};

// instanceKey is (function name, the rest of the instance's name such as "threads:4").
using instanceKey = std::pair<std::string, std::string>;

instanceKey keyOf(const Run& r) { return {r.run_name.function_name, r.run_name.threads}; }

double toNanoseconds(double t, benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kSecond:
      return t * 1e9;
    case benchmark::kMillisecond:
      return t * 1e6;
    case benchmark::kMicrosecond:
      return t * 1e3;
    case benchmark::kNanosecond:
      return t;
  }
  return t;
}

// checkingReporter prints like the console reporter and, on the side, checks the packet-path
// rule and keeps the results for the summary.
class checkingReporter : public benchmark::ConsoleReporter {
 public:
  explicit checkingReporter(OutputOptions o) : ConsoleReporter(o) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      check(r);
      record(r);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  const std::vector<std::string>& Failures() const { return failures; }
  const std::map<instanceKey, measured>& Results() const { return results; }

 private:
  void check(const Run& r) {
    const std::string name = r.benchmark_name();
    if (r.error_occurred) {
      failures.push_back(fmt::format("{}: {}", name, r.error_message));
      return;
    }
    if (!bench::IsPacketPath(r.run_name.function_name)) return;
    // stddev and cv say nothing a mean of zero does not already say.
    if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean" &&
        r.aggregate_name != "median") {
      return;
    }
    auto it = r.counters.find("allocs/op");
    if (it == r.counters.end()) {
      failures.push_back(fmt::format("{}: packet-path benchmark without allocs/op", name));
    } else if (it->second.value > 0) {
      failures.push_back(
          fmt::format("{}: {} allocs/op on the packet path", name, it->second.value));
    }
  }

  void record(const Run& r) {
    if (r.error_occurred) return;
    const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
    if (r.run_type == Run::RT_Aggregate && !median) return;
    measured& m = results[keyOf(r)];
    if (m.fromMedian && !median) return;
    m.cpuNs = toNanoseconds(r.GetAdjustedCPUTime(), r.time_unit);
    auto it = r.counters.find("allocs/op");
    m.allocsPerOp = it == r.counters.end() ? -1 : it->second.value;
    m.fromMedian = median;
  }

  std::vector<std::string> failures;
  std::map<instanceKey, measured> results;
};

std::string instanceName(const instanceKey& k) {
  return k.second.empty() ? k.first : k.first + "/" + k.second;
}

std::string allocsText(double a) { return a < 0 ? "-" : fmt::format("{:.3g}", a); }

void printSummary(const std::map<instanceKey, measured>& results) {
  bool header = false;
  for (const auto& [function, raw] : bench::Pairs()) {
    for (const auto& [key, m] : results) {
      if (key.first != function) continue;
      auto r = results.find({raw, key.second});
      if (r == results.end()) continue;
      if (!header) {
        std::printf("\nCPU time per operation%s, against the bare library call:\n",
                    m.fromMedian ? " (median of the repetitions)" : "");
        std::printf("%-28s %10s %10s   %-28s %10s %10s %7s\n", "benchmark", "ns/op", "allocs/op",
                    "library call", "ns/op", "allocs/op", "ratio");
        header = true;
      }
      std::printf("%-28s %10.1f %10s   %-28s %10.1f %10s %7.2f\n", instanceName(key).c_str(),
                  m.cpuNs, allocsText(m.allocsPerOp).c_str(), instanceName(r->first).c_str(),
                  r->second.cpuNs, allocsText(r->second.allocsPerOp).c_str(),
                  r->second.cpuNs > 0 ? m.cpuNs / r->second.cpuNs : 0.0);
    }
  }
  std::fflush(stdout);
}

// counterSeesAllocations checks that the counter replaced the allocator for the whole process:
// operator new, glibc's own calls (strdup) and a shared library's (OpenSSL's) must all count.
// Without that, a zero allocs/op would prove nothing.
bool counterSeesAllocations() {
  auto counts = [](auto allocateAndFree) {
    const std::uint64_t before = bench::ThreadAllocs();
    allocateAndFree();
    return bench::ThreadAllocs() > before;
  };
  const bool byNew = counts([] {
    auto* volatile p = new int(1);
    delete p;
  });
  const bool byLibc = counts([] { std::free(strdup("x")); });
  const bool byOpenSSL = counts([] { OPENSSL_free(OPENSSL_malloc(16)); });
  if (!byNew || !byLibc || !byOpenSSL) {
    std::fprintf(stderr,
                 "FAIL the allocation counter misses allocations (new %d, libc %d, OpenSSL %d)\n",
                 byNew, byLibc, byOpenSSL);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!counterSeesAllocations()) return 1;
  checkingReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                  : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  printSummary(reporter.Results());
  for (const std::string& f : reporter.Failures()) std::fprintf(stderr, "FAIL %s\n", f.c_str());
  return reporter.Failures().empty() ? 0 : 1;
}
