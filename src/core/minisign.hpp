#pragma once
// Minisign signatures, as the update packages carry them. A public-key file
// is an untrusted comment line and a key line (base64 of "Ed", an 8-byte key
// id and the 32-byte Ed25519 key). A signature file is four lines: an
// untrusted comment, the signature (base64 of "Ed" or "ED", the key id and 64
// bytes), a trusted comment, and the global signature (base64 of 64 bytes)
// over the signature and the trusted comment. "Ed" signs the data itself, the
// prehashed "ED" signs its BLAKE2b-512 digest.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace cvx::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::string key;  // 32 bytes
};

struct Signature {
    bool prehashed = false;  // "ED"
    KeyId key_id{};
    std::string signature;  // 64 bytes
    std::string trusted_comment;
    std::string global_signature;  // 64 bytes
};

// As minisign prints a key id: the id read as a little-endian number, in
// upper-case hex digits without leading zeros.
std::string key_id_text(const KeyId& id);

// The text of a public-key file.
Result<PublicKey> parse_public_key(std::string_view file_text);
// The base64 of a public-key file, the form the configuration holds.
Result<PublicKey> decode_public_key(std::string_view file_base64);

// The text of a signature file.
Result<Signature> parse_signature(std::string_view file_text);
// The base64 of a signature file, the form the update feed sends.
Result<Signature> decode_signature(std::string_view file_base64);

// Checks, in this order, that the key ids agree, that the signature is the
// key's over the data (or its digest), and that the global signature covers
// the signature and the trusted comment. The error names the check that failed.
Status verify(const PublicKey& key, std::string_view data, const Signature& signature);

}  // namespace cvx::minisign
