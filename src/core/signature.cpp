/*
 * Decodes the signature, checks its size and then the key, and only then runs the Ed25519
 * verification, returning at the first step that fails.
 */
#include "core/signature.hpp"

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/crypto.hpp"

namespace cvx::signature {

Status verify_signed_text(std::string_view message, std::string_view signature_base64,
                          std::string_view public_key32) {
    auto signature = base64::decode(signature_base64);
    if (!signature) return err(fmt::format("Invalid signature base64: {}", signature.error()));
    if (signature->size() != 64) return err("Invalid signature bytes: signature error");
    if (auto key = crypto::ed25519_check_public_key(public_key32); !key)
        return err(fmt::format("Invalid public key: {}", key.error()));
    // A verification call that fails gets the same text as a mismatch, so only a Valid outcome
    // reaches the success return.
    auto outcome = crypto::ed25519_verify(public_key32, message, *signature);
    if (!outcome || *outcome != crypto::Ed25519Outcome::Valid) return err("Manifest signature verification failed");
    return {};
}

}  // namespace cvx::signature
