#pragma once
// The stand-in's Ed25519 manifest key: made fresh, from a 32-byte seed, or
// read from a key file (the raw seed, its hex text, or a PEM private key).
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace cvx::devserver {

class Signer {
public:
    // A fresh key from the system's random source.
    static Signer generate();
    // `seed` must be 32 bytes.
    static Signer from_seed(std::string_view seed);
    // A file of exactly 32 bytes (the seed), of 64 hexadecimal digits (white
    // space around them allowed), or a PEM Ed25519 private key. Throws
    // std::runtime_error with the reason when the file is none of these.
    static Signer from_file(const std::filesystem::path& file);

    ~Signer();
    Signer(Signer&&) noexcept;
    Signer& operator=(Signer&&) noexcept;
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;

    // 64 bytes
    std::string sign(std::string_view message) const;
    // Standard base64 of sign(message)
    std::string sign_base64(std::string_view message) const;
    // The raw 32-byte public key and its 64 lower-case hexadecimal digits.
    const std::string& public_key() const { return public_key_; }
    std::string public_key_hex() const;
    // The raw 32-byte seed.
    std::string seed() const;

private:
    explicit Signer(evp_pkey_st* key);
    evp_pkey_st* key_ = nullptr;
    std::string public_key_;
};

// Writes a fresh 32-byte seed to `file` (readable by the owner only) and
// returns the signer made from it.
Signer write_new_key(const std::filesystem::path& file);

}  // namespace cvx::devserver
