/*
 * Turns minisign key and signature texts into fixed-size fields and checks data against them. The
 * decode functions remove an outer base64 layer and hand the text to the parse functions, which
 * split it into lines, decode the base64 ones and check each length before cutting fields at fixed
 * offsets. The two parsed values then meet in verify, where a mismatch comes back as an error,
 * just like a failed check.
 */
#include "core/minisign.hpp"

#include <vector>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/crypto.hpp"

namespace cvx::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Lines without their ends ("\n" or "\r\n"); a final line end adds no line.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's text, which must outlive them. Two lines with a final "\n"
    // give two entries, since the text is empty after the second; a blank line in between still
    // counts as one.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        // Must come before the cut below: npos + 1 wraps to 0, so nothing would be removed and the
        // loop would not end.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// Reads eight bytes from the start without a length check, so callers check the decoded size
// first.
KeyId key_id_at(std::string_view bytes) {
    KeyId id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(bytes[i]);
    return id;
}

}  // namespace

std::string key_id_text(const KeyId& id) {
    std::uint64_t n = 0;
    // Goes from the last byte to the first, so that byte 0 ends up lowest: an id of 01 02 followed
    // by six zeros gives 0x201, printed as "201".
    for (std::size_t i = id.size(); i-- > 0;) n = n << 8 | id[i];
    return fmt::format("{:X}", n);
}

Result<PublicKey> parse_public_key(std::string_view file_text) {
    auto lines = lines_of(file_text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
        return err("a public key file is an untrusted comment line and a key line");
    auto bytes = base64::decode(lines[1]);
    if (!bytes) return err(fmt::format("the key line is not base64: {}", bytes.error()));
    // 2 bytes of algorithm, 8 of key id and 32 of key make 42; the offsets 2 and 10 below rest on
    // this.
    if (bytes->size() != 42) return err(fmt::format("the key line holds {} bytes, not 42", bytes->size()));
    if (bytes->substr(0, 2) != "Ed") return err("the key is not an Ed25519 key");
    PublicKey key{key_id_at(std::string_view(*bytes).substr(2, 8)), bytes->substr(10)};
    // Refuses an unusable key while parsing, before any signature is checked with it.
    if (auto point = crypto::ed25519_check_public_key(key.key); !point)
        return err(fmt::format("the key is not usable: {}", point.error()));
    return key;
}

Result<PublicKey> decode_public_key(std::string_view file_base64) {
    auto text = base64::decode(file_base64);
    if (!text) return err(fmt::format("the public key is not base64: {}", text.error()));
    return parse_public_key(*text);
}

Result<Signature> parse_signature(std::string_view file_text) {
    auto lines = lines_of(file_text);
    if (lines.size() != 4) return err(fmt::format("a signature file has 4 lines, not {}", lines.size()));
    if (!lines[0].starts_with(kUntrusted)) return err("the first line of the signature is not an untrusted comment");
    if (!lines[2].starts_with(kTrusted)) return err("the third line of the signature is not a trusted comment");
    auto sig = base64::decode(lines[1]);
    if (!sig) return err(fmt::format("the signature line is not base64: {}", sig.error()));
    // 2 + 8 + 64 bytes, so everything from offset 10 on is the signature itself.
    if (sig->size() != 74) return err(fmt::format("the signature line holds {} bytes, not 74", sig->size()));
    const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED") return err("the signature algorithm is neither Ed nor ED");
    auto global = base64::decode(lines[3]);
    if (!global) return err(fmt::format("the global signature is not base64: {}", global.error()));
    if (global->size() != 64) return err(fmt::format("the global signature holds {} bytes, not 64", global->size()));
    Signature s;
    s.prehashed = algorithm == "ED";
    s.key_id = key_id_at(std::string_view(*sig).substr(2, 8));
    s.signature = sig->substr(10);
    // Kept without its prefix and line end, because verify joins exactly these bytes to the
    // signature.
    s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    s.global_signature = std::move(*global);
    return s;
}

Result<Signature> decode_signature(std::string_view file_base64) {
    auto text = base64::decode(file_base64);
    if (!text) return err(fmt::format("the signature is not base64: {}", text.error()));
    return parse_signature(*text);
}

Status verify(const PublicKey& key, std::string_view data, const Signature& signature) {
    if (signature.key_id != key.key_id)
        return err(fmt::format("the signature's key id {} is not the public key's {}", key_id_text(signature.key_id),
                               key_id_text(key.key_id)));
    // Declared outside the branch because data becomes a view of it and is still read by the check
    // below.
    std::string digest;
    if (signature.prehashed) {
        auto d = crypto::blake2b512(data);
        digest.assign(reinterpret_cast<const char*>(d.data()), d.size());
        data = digest;
    }
    auto valid = crypto::ed25519_verify(key.key, data, signature.signature);
    if (!valid) return err(fmt::format("the signature cannot be checked: {}", valid.error()));
    if (*valid != crypto::Ed25519Outcome::Valid) return err("the signature does not match the data");
    // The global signature is over the 64 raw signature bytes directly followed by the comment
    // text, with no separator.
    const std::string signed_comment = signature.signature + signature.trusted_comment;
    auto global = crypto::ed25519_verify(key.key, signed_comment, signature.global_signature);
    if (!global) return err(fmt::format("the global signature cannot be checked: {}", global.error()));
    if (*global != crypto::Ed25519Outcome::Valid)
        return err("the global signature does not match the signature and its trusted comment");
    return {};
}

}  // namespace cvx::minisign
