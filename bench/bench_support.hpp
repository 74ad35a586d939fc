#pragma once
// What the benchmark programs share: their failure exit, sizes on the
// command line and rates.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

namespace cvx::bench {

[[noreturn]] inline void fail(std::string_view program, const std::string& message) {
    std::cerr << program << ": " << message << "\n";
    std::exit(1);
}

// A byte count with an optional G or M suffix (binary multiples).
inline std::uint64_t parse_size(std::string text) {
    std::uint64_t mult = 1;
    char last = text.empty() ? '\0' : text.back();
    if (last == 'G' || last == 'g') mult = 1ull << 30;
    if (last == 'M' || last == 'm') mult = 1ull << 20;
    if (mult != 1) text.pop_back();
    return std::stoull(text) * mult;
}

// Decimal megabytes per second.
inline double mbps(std::uint64_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

}  // namespace cvx::bench
