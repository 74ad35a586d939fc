/*
 * Describes faults and deals them out by request path. The factories fill just the fields their
 * kind uses; tests add rules, and take() finds the first rule that fits, spends one use and
 * returns a copy for the caller to carry out. The mutex guards the rules and the applied count,
 * while the count of ended stalls is atomic and read without it.
 */
#include "devserver/faults.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace cvx::devserver {

namespace {
// A negative delay becomes 0, and one above kMaxStall is cut down to it.
std::chrono::milliseconds bounded(std::chrono::milliseconds d) {
    return std::clamp(d, std::chrono::milliseconds{0}, kMaxStall);
}
}  // namespace

Fault Fault::respond(int status, std::string body) {
    Fault f;
    f.kind = Kind::Status;
    f.status = status;
    f.body = std::move(body);
    return f;
}

Fault Fault::drop() {
    Fault f;
    f.kind = Kind::Drop;
    return f;
}

Fault Fault::stall(std::chrono::milliseconds delay) {
    Fault f;
    f.kind = Kind::Stall;
    f.delay = bounded(delay);
    return f;
}

Fault Fault::stall_mid_body(std::uint64_t after_bytes, std::chrono::milliseconds delay) {
    Fault f;
    f.kind = Kind::StallMidBody;
    f.offset = after_bytes;
    f.delay = bounded(delay);
    return f;
}

Fault Fault::cut(std::uint64_t after_bytes) {
    Fault f;
    f.kind = Kind::Cut;
    f.offset = after_bytes;
    return f;
}

Fault Fault::flip_byte(std::uint64_t offset) {
    Fault f;
    f.kind = Kind::FlipByte;
    f.offset = offset;
    return f;
}

Fault Fault::extra_bytes(std::uint64_t count) {
    Fault f;
    f.kind = Kind::ExtraBytes;
    // The count travels in offset; the kind tells which meaning it has.
    f.offset = count;
    return f;
}

Fault Fault::bad_signature() {
    Fault f;
    f.kind = Kind::BadSignature;
    return f;
}

Fault Fault::tampered_manifest() {
    Fault f;
    f.kind = Kind::TamperedManifest;
    return f;
}

Fault Fault::signature_text(std::string text) {
    Fault f;
    f.kind = Kind::SignatureText;
    f.body = std::move(text);
    return f;
}

bool Fault::is_content_fault() const {
    return kind == Kind::BadSignature || kind == Kind::TamperedManifest || kind == Kind::SignatureText;
}

std::string Fault::describe() const {
    switch (kind) {
        case Kind::Status: return fmt::format("status {}", status);
        case Kind::Drop: return "drop";
        case Kind::Stall: return fmt::format("stall {}ms", delay.count());
        case Kind::StallMidBody: return fmt::format("stall {}ms after {}", delay.count(), offset);
        case Kind::Cut: return fmt::format("cut {}", offset);
        case Kind::FlipByte: return fmt::format("flip {}", offset);
        case Kind::ExtraBytes: return fmt::format("extra {}", offset);
        case Kind::BadSignature: return "bad signature";
        case Kind::TamperedManifest: return "tampered manifest";
        case Kind::SignatureText: return "signature text";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // about a kind that is missing from it.
    return "fault";
}

void FaultScript::add(Rule rule) {
    std::lock_guard lock(mu_);
    rules_.push_back(std::move(rule));
}

void FaultScript::on_path(std::string path, Fault fault, int times) {
    add(Rule{std::move(path), false, std::move(fault), times});
}

void FaultScript::on_prefix(std::string prefix, Fault fault, int times) {
    add(Rule{std::move(prefix), true, std::move(fault), times});
}

void FaultScript::on_chunk(std::string_view digest, Fault fault, int times) {
    on_path(fmt::format("/chunks/{}", digest), std::move(fault), times);
}

std::optional<Fault> FaultScript::take(std::string_view path) {
    std::lock_guard lock(mu_);
    for (auto& rule : rules_) {
        // Spent rules stay in the list but are passed over, so rules for one path form a sequence:
        // a 503 once, then a drop once, gives exactly that order.
        if (rule.remaining == 0) continue;
        bool match = rule.prefix ? path.starts_with(rule.path) : path == rule.path;
        if (!match) continue;
        // kAlways is negative and never counted down, so such a rule hides later rules for the
        // paths it matches.
        if (rule.remaining > 0) --rule.remaining;
        ++applied_;
        Fault taken = rule.fault;
        // Stamps the copy, not the rule. A fault taken at count 2 has its stall ended once the
        // count is 3.
        taken.stall_ends_seen = stall_ends_.load();
        return taken;
    }
    return std::nullopt;
}

void FaultScript::clear() {
    std::lock_guard lock(mu_);
    // stall_ends_ is left alone: if it went back, a fault taken earlier could meet its own count
    // again.
    rules_.clear();
    applied_ = 0;
}

void FaultScript::end_stalls() { ++stall_ends_; }

std::size_t FaultScript::applied() const {
    std::lock_guard lock(mu_);
    return applied_;
}

std::size_t FaultScript::pending() const {
    std::lock_guard lock(mu_);
    // A rule with kAlways holds -1 and is not counted.
    return static_cast<std::size_t>(
        std::count_if(rules_.begin(), rules_.end(), [](const Rule& r) { return r.remaining > 0; }));
}

}  // namespace cvx::devserver
