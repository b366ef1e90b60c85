// Summary: min, median, 90th and 95th percentiles and max of a set of measurements (nearest rank),
// as the session benchmark prints them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace varnel::bench {

struct Summary {
    std::size_t count = 0;
    double min = 0.0;
    double median = 0.0;
    double p90 = 0.0;
    double p95 = 0.0;
    double max = 0.0;
};

inline Summary summarise(std::vector<double> values) {
    Summary s;
    s.count = values.size();
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    // Nearest rank: the smallest value with at least q of the set at or below it.
    const auto rank = [&](double q) {
        const auto r = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
        return values[std::clamp<std::size_t>(r, 1, values.size()) - 1];
    };
    s.min = values.front();
    s.median = rank(0.5);
    s.p90 = rank(0.9);
    s.p95 = rank(0.95);
    s.max = values.back();
    return s;
}

}  // namespace varnel::bench
