/*
 * Splits version text into its parts, joins them again and orders two versions. Parsing cuts from
 * the end, first at the plus sign, then at the hyphen, and reads what is left as three numbers; an
 * error at any stage quotes the whole input. The ordering relies on a check made while parsing:
 * numeric identifiers carry no leading zeros.
 */
#include "core/semver.hpp"

#include <charconv>

#include <fmt/format.h>

namespace cvx::semver {

namespace {

bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A value beyond 64 bits makes from_chars report an error, so 18446744073709551616 is refused, not
// wrapped. A lone 0 passes, 01 does not.
bool parse_number(std::string_view part, std::uint64_t& out) {
    if (!is_digits(part) || (part.size() > 1 && part.front() == '0')) return false;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
    return ec == std::errc{} && ptr == part.data() + part.size();
}

// Calls `each` with every dot-separated identifier; false when one is empty.
template <class F>
bool for_each_identifier(std::string_view text, F&& each) {
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || !each(part)) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool valid_identifier_chars(std::string_view part) {
    for (char c : part)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    return true;
}

// Comparing lengths first avoids a conversion, so digit strings too long for 64 bits still order
// by value: 9 comes before 10 because one digit is fewer than two.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    const bool na = is_digits(a), nb = is_digits(b);
    if (na && nb) {
        // Equal-length digit strings without leading zeros compare as numbers.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
    Version v;
    std::string_view core = text;
    // Build metadata may contain a hyphen, so it must come off before the search for one:
    // 1.0.0+a-b has no pre-release.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        if (!for_each_identifier(v.build, valid_identifier_chars))
            return err(fmt::format("invalid build metadata in version `{}`", text));
        core = core.substr(0, plus);
    }
    // Only the first hyphen splits; later ones belong to the identifiers, so 1.0.0-x-y gives x-y.
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(core.substr(dash + 1));
        bool ok = for_each_identifier(v.pre, [](std::string_view part) {
            return valid_identifier_chars(part) && !(is_digits(part) && part.size() > 1 && part.front() == '0');
        });
        if (!ok) return err(fmt::format("invalid pre-release in version `{}`", text));
        core = core.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        auto dot = core.find('.', start);
        if ((i < 2) == (dot == std::string_view::npos))
            return err(fmt::format("version `{}` is not major.minor.patch", text));
        auto part = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!parse_number(part, *parts[i])) return err(fmt::format("invalid number in version `{}`", text));
        start = dot + 1;
    }
    return v;
}

std::string Version::to_string() const {
    std::string s = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

std::strong_ordering precedence(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // false orders before true, so the side that has a pre-release is the lower one; two empty
    // ones are equal.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
    std::string_view pa = a.pre, pb = b.pre;
    while (true) {
        auto da = pa.find('.'), db = pb.find('.');
        if (auto c = compare_identifier(pa.substr(0, da), pb.substr(0, db)); c != 0) return c;
        // Equal so far: the side with identifiers left is greater, so alpha comes before alpha.1.
        if (da == std::string_view::npos || db == std::string_view::npos)
            return (da != std::string_view::npos) <=> (db != std::string_view::npos);
        pa.remove_prefix(da + 1);
        pb.remove_prefix(db + 1);
    }
}

}  // namespace cvx::semver
