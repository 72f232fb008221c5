// What the benchmark programs share to read their options and show their
// figures: whole-number options, elapsed times, means and quantiles,
// medians with their range, table cells and the summary rows
// scripts/bench.sh gathers. Header only; no state.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace benchfigures {

using Clock = std::chrono::steady_clock;

inline double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}
inline double secondsSince(Clock::time_point start)
{
    return secondsBetween(start, Clock::now());
}
// When call `i` (from 0) of a series paced at `rate` per second from
// `start` is due.
inline Clock::time_point pacedDue(Clock::time_point start, long i, long rate)
{
    return start + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(static_cast<double>(i) / static_cast<double>(rate)));
}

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

// The value of `program`'s command-line `option`: a positive whole number
// within `limit`; otherwise says so on stderr and ends the program with
// exit code 2.
inline long numberOption(const char* program, const std::string& option, const char* value, long limit)
{
    const std::optional<long> parsed = positiveNumber(value, limit);
    if (!parsed) {
        std::fprintf(stderr, "%s: %s needs a whole number from 1 to %ld\n", program, option.c_str(), limit);
        std::exit(2);
    }
    return *parsed;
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

// The nearest-rank quantile (`share` 0.5: the median, 0.99: p99) of
// `values`; NaN when there are none.
inline double quantile(std::vector<double> values, double share)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    const size_t index = static_cast<size_t>(std::ceil(share * static_cast<double>(values.size())));
    return values[std::min(values.size() - 1, index == 0 ? 0 : index - 1)];
}

// The mean of `values`; NaN when there are none.
inline double mean(const std::vector<double>& values)
{
    double sum = 0;
    for (double v : values)
        sum += v;
    return values.empty() ? NAN : sum / static_cast<double>(values.size());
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
