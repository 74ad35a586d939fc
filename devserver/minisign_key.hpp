#pragma once
// The stand-in's signer of launcher update packages, in minisign's formats:
// the public-key file the launcher is configured with and the signature
// files the update feed sends.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "devserver/signer.hpp"

namespace cvx::devserver {

class MinisignKey {
public:
    using KeyId = std::array<std::uint8_t, 8>;

    // A fresh key with a random key id.
    static MinisignKey generate();
    static MinisignKey from_seed(std::string_view seed, const KeyId& id);
    // A secret-key file as `minisign -G -W` writes it (not protected by a
    // password). Throws std::runtime_error with the reason for any other file.
    static MinisignKey from_secret_key_file(const std::filesystem::path& file);

    const KeyId& key_id() const { return id_; }
    // Upper-case hex digits without leading zeros, as minisign shows a key id.
    std::string key_id_text() const;

    // "untrusted comment: minisign public key <id>\n<base64 key line>\n"
    std::string public_key_file() const;
    // Base64 of the public-key file: the launcher's update key setting.
    std::string public_key_base64() const;

    // A signature file: "ED" (the data's BLAKE2b-512 digest signed) or, with
    // `prehashed` false, the legacy "Ed" (the data itself signed).
    std::string sign(std::string_view data, std::string_view trusted_comment, bool prehashed = true) const;
    // Base64 of sign(...): what the update feed sends as `signature`.
    std::string sign_base64(std::string_view data, std::string_view trusted_comment, bool prehashed = true) const;

private:
    MinisignKey(Signer signer, const KeyId& id) : signer_(std::move(signer)), id_(id) {}
    Signer signer_;
    KeyId id_;
};

}  // namespace cvx::devserver
