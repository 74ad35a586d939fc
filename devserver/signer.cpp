/*
 * Holds one Ed25519 private key as an OpenSSL handle and signs messages with it. Every way of
 * making a signer from key material ends in the private constructor, which takes ownership of the
 * handle and caches the public key. Seeds get there through from_seed(), a PEM key goes there
 * directly. write_new_key() stores a generated seed in the raw form that from_file() reads back.
 */
#include "devserver/signer.hpp"

#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "devserver/text.hpp"

namespace cvx::devserver {

namespace {

std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error(fmt::format("cannot read key file {}", file.string()));
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

// Turns each pair of digits into one byte, so "7f" gives 7 * 16 + 15 = 127. On false, out may hold
// the pairs read before the bad one.
bool from_hex(std::string_view hex, std::string& out) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2) return false;
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = value(hex[i]), lo = value(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

}  // namespace

Signer::Signer(evp_pkey_st* key) : key_(key) {
    unsigned char pub[32];
    std::size_t len = sizeof pub;
    if (EVP_PKEY_get_raw_public_key(key_, pub, &len) != 1 || len != 32) {
        // A constructor that throws gets no destructor call, so the key it already owns is freed
        // here.
        EVP_PKEY_free(key_);
        throw std::runtime_error("cannot read the Ed25519 public key");
    }
    public_key_.assign(reinterpret_cast<const char*>(pub), len);
}

Signer::~Signer() { EVP_PKEY_free(key_); }

// The source is left with a null key, which EVP_PKEY_free() ignores in its destructor. It must not
// sign again until another signer is assigned to it.
Signer::Signer(Signer&& other) noexcept : key_(other.key_), public_key_(std::move(other.public_key_)) {
    other.key_ = nullptr;
}

Signer& Signer::operator=(Signer&& other) noexcept {
    if (this != &other) {
        EVP_PKEY_free(key_);
        key_ = other.key_;
        other.key_ = nullptr;
        public_key_ = std::move(other.public_key_);
    }
    return *this;
}

Signer Signer::generate() {
    unsigned char seed[32];
    if (RAND_bytes(seed, sizeof seed) != 1) throw std::runtime_error("no random bytes for a key");
    return from_seed(std::string_view(reinterpret_cast<const char*>(seed), sizeof seed));
}

Signer Signer::from_seed(std::string_view seed) {
    if (seed.size() != 32) throw std::runtime_error("an Ed25519 seed is 32 bytes");
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
    if (!key) throw std::runtime_error("cannot make an Ed25519 key from the seed");
    return Signer(key);
}

Signer Signer::from_file(const std::filesystem::path& file) {
    std::string content = read_file(file);
    // Tested on the untrimmed content: a raw seed may begin or end with a byte such as 0x20 or
    // 0x0a, which trim() would drop.
    if (content.size() == 32) return from_seed(content);
    std::string text = trim(content);
    std::string seed;
    // 64 digits and a final newline are 65 bytes, trimmed to 64 and decoded to 32.
    if (text.size() == 64 && from_hex(text, seed)) return from_seed(seed);
    if (text.starts_with("-----BEGIN")) {
        BIO* bio = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
        EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
        if (!key) throw std::runtime_error(fmt::format("{} holds no readable PEM private key", file.string()));
        // The PEM reader accepts other key types, and the constructor's length check would let
        // X25519 through, as its public key is 32 bytes too.
        if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
            EVP_PKEY_free(key);
            throw std::runtime_error(fmt::format("{} holds a private key that is not Ed25519", file.string()));
        }
        return Signer(key);
    }
    throw std::runtime_error(
        fmt::format("{} is neither a 32-byte seed, 64 hex digits nor a PEM Ed25519 key", file.string()));
}

std::string Signer::sign(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) throw std::runtime_error("out of memory");
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    // The digest stays null because Ed25519 does its own hashing, and the whole message goes in
    // with one call.
    bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) == 1 &&
              EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || len != 64) throw std::runtime_error("Ed25519 signing failed");
    return std::string(reinterpret_cast<const char*>(sig), len);
}

std::string Signer::sign_base64(std::string_view message) const { return base64_encode(sign(message)); }

std::string Signer::public_key_hex() const { return to_hex(public_key_); }

// For Ed25519 the raw private key is the seed itself, so from_seed(seed()) gives an equal key.
std::string Signer::seed() const {
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    if (EVP_PKEY_get_raw_private_key(key_, raw, &len) != 1 || len != 32)
        throw std::runtime_error("cannot read the Ed25519 seed");
    return std::string(reinterpret_cast<const char*>(raw), len);
}

Signer write_new_key(const std::filesystem::path& file) {
    Signer signer = Signer::generate();
    std::string seed = signer.seed();
    std::filesystem::path temp = file;
    // The temporary file sits in the target's directory, so the rename stays on one file system
    // and replaces an existing key in one step.
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error(fmt::format("cannot write key file {}", temp.string()));
        ::chmod(temp.c_str(), 0600);
        out.write(seed.data(), static_cast<std::streamsize>(seed.size()));
        // Flushing brings out a failed write, such as on a full disk; the throw then skips the
        // rename and leaves an earlier key file as it was.
        if (!out.flush()) throw std::runtime_error(fmt::format("cannot write key file {}", temp.string()));
    }
    std::filesystem::rename(temp, file);
    return signer;
}

}  // namespace cvx::devserver
