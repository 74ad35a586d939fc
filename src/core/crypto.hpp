#pragma once
// Hashing and signature checks on OpenSSL 3 (EVP, so SHA-256 uses the CPU's
// SHA extensions where present).
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

struct evp_md_ctx_st;

namespace cvx::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Blake2b512Digest = std::array<std::uint8_t, 64>;

// Lower-case hexadecimal.
std::string to_hex(const std::uint8_t* bytes, std::size_t size);
std::string to_hex(std::string_view bytes);
template <std::size_t N>
std::string to_hex(const std::array<std::uint8_t, N>& bytes) {
    return to_hex(bytes.data(), N);
}
// Accepts upper and lower case; fails on an odd length or a non-hex digit.
Result<std::string> from_hex(std::string_view hex);

// Streaming SHA-256: feed the bytes in any number of pieces, then finish once.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    void update(const void* data, std::size_t size);
    Sha256Digest finish();
    std::string finish_hex();
    // Starts a new digest, keeping the context.
    void reset();

private:
    evp_md_ctx_st* ctx_;
};

Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
// Reads the file in large blocks; the error is the operating system's text.
Result<std::string> sha256_file_hex(const std::filesystem::path& file);

Blake2b512Digest blake2b512(std::string_view bytes);
Result<Blake2b512Digest> blake2b512_file(const std::filesystem::path& file);

enum class Ed25519Outcome { Valid, Invalid };

// Ed25519 (RFC 8032, no context, no prehash) over `message` with a raw 32-byte
// public key and a 64-byte signature. A signature whose S half is not below
// the group order is Invalid. The error is for a key that is not 32 bytes or
// does not encode a curve point ("Cannot decompress Edwards point"), or a
// signature that is not 64 bytes ("signature error").
Result<Ed25519Outcome> ed25519_verify(std::string_view public_key, std::string_view message,
                                      std::string_view signature);

// Checks only the key: whether its 32 bytes encode a point of the curve.
Status ed25519_check_public_key(std::string_view public_key);

}  // namespace cvx::crypto
