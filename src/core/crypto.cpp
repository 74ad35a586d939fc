#include "core/crypto.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

namespace cvx::crypto {

namespace {

constexpr std::size_t kFileBlock = 1 << 20;

std::string errno_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Reads a file block by block into `feed`; the error is the OS's text. The
// open never waits: a named pipe where the file belongs reads as empty
// instead of holding the caller until something opens its other end.
template <class Feed>
Status read_file_blocks(const std::filesystem::path& file, Feed&& feed) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return err(errno_text(errno));
    std::FILE* f = ::fdopen(fd, "rb");
    if (!f) {
        int e = errno;
        ::close(fd);
        return err(errno_text(e));
    }
    std::vector<char> buf(kFileBlock);
    for (;;) {
        std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
        if (n > 0) feed(std::string_view(buf.data(), n));
        if (n < buf.size()) {
            if (std::ferror(f)) {
                int e = errno;
                std::fclose(f);
                return err(errno_text(e));
            }
            break;
        }
    }
    std::fclose(f);
    return {};
}

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BnCtxDeleter {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnDeleter {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// The order L of the Ed25519 base point, little-endian.
constexpr std::uint8_t kGroupOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// S below L is what makes a signature non-malleable; checked here rather than
// trusted to the library, since a signature with S + L verifies otherwise.
bool scalar_is_reduced(const unsigned char* s) {
    for (int i = 31; i >= 0; --i) {
        if (s[i] < kGroupOrder[i]) return true;
        if (s[i] > kGroupOrder[i]) return false;
    }
    return false;  // equal to L
}

// Whether the 32 bytes name a point of the curve -x^2 + y^2 = 1 + d x^2 y^2:
// x^2 = (y^2 - 1) / (d y^2 + 1) must have a square root mod p. OpenSSL only
// finds out inside the verification, where a bad key looks like a bad
// signature, so the key is checked on its own first.
bool decodes_to_point(const unsigned char* key) {
    std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
    if (!ctx) throw std::bad_alloc();
    unsigned char y_bytes[32];
    std::memcpy(y_bytes, key, 32);
    y_bytes[31] &= 0x7F;  // the top bit is the sign of x

    Bn p(BN_new()), y(BN_lebin2bn(y_bytes, 32, nullptr)), d(BN_new()), t(BN_new()), u(BN_new()), v(BN_new()),
        x2(BN_new()), num(BN_new());
    if (!p || !y || !d || !t || !u || !v || !x2 || !num) throw std::bad_alloc();
    // p = 2^255 - 19
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
    BN_nnmod(y.get(), y.get(), p.get(), ctx.get());
    // d = -121665 / 121666 mod p
    BN_set_word(num.get(), 121666);
    BN_mod_inverse(t.get(), num.get(), p.get(), ctx.get());
    BN_set_word(num.get(), 121665);
    BN_mod_mul(d.get(), num.get(), t.get(), p.get(), ctx.get());
    BN_sub(d.get(), p.get(), d.get());
    // u = y^2 - 1, v = d y^2 + 1
    BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());
    BN_mod_sub(u.get(), t.get(), BN_value_one(), p.get(), ctx.get());
    BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
    BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get());
    // v is never 0 (-1/d is not a square mod p).
    if (!BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get())) return false;
    BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get());
    if (BN_is_zero(x2.get())) return true;
    int symbol = BN_kronecker(x2.get(), p.get(), ctx.get());
    return symbol == 1;
}

}  // namespace

std::string to_hex(const std::uint8_t* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return out;
}

std::string to_hex(std::string_view bytes) { return to_hex(bytes_of(bytes), bytes.size()); }

Result<std::string> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return err("Odd number of digits");
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = digit(hex[i]);
        int lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            std::size_t at = hi < 0 ? i : i + 1;
            return err(fmt::format("Invalid character '{}' at position {}", hex[at], at));
        }
        out[i / 2] = static_cast<char>(hi << 4 | lo);
    }
    return out;
}

// ---- SHA-256 ---------------------------------------------------------------

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) throw std::bad_alloc();
    reset();
}

Sha256::~Sha256() {
    if (ctx_) EVP_MD_CTX_free(ctx_);
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    if (this != &other) {
        if (ctx_) EVP_MD_CTX_free(ctx_);
        ctx_ = other.ctx_;
        other.ctx_ = nullptr;
    }
    return *this;
}

namespace {

// Fetched once: EVP_sha256() makes OpenSSL 3 look the implementation up
// among its providers on every initialisation, which costs as much as hashing
// a small file.
const EVP_MD* sha256_md() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md ? md : EVP_sha256();
}

}  // namespace

void Sha256::reset() {
    if (EVP_DigestInit_ex(ctx_, sha256_md(), nullptr) != 1) throw std::runtime_error("SHA-256 is not available");
}

void Sha256::update(const void* data, std::size_t size) {
    if (size > 0) EVP_DigestUpdate(ctx_, data, size);
}

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &len);
    return out;
}

std::string Sha256::finish_hex() { return to_hex(finish()); }

Sha256Digest sha256(std::string_view bytes) {
    Sha256Digest out{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, sha256_md(), nullptr);
    return out;
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

Result<std::string> sha256_file_hex(const std::filesystem::path& file) {
    Sha256 h;
    auto st = read_file_blocks(file, [&](std::string_view block) { h.update(block); });
    if (!st) return err(st.error());
    return h.finish_hex();
}

// ---- BLAKE2b-512 -----------------------------------------------------------

Blake2b512Digest blake2b512(std::string_view bytes) {
    Blake2b512Digest out{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_blake2b512(), nullptr);
    return out;
}

Result<Blake2b512Digest> blake2b512_file(const std::filesystem::path& file) {
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1)
        return err("BLAKE2b-512 is not available");
    auto st = read_file_blocks(file, [&](std::string_view block) { EVP_DigestUpdate(ctx.get(), block.data(), block.size()); });
    if (!st) return err(st.error());
    Blake2b512Digest out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
    return out;
}

// ---- Ed25519 ---------------------------------------------------------------

Status ed25519_check_public_key(std::string_view public_key) {
    if (public_key.size() != 32) return err(fmt::format("a public key has 32 bytes, not {}", public_key.size()));
    if (!decodes_to_point(bytes_of(public_key))) return err("Cannot decompress Edwards point");
    return {};
}

Result<Ed25519Outcome> ed25519_verify(std::string_view public_key, std::string_view message,
                                      std::string_view signature) {
    if (signature.size() != 64) return err("signature error");
    if (auto st = ed25519_check_public_key(public_key); !st) return err(st.error());
    if (!scalar_is_reduced(bytes_of(signature) + 32)) return Ed25519Outcome::Invalid;

    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(public_key), public_key.size()));
    if (!key) return err("signature error");
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return err("signature error");
    int rc = EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(), bytes_of(message), message.size());
    return rc == 1 ? Ed25519Outcome::Valid : Ed25519Outcome::Invalid;
}

}  // namespace cvx::crypto
