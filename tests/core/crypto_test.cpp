/*
 * Checks the digests, the hex helpers and Ed25519 against known answers, then the signed-text
 * check that combines Base64 with Ed25519. A local signer calls OpenSSL directly to sign messages
 * of the tests' own, and is itself compared with the RFC signatures. Failures come in two kinds:
 * ed25519_verify returns an error for a key it cannot use, but the outcome Invalid for a signature
 * that does not match. verify_signed_text turns both into error texts.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <openssl/evp.h>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/signature.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace crypto = cvx::crypto;

// Bad hex is recorded as a test failure and gives an empty string, so the caller carries on
// instead of opening a failed result.
std::string unhex(std::string_view hex) {
    auto r = crypto::from_hex(hex);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::string();
}

// Deterministic Ed25519 signing from a raw 32-byte seed, to make signatures
// over any message in tests.
std::string ed25519_sign(std::string_view seed, std::string_view message) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // An Ed25519 signature is 64 bytes: R in the first 32 and S in the last 32.
    std::string sig(64, '\0');
    size_t len = sig.size();
    // The digest argument stays null because Ed25519 does its own hashing. For the same reason the
    // message is signed in one call, without separate updates.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return sig;
}

// S + L: the same point equation holds, so only the range check rejects it.
std::string add_group_order_to_s(std::string sig) {
    // The group order L with its lowest byte first, the same byte order as S in the signature.
    static const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        // The cast keeps bytes from 0x80 up from turning negative. For example, 0x20 + 0xed =
        // 0x10d stores 0x0d and carries 1. Nothing is lost at the end: a reduced S is below L, so
        // the sum is below 2^254 and fits in 32 bytes.
        unsigned sum = static_cast<unsigned char>(sig[32 + i]) + order[i] + carry;
        sig[32 + i] = static_cast<char>(sum & 0xFF);
        carry = sum >> 8;
    }
    return sig;
}

// ---- SHA-256 -----------------------------------------------------------------

struct ShaCase {
    std::string input;
    const char* hex;
};

// Other tests pick entries 1 and 3 by index, so the order matters. The third input is 56 bytes
// long: with the padding byte and the 8-byte length it no longer fits one 64-byte block, so a
// second block is needed.
const ShaCase kShaCases[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownVectorsInOneCall) {
    for (const auto& c : kShaCases) EXPECT_EQ(crypto::sha256_hex(c.input), c.hex) << c.input.size();
}

TEST(Sha256, KnownVectorsStreamedInUnevenPieces) {
    for (const auto& c : kShaCases) {
        // SHA-256 works on 64-byte blocks, so these sizes stay below a block, fill it exactly, run
        // one byte over it and span many at once.
        for (std::size_t piece : {1u, 7u, 64u, 65u, 100000u}) {
            crypto::Sha256 h;
            // substr cuts the last piece short: a million bytes in pieces of 7 end with a single
            // byte. For the empty input the loop does not run, so the digest is finished without
            // any update.
            for (std::size_t at = 0; at < c.input.size(); at += piece)
                h.update(std::string_view(c.input).substr(at, piece));
            EXPECT_EQ(h.finish_hex(), c.hex) << c.input.size() << " in pieces of " << piece;
        }
    }
}

TEST(Sha256, ResetStartsANewDigest) {
    crypto::Sha256 h;
    h.update("garbage");
    // Without this the digest would be that of "garbageabc".
    h.reset();
    h.update("abc");
    EXPECT_EQ(h.finish_hex(), kShaCases[1].hex);
}

TEST(Sha256, FileDigestAndMissingFile) {
    cvx::testing_support::TempFolder dir;
    dir.write("big.bin", kShaCases[3].input);  // spans several read blocks
    auto ok = crypto::sha256_file_hex(dir / "big.bin");
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(*ok, kShaCases[3].hex);

    auto missing = crypto::sha256_file_hex(dir / "missing.bin");
    ASSERT_FALSE(missing.ok());
    // The text names the system's reason and error number but not the path.
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Blake2b512, KnownVector) {
    EXPECT_EQ(crypto::to_hex(crypto::blake2b512("abc")),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

TEST(Hex, RoundTripAndRejects) {
    // The length is given because the first byte is NUL, where a plain literal would end.
    EXPECT_EQ(crypto::to_hex(std::string_view("\x00\x0f\xab\xff", 4)), "000fabff");
    // Reading accepts both letter cases, while to_hex writes lower case.
    EXPECT_EQ(unhex("000FabfF"), std::string("\x00\x0f\xab\xff", 4));
    // Three digits do not make whole bytes.
    EXPECT_FALSE(crypto::from_hex("abc").ok());
    EXPECT_FALSE(crypto::from_hex("zz").ok());
}

// ---- Ed25519 -----------------------------------------------------------------

struct RfcVector {
    // All four fields are hex, the message too: "72" is the single byte 0x72.
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
};

// RFC 8032, section 7.1, tests 1 and 2.
const RfcVector kRfc[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(Ed25519, RfcVectorsVerify) {
    for (const auto& v : kRfc) {
        auto r = crypto::ed25519_verify(unhex(v.public_key), unhex(v.message), unhex(v.signature));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, crypto::Ed25519Outcome::Valid) << v.public_key;
        // The test signer reproduces the vectors, so its other signatures can be trusted.
        EXPECT_EQ(crypto::to_hex(ed25519_sign(unhex(v.seed), unhex(v.message))), v.signature);
    }
}

TEST(Ed25519, AlteredInputsAreInvalid) {
    const auto& v = kRfc[1];
    std::string key = unhex(v.public_key), message = unhex(v.message), sig = unhex(v.signature);
    // "s" is 0x73, one bit away from the signed byte 0x72.
    std::string other_message = "s";
    std::string flipped_r = sig;
    flipped_r[0] ^= 1;
    std::string flipped_s = sig;
    // Byte 40 is the ninth byte of S. The highest byte of S stays 0, below the 0x10 of the group
    // order, so S is still in range and only the point equation can refuse it.
    flipped_s[40] ^= 1;
    struct Case {
        const char* name;
        std::string key, message, signature;
    } cases[] = {
        {"other message", key, other_message, sig},
        {"message with an extra byte", key, message + "\n", sig},
        {"R changed", key, message, flipped_r},
        {"S changed", key, message, flipped_s},
        {"other key", unhex(kRfc[0].public_key), message, sig},
        {"S plus L", key, message, add_group_order_to_s(sig)},
    };
    for (const auto& c : cases) {
        auto r = crypto::ed25519_verify(c.key, c.message, c.signature);
        // Keys and signatures here are well formed, so the call itself must succeed and report the
        // mismatch as its outcome.
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
        EXPECT_EQ(*r, crypto::Ed25519Outcome::Invalid) << c.name;
    }
}

TEST(Ed25519, KeyThatIsNoCurvePointIsAnError) {
    std::string bad_key(32, '\0');
    bad_key[0] = 2;  // y = 2 has no x on the curve
    EXPECT_FALSE(crypto::ed25519_check_public_key(bad_key).ok());
    // An unusable key is reported as an error, not as Invalid, so callers can tell the two apart.
    auto r = crypto::ed25519_verify(bad_key, "", unhex(kRfc[0].signature));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Cannot decompress Edwards point");

    std::string on_curve(32, '\0');
    on_curve[0] = 1;  // y = 1: the neutral point, a valid (if useless) encoding
    EXPECT_TRUE(crypto::ed25519_check_public_key(on_curve).ok());
    EXPECT_TRUE(crypto::ed25519_check_public_key(unhex(kRfc[0].public_key)).ok());
}

// ---- signed texts ----------------------------------------------------------

class SignedText : public testing::Test {
protected:
    // Members are initialised in the order they are declared, so seed and message must stay above
    // signature, which is computed from them.
    std::string seed = unhex(kRfc[0].seed);
    std::string key = unhex(kRfc[0].public_key);
    std::string message = R"({"version":"1.0.0","files":{}})";
    std::string signature = cvx::base64::encode(ed25519_sign(seed, message));
};

TEST_F(SignedText, GoodSignatureIsAccepted) {
    // 64 bytes are 21 groups of three and one byte over, which gives 22 groups of four characters.
    // The last two characters are padding, which the cuts to 87 and 86 in the next test rely on.
    ASSERT_EQ(signature.size(), 88u);
    auto st = cvx::signature::verify_signed_text(message, signature, key);
    EXPECT_TRUE(st.ok()) << st.error();
}

TEST_F(SignedText, EachFaultHasItsText) {
    std::string bad_key(32, '\0');
    bad_key[0] = 2;
    // Ed25519 signing is deterministic, so these are the very bytes that the fixture's signature
    // encodes.
    std::string raw = ed25519_sign(seed, message);
    std::string url_safe = signature;
    url_safe[0] = '-';
    // Each row spoils one thing in an otherwise good set, so the error shows which step refused
    // it: Base64, signature length, key or the verification. The 63-byte, 65-byte and empty
    // signatures are valid Base64 and fail only on their length. The added space would not change
    // the JSON's meaning, but the signature covers the exact bytes.
    struct Case {
        const char* name;
        std::string message, signature, key, error;
    } cases[] = {
        {"trailing line break", message, signature + "\n", key,
         "Invalid signature base64: Invalid symbol 10, offset 88."},
        {"one padding missing", message, signature.substr(0, 87), key, "Invalid signature base64: Invalid padding"},
        {"both padding missing", message, signature.substr(0, 86), key, "Invalid signature base64: Invalid padding"},
        {"url-safe alphabet", message, url_safe, key,
         "Invalid signature base64: Invalid symbol 45, offset 0."},
        {"63 bytes", message, cvx::base64::encode(raw.substr(0, 63)), key, "Invalid signature bytes: signature error"},
        {"65 bytes", message, cvx::base64::encode(raw + "x"), key, "Invalid signature bytes: signature error"},
        {"empty", message, "", key, "Invalid signature bytes: signature error"},
        {"key off the curve", message, signature, bad_key, "Invalid public key: Cannot decompress Edwards point"},
        {"message changed by white space", message + " ", signature, key, "Manifest signature verification failed"},
        {"other key", message, signature, unhex(kRfc[1].public_key), "Manifest signature verification failed"},
        {"S not reduced", message, cvx::base64::encode(add_group_order_to_s(raw)), key,
         "Manifest signature verification failed"},
    };
    for (const auto& c : cases) {
        auto st = cvx::signature::verify_signed_text(c.message, c.signature, c.key);
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_EQ(st.error(), c.error) << c.name;
    }
}

}  // namespace
