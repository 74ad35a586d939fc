#pragma once
// The check of a signed envelope: a text signed with Ed25519, the signature in
// standard base64, the key built into the program.
#include <string_view>

#include "core/result.hpp"

namespace cvx::signature {

// Verifies `message` (its bytes exactly as given) against the base64
// signature and the raw 32-byte public key. Errors, in the order checked:
// "Invalid signature base64: {decoder's text}",
// "Invalid signature bytes: signature error" (not 64 bytes),
// "Invalid public key: {description}",
// "Manifest signature verification failed".
Status verify_signed_text(std::string_view message, std::string_view signature_base64,
                          std::string_view public_key32);

}  // namespace cvx::signature
