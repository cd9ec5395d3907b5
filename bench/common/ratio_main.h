#pragma once
// Shared ending of the ratio benchmarks: run every registered benchmark, keep
// the best real time of each, and print "<label>=<measured/floor>" lines last
// (two decimals), or "<label>=nan" with exit 1 when either is missing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace brindle::bench {

class BestTimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const double t = r.GetAdjustedRealTime();
      auto [it, fresh] = best_.emplace(r.run_name.function_name, t);
      if (!fresh) it->second = std::min(it->second, t);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double best(const std::string& name) const {
    auto it = best_.find(name);
    return it == best_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> best_;
};

// One printed ratio: the best time of `measured` over the best of `floor`.
struct Ratio {
  const char* measured;
  const char* floor;
  const char* label;
};

// Prints one "<label>=<ratio>" line per ratio, in the order given.
inline int run_ratios_main(int argc, char** argv, std::initializer_list<Ratio> ratios) {
  benchmark::Initialize(&argc, argv);
  BestTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::fflush(stdout);
  int status = 0;
  for (const Ratio& r : ratios) {
    const double m = reporter.best(r.measured);
    const double f = reporter.best(r.floor);
    if (m <= 0 || f <= 0) {
      std::printf("%s=nan\n", r.label);
      status = 1;
    } else {
      std::printf("%s=%.2f\n", r.label, m / f);
    }
  }
  return status;
}

inline int run_ratio_main(int argc, char** argv, const char* measured, const char* floor, const char* label) {
  return run_ratios_main(argc, argv, {Ratio{measured, floor, label}});
}

}  // namespace brindle::bench
