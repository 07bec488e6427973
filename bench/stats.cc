// SPDX-License-Identifier: GPL-2.0-or-later
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <sstream>

#include "bench.h"

// Turns raw timings into summary figures, formats those for a report, and parses the command
// line's options. The report goes to stdout as Markdown table rows and as lines marked @summary
// with fields parted by bars. Rows and summary lines are flushed as they are printed, so they
// appear at once even when stdout is a pipe. Cell and field text is not escaped, so a bar inside
// it would shift the columns.
double micros_since(BenchClock::time_point start) {
  return std::chrono::duration<double, std::micro>(BenchClock::now() - start).count();
}

// Works on its own copy, so sorting leaves the caller's order alone. No samples gives a default
// Summary.
Summary summarize(std::vector<double> samples) {
  Summary s;
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  // Nearest rank, without interpolation: of ten samples the median is the fifth smallest (ceil 5,
  // index 4) and p90 the ninth. Below 100 samples p99 equals the maximum.
  auto rank = [&](double p) {
    size_t k = static_cast<size_t>(std::ceil(p * static_cast<double>(samples.size())));
    return samples[std::min(samples.size() - 1, k == 0 ? 0 : k - 1)];
  };
  s.count = samples.size();
  s.median = rank(0.5);
  s.p90 = rank(0.9);
  s.p99 = rank(0.99);
  s.min = samples.front();
  s.max = samples.back();
  s.mean = std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(s.count);
  return s;
}

std::string format_micros(double us) {
  char text[32];
  // Tested from the largest unit down: 12345 gives "12.3 ms", 1234 gives "1.23 ms".
  if (us >= 1e6)
    snprintf(text, sizeof text, "%.2f s", us / 1e6);
  else if (us >= 1e4)
    snprintf(text, sizeof text, "%.1f ms", us / 1e3);
  else if (us >= 1e3)
    snprintf(text, sizeof text, "%.2f ms", us / 1e3);
  else if (us >= 10)
    snprintf(text, sizeof text, "%.0f µs", us);
  else
    snprintf(text, sizeof text, "%.2f µs", us);
  return text;
}

std::string format_ratio(double subject, double baseline) {
  if (baseline <= 0) return "n/a";
  char text[32];
  snprintf(text, sizeof text, "%.2f×", subject / baseline);
  return text;
}

// A ratio equal to the goal counts as met, here and in verdict_at_least.
std::string verdict_at_most(double ratio, double goal) {
  return ratio <= goal ? "met" : "**missed**";
}

std::string verdict_at_least(double ratio, double goal) {
  return ratio >= goal ? "met" : "**missed**";
}

Options::Options(int argc, char** argv) {
  for (int i = 0; i + 1 < argc; ++i) {
    std::string key = argv[i];
    // The next word is the value even if it starts with dashes; a repeated key keeps its last
    // value, and a key at the very end is ignored.
    if (key.rfind("--", 0) == 0) values_[key.substr(2)] = argv[++i];
  }
}

std::string Options::text(const std::string& name, const std::string& fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

// The fallback covers only a missing option; a value with no leading number reads as 0.
long Options::number(const std::string& name, long fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 10);
}

// "1,8,64" gives three numbers and an empty text none; std::stoi throws on a word that is not a
// number.
std::vector<int> Options::numbers(const std::string& name, const std::string& fallback) const {
  std::vector<int> out;
  std::istringstream in(text(name, fallback));
  std::string word;
  while (std::getline(in, word, ',')) out.push_back(std::stoi(word));
  return out;
}

void summary_line(const std::string& figure, const std::string& value, const std::string& goal,
                  const std::string& verdict) {
  printf("@summary|%s|%s|%s|%s\n", figure.c_str(), value.c_str(), goal.c_str(), verdict.c_str());
  fflush(stdout);
}

void summary_item_line(int item, const std::string& figure, const std::string& value,
                       const std::string& goal, const std::string& verdict) {
  printf("@summary@%d|%s|%s|%s|%s\n", item, figure.c_str(), value.c_str(), goal.c_str(),
         verdict.c_str());
  fflush(stdout);
}

void table_header(const std::vector<std::string>& columns) {
  table_row(columns);
  std::string rule = "|";
  // Two columns give "|---|---|".
  for (size_t i = 0; i < columns.size(); ++i) rule += "---|";
  printf("%s\n", rule.c_str());
}

void table_row(const std::vector<std::string>& cells) {
  std::string line = "|";
  for (const std::string& cell : cells) line += " " + cell + " |";
  printf("%s\n", line.c_str());
  fflush(stdout);
}
