/*
 * Makes or loads a signing key with its 8-byte id and writes public keys and signatures as
 * minisign text. The factories all end in the private constructor, which pairs a Signer with an
 * id. Both text forms put a two-letter tag and the id before the raw bytes, then encode the whole
 * as base64, and the *_base64 methods encode that finished text once more.
 */
#include "devserver/minisign_key.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "devserver/text.hpp"

namespace cvx::devserver {

namespace {

std::string id_bytes(const MinisignKey::KeyId& id) { return std::string(id.begin(), id.end()); }

std::string blake2b512(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_blake2b512(), nullptr) != 1)
        throw std::runtime_error("BLAKE2b-512 failed");
    return std::string(reinterpret_cast<const char*>(md), len);
}

}  // namespace

MinisignKey MinisignKey::generate() {
    KeyId id{};
    if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) throw std::runtime_error("no random bytes");
    return MinisignKey(Signer::generate(), id);
}

MinisignKey MinisignKey::from_seed(std::string_view seed, const KeyId& id) { return MinisignKey(Signer::from_seed(seed), id); }

MinisignKey MinisignKey::from_secret_key_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error(fmt::format("cannot read the update key file {}", file.string()));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto nl = text.find('\n');
    // The first line is the comment and is skipped unread; the rest, less its trailing line ends,
    // is taken as the key.
    if (nl == std::string::npos) throw std::runtime_error("the update key file has no key line");
    std::string line = text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // "Ed", the key derivation ("\0\0": none), "B2", salt 32, limits 8 + 8,
    // then the key id 8, the secret key 64 (seed and public key), checksum 32.
    const std::string bytes = base64_decode(line);
    // The fields add up to 2 + 2 + 2 + 32 + 16 + 8 + 64 + 32 = 158 bytes. The id therefore starts
    // at 54 and the secret key at 62, whose first 32 bytes are the seed.
    if (bytes.size() != 158 || bytes.compare(0, 2, "Ed") != 0)
        throw std::runtime_error("the update key file is not a minisign secret key");
    // The length is given because a plain literal would end at its first null byte and compare as
    // empty.
    if (bytes.compare(2, 2, std::string("\0\0", 2)) != 0)
        throw std::runtime_error("the update key file is protected by a password; make it with minisign -G -W");
    KeyId id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(bytes[54 + i]);
    return MinisignKey(Signer::from_seed(std::string_view(bytes).substr(62, 32)), id);
}

std::string MinisignKey::key_id_text() const {
    // As minisign prints it: no leading zeros.
    std::uint64_t n = 0;
    // The id is read as a little-endian number, last byte first: 01 02 followed by six zero bytes
    // gives 0x201, printed as "201".
    for (std::size_t i = id_.size(); i-- > 0;) n = n << 8 | id_[i];
    return fmt::format("{:X}", n);
}

std::string MinisignKey::public_key_file() const {
    return fmt::format("untrusted comment: minisign public key {}\n{}\n", key_id_text(),
                       base64_encode("Ed" + id_bytes(id_) + signer_.public_key()));
}

std::string MinisignKey::public_key_base64() const { return base64_encode(public_key_file()); }

std::string MinisignKey::sign(std::string_view data, std::string_view trusted_comment, bool prehashed) const {
    const std::string signature = prehashed ? signer_.sign(blake2b512(data)) : signer_.sign(data);
    // The second signature covers the raw first signature followed by the trusted comment, so
    // neither can be swapped without breaking it. The tag and key id are not part of it.
    const std::string global = signer_.sign(signature + std::string(trusted_comment));
    return fmt::format("untrusted comment: signature from the Corvantis stand-in\n{}\ntrusted comment: {}\n{}\n",
                       base64_encode((prehashed ? "ED" : "Ed") + id_bytes(id_) + signature), trusted_comment,
                       base64_encode(global));
}

std::string MinisignKey::sign_base64(std::string_view data, std::string_view trusted_comment, bool prehashed) const {
    return base64_encode(sign(data, trusted_comment, prehashed));
}

}  // namespace cvx::devserver
