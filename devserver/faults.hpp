#pragma once
// Scripted faults: tests tell the stand-in to misbehave on chosen paths, a
// number of times or always, to drive the launcher's failure handling.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvx::devserver {

// The longest stall a fault may ask for; a stall also ends when the server stops.
inline constexpr std::chrono::milliseconds kMaxStall{120000};

struct Fault {
    enum class Kind {
        Status,            // answer `status` with `body` instead of the route
        Drop,              // close the connection without an answer
        Stall,             // wait `delay` before the headers
        StallMidBody,      // send `offset` bytes of the body, wait `delay`, send the rest
        Cut,               // send `offset` bytes of the body, then close the connection
        FlipByte,          // invert the body's byte at `offset` (the last byte when beyond)
        ExtraBytes,        // append `offset` bytes to the body (Content-Length counts them)
        BadSignature,      // signed envelope: a signature by another key
        TamperedManifest,  // signed envelope: the text changed after signing
        SignatureText,     // signed envelope: `body` as the signature text
    };

    Kind kind = Kind::Status;
    int status = 0;
    std::string body;
    std::chrono::milliseconds delay{0};
    std::uint64_t offset = 0;
    // FaultScript::stall_ends() when the fault was taken: its stall ends
    // once the count moves on.
    std::uint64_t stall_ends_seen = 0;

    static Fault respond(int status, std::string body = {});
    static Fault drop();
    static Fault stall(std::chrono::milliseconds delay);
    static Fault stall_mid_body(std::uint64_t after_bytes, std::chrono::milliseconds delay);
    static Fault cut(std::uint64_t after_bytes);
    static Fault flip_byte(std::uint64_t offset);
    static Fault extra_bytes(std::uint64_t count);
    static Fault bad_signature();
    static Fault tampered_manifest();
    static Fault signature_text(std::string text);

    // True for the kinds a route handler applies to its own content.
    bool is_content_fault() const;
    // A short text for the request log, such as "status 503" or "cut 1000".
    std::string describe() const;
};

// An ordered list of rules. A request takes the first rule that matches its
// path and has uses left, and uses it up by one.
class FaultScript {
public:
    static constexpr int kAlways = -1;

    void on_path(std::string path, Fault fault, int times = 1);
    void on_prefix(std::string prefix, Fault fault, int times = 1);
    // The download host's path of one chunk.
    void on_chunk(std::string_view digest, Fault fault, int times = 1);

    std::optional<Fault> take(std::string_view path);
    void clear();
    // How many faults have been applied since the start (or the last clear).
    std::size_t applied() const;
    // Rules with a limited count whose uses are not all taken.
    std::size_t pending() const;
    // Ends now, as though their delays had run out, the stalls of every
    // fault taken so far (those under way, and those whose answer has not
    // reached its stall yet), so that a test holds an answer for exactly as
    // long as it needs to. A fault taken later stalls as asked.
    void end_stalls();
    // Counts end_stalls() calls (see Fault::stall_ends_seen).
    std::uint64_t stall_ends() const { return stall_ends_.load(); }

private:
    struct Rule {
        std::string path;
        bool prefix = false;
        Fault fault;
        int remaining = 1;  // kAlways: no limit
    };
    void add(Rule rule);

    mutable std::mutex mu_;
    std::vector<Rule> rules_;
    std::size_t applied_ = 0;
    std::atomic<std::uint64_t> stall_ends_{0};
};

}  // namespace cvx::devserver
