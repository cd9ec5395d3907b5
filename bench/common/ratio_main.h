#pragma once
// Shared ending of the ratio benchmarks: run every registered benchmark, keep
// the best real time of each, and print "<label>=<measured/floor>" as the last
// line (two decimals), or "<label>=nan" with exit 1 when either is missing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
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

inline int run_ratio_main(int argc, char** argv, const char* measured, const char* floor, const char* label) {
  benchmark::Initialize(&argc, argv);
  BestTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double m = reporter.best(measured);
  const double f = reporter.best(floor);
  std::fflush(stdout);
  if (m <= 0 || f <= 0) {
    std::printf("%s=nan\n", label);
    return 1;
  }
  std::printf("%s=%.2f\n", label, m / f);
  return 0;
}

}  // namespace brindle::bench
