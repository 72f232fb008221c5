// What the benchmark programs share to read their options and show their
// figures: whole-number options, medians with their range, table cells and
// the summary rows scripts/bench.sh gathers. Header only; no state.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace benchfigures {

// A number from an option's text; nothing when it is not a positive whole
// number within `limit`.
inline std::optional<long> positiveNumber(const char* text, long limit)
{
    if (!text || !*text)
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != 0 || value <= 0 || value > limit)
        return std::nullopt;
    return value;
}

// `value` in `format`; "-" for NaN (a figure that was not had).
inline std::string cell(double value, const char* format)
{
    if (std::isnan(value))
        return "-";
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The median of the repeats and their range; NaN where there is no figure.
struct Spread {
    double median = NAN;
    double min = NAN;
    double max = NAN;
};

// The spread of the figures that are numbers (NaNs are left out).
inline Spread spreadOf(std::vector<double> values)
{
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }), values.end());
    Spread spread;
    if (values.empty())
        return spread;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    spread.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    spread.min = values.front();
    spread.max = values.back();
    return spread;
}

// "MEDIAN (MIN-MAX)".
inline std::string spreadText(const Spread& s, const char* format)
{
    return cell(s.median, format) + " (" + cell(s.min, format) + "-" + cell(s.max, format) + ")";
}

// One row of the summary table on standard output:
// "ROW<TAB>what<TAB>ours<TAB>peer<TAB>ratio<TAB>goal".
inline void printSummaryRow(const std::string& what, const std::string& ours, const std::string& peer,
                            const std::string& ratio, const char* goal)
{
    std::printf("ROW\t%s\t%s\t%s\t%s\t%s\n", what.c_str(), ours.c_str(), peer.c_str(), ratio.c_str(), goal);
}

} // namespace benchfigures
