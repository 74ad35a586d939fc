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

// Walks the "--name [value]" arguments: `handle` gets each name and a
// function that takes the value after it, and answers false for a name it
// does not know. An unknown name or a missing value fails the program.
template <class Handle>
void parse_options(int argc, char** argv, std::string_view program, Handle handle) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail(program, name + " needs a value");
            return argv[++i];
        };
        if (!handle(name, value)) fail(program, "unknown option " + name);
    }
}

// Decimal megabytes per second.
inline double mbps(std::uint64_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

}  // namespace cvx::bench
