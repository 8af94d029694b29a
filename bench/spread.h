// The median and the range of a bench's repeated figures, as the benches print them beside the
// program they are measured against.
//
//   const Spread ours = spread_of(times);  // times not empty
//   std::printf("%s\n", format_spread(ours).c_str());  // "12.3 (11.0-15.8)"
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace kelvane::bench {

struct Spread {
  double median = 0;
  double min = 0;
  double max = 0;
};

// The spread of `values`, which must not be empty.
inline Spread spread_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

// "median (min-max)", one decimal each.
inline std::string format_spread(const Spread& s) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f (%.1f-%.1f)", s.median, s.min, s.max);
  return text;
}

}  // namespace kelvane::bench
