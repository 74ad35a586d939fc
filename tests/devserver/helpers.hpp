/*
 * Turns an HTTP body into a yes or no on its signature: envelope_of takes the manifest text and
 * signature out of the JSON, base64_decode gives the raw signature, and ed25519_verify checks it
 * with the server's public key. The manifest stays the exact string received, because the
 * signature is checked over its bytes.
 */
#pragma once
// Shared pieces of the stand-in's tests: independent checks of what the
// server sends (OpenSSL signature check, base64), and a temporary folder.
#include <openssl/evp.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "devserver/release.hpp"
#include "devserver/server.hpp"
#include "devserver/text.hpp"
#include "http_client.hpp"
#include "support/temp_folder.hpp"

namespace cvx::devserver::testing {

inline std::optional<std::string> base64_decode(const std::string& text) {
    // Four characters decode to three bytes, so other lengths are refused; empty text gives an
    // empty string.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as data: "QQ==" returns 3, and the two '=' bring that down to
    // 1 real byte.
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

inline bool ed25519_verify(const std::string& public_key, const std::string& message, const std::string& signature) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(public_key.data()),
                                                public_key.size());
    // A public key of the wrong length ends here as not verified.
    if (!key) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so the digest argument has to be null.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

struct Envelope {
    std::string manifest_json;
    std::string signature;
};

inline Envelope envelope_of(const std::string& body) {
    // Throws if the body is not JSON or a field is absent, so no half-filled envelope comes back.
    auto j = nlohmann::json::parse(body);
    return {j.at("manifestJson").get<std::string>(), j.at("signature").get<std::string>()};
}

inline bool envelope_verifies(const Server& server, const Envelope& e) {
    auto sig = base64_decode(e.signature);
    return sig && sig->size() == 64 && ed25519_verify(server.public_key(), e.manifest_json, *sig);
}

using testing_support::TempFolder;

inline std::string launcher_key_header(const Server& server) { return "X-Launcher-Key: " + server.launcher_key(); }

}  // namespace cvx::devserver::testing
