#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

// The value at quantile q (0..1) of the figures, nearest rank; 0 when there are none.
inline double Percentile(std::vector<double> values, double q)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    size_t i = static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(i, values.size() - 1)];
}
