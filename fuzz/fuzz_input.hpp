#pragma once
// Shared by the fuzz targets: cutting one input into the several texts a
// parser call takes, and stopping loudly when a property does not hold.
//
// An input is `selector byte` + parts separated by NUL bytes; the last part
// keeps everything after the last cut, NULs included, so the main text of a
// case (which goes last) can still hold them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace cvx::fuzz {

struct Input {
    std::uint8_t selector = 0;
    std::string_view rest;
};

inline Input take_selector(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return {};
    return {data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
}

template <std::size_t N>
std::array<std::string_view, N> split(std::string_view text) {
    std::array<std::string_view, N> parts{};
    for (std::size_t i = 0; i + 1 < N; ++i) {
        std::size_t cut = text.find('\0');
        if (cut == std::string_view::npos) {
            parts[i] = text;
            return parts;
        }
        parts[i] = text.substr(0, cut);
        text.remove_prefix(cut + 1);
    }
    parts[N - 1] = text;
    return parts;
}

// A broken property is a finding: abort, so that libFuzzer keeps the input and
// the corpus replay fails.
inline void check(bool holds, const char* property) {
    if (holds) return;
    std::fprintf(stderr, "fuzz property broken: %s\n", property);
    std::abort();
}

}  // namespace cvx::fuzz
