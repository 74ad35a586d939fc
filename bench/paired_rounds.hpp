#pragma once
// How every benchmark compares the launcher with a reference: in rounds,
// each the reference and then the launcher, one right after the other, with
// `sync` before each so that neither pays for the other's writeback. The
// machine's pace swings from one minute to the next (the disk by a factor of
// three); a round's two runs see nearly the same machine, so the ratio of
// each round is what is compared, and its median over the rounds is the
// figure, with the spread printed on a row of its own.
//
//   auto dd = cvx::bench::paired_rounds(rounds, [&] { return reference_rate(); },
//                                       [&] { return launcher_rate(); });
//   std::cout << dd.spread_row("launcher / one dd stream") << std::endl;
//   ... dd.ratio().median ...
//
// Both sides give a rate of the same kind (larger is faster), so a ratio
// above 1 means the launcher was faster.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace cvx::bench {

// Fewer rounds than this tell nothing about the spread.
inline constexpr int kMinRounds = 5;

struct Spread {
    double min = 0;
    double median = 0;
    double max = 0;
};

// The median of an even count is the mean of the two middle values.
inline Spread spread_of(std::vector<double> values) {
    if (values.empty()) throw std::logic_error("no values to take a spread of");
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {values.front(), median, values.back()};
}

struct PairedRounds {
    std::vector<double> reference;  // the reference's rate in each round
    std::vector<double> launcher;   // the launcher's rate in each round
    std::vector<double> ratios;     // launcher / reference, round by round

    Spread ratio() const { return spread_of(ratios); }
    Spread reference_rate() const { return spread_of(reference); }
    Spread launcher_rate() const { return spread_of(launcher); }

    // "<what>: min A, median B, max C over N paired rounds"
    std::string spread_row(std::string_view what) const {
        const Spread s = ratio();
        return fmt::format("{}: min {:.2f}, median {:.2f}, max {:.2f} over {} paired rounds", what, s.min, s.median,
                           s.max, ratios.size());
    }
};

// Called after each round with its number (from 1) and the two rates.
using RoundReport = std::function<void(int round, double reference, double launcher)>;

// `rounds` rounds (at least kMinRounds) of sync, `reference()`, sync,
// `launcher()`; each returns its rate.
template <class Reference, class Launcher>
PairedRounds paired_rounds(int rounds, Reference&& reference, Launcher&& launcher, const RoundReport& report = {}) {
    PairedRounds out;
    rounds = std::max(rounds, kMinRounds);
    for (int round = 1; round <= rounds; ++round) {
        ::sync();
        const double ref = reference();
        ::sync();
        const double ours = launcher();
        out.reference.push_back(ref);
        out.launcher.push_back(ours);
        out.ratios.push_back(ours / ref);
        if (report) report(round, ref, ours);
    }
    return out;
}

// A program's --rounds value: never fewer than kMinRounds.
inline int rounds_option(const std::string& value) { return std::max(kMinRounds, std::stoi(value)); }

}  // namespace cvx::bench
