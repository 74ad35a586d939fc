// Minisign verification against signatures made by Debian's minisign: both
// algorithms, every part of a signature tampered with, other keys.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/base64.hpp"
#include "core/minisign.hpp"
#include "support/minisign_tool.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace cvx;
using cvx::testing_support::TempFolder;
using cvx::testing_support::read_file;
using cvx::testing_support::write_file;

// The 38-byte script header is followed by 3000 x's and a newline, 3039 bytes in all. The
// tampering test relies on this length: it changes the byte at index 100, which falls inside the
// run of x's.
const std::string kData = "#!/bin/sh\necho 'a launcher installer'\n" + std::string(3000, 'x') + "\n";
// Passed to minisign with -t so that the trusted comment is known exactly and can be compared with
// what the parser returns.
const std::string kComment = "timestamp:1736942400\tfile:setup\tprehashed";

// The four strings hold the contents of files, not their paths, despite names such as
// public_key_file. The parsers take them as they are.
struct Vectors {
    TempFolder folder;
    std::string public_key_file;
    std::string prehashed;  // "ED"
    std::string legacy;     // "Ed"
    std::string other_key_file;
};

// One key pair, the data signed both ways, and a second key pair.
const Vectors& vectors() {
    // Built on the first call and shared by the tests, so the minisign tool runs once for the
    // whole program. The object is never deleted, so addresses of its strings stay valid; tests
    // compare those addresses to tell the two signature files apart.
    static Vectors* v = [] {
        auto* v = new Vectors;
        auto pair = testing_support::make_minisign_pair(v->folder.path());
        auto other = testing_support::make_minisign_pair(v->folder.path(), "other");
        // ASSERT macros need a function returning void, so this lambda records the failure and
        // returns the object with its strings empty. The static is then set, and later calls get
        // the same empty strings instead of running the tool again.
        if (!pair || !other) {
            ADD_FAILURE() << (pair ? other.error() : pair.error());
            return v;
        }
        write_file(v->folder / "setup", kData);
        auto key = pair->secret_key_file.string();
        // The file names are relative to the folder given as the last argument. The two outputs,
        // setup.ED and setup.Ed, differ only in case, so the folder must be on a case-sensitive
        // file system or the second signature would replace the first.
        auto signed_ed = testing_support::run_minisign(
            {"-S", "-s", key, "-m", "setup", "-x", "setup.ED", "-t", kComment}, v->folder.path());
        // The -l switch asks for the legacy algorithm; without it this would be a second prehashed
        // signature.
        auto signed_legacy = testing_support::run_minisign(
            {"-S", "-l", "-s", key, "-m", "setup", "-x", "setup.Ed", "-t", kComment}, v->folder.path());
        // The streamed error() is evaluated only when the check fails, so a successful result is
        // never asked for its error.
        EXPECT_TRUE(signed_ed) << signed_ed.error();
        EXPECT_TRUE(signed_legacy) << signed_legacy.error();
        v->public_key_file = read_file(pair->public_key_file);
        v->other_key_file = read_file(other->public_key_file);
        v->prehashed = read_file(v->folder / "setup.ED");
        v->legacy = read_file(v->folder / "setup.Ed");
        return v;
    }();
    return *v;
}

// Splits at each newline and drops it, keeping empty lines in the middle: "a\n\nb\n" gives "a", ""
// and "b". Empty text gives no lines, and a carriage return would stay at the end of its line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    // Text after the last newline still counts as a line, but a final newline adds no empty one.
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// Ends each line with a newline, the last included, so it undoes lines() exactly for text that
// ends in one.
std::string joined(const std::vector<std::string>& ls) {
    std::string out;
    for (const auto& l : ls) out += l + "\n";
    return out;
}

// Inverts one byte of the base64 payload of line `index`.
std::string flip_in_line(const std::string& file, std::size_t index, std::size_t offset) {
    auto ls = lines(file);
    auto bytes = base64::decode(ls.at(index));
    EXPECT_TRUE(bytes) << bytes.error();
    (*bytes)[offset] = static_cast<char>((*bytes)[offset] ^ 0xff);
    // Encoding again keeps the line valid base64 of the same length, so the file still parses and
    // any refusal comes from the verification itself.
    ls[index] = base64::encode(*bytes);
    return joined(ls);
}

// Records a failure and falls back to a default key, since a function with a return value cannot
// use ASSERT.
minisign::PublicKey public_key() {
    auto key = minisign::parse_public_key(vectors().public_key_file);
    EXPECT_TRUE(key) << key.error();
    return key ? *key : minisign::PublicKey{};
}

// Merges parsing and verification into one Status, so a table of cases can check the error text
// whichever of the two refused the file.
Status verify(const std::string& signature_file, const std::string& data, const minisign::PublicKey& key) {
    auto signature = minisign::parse_signature(signature_file);
    if (!signature) return err(signature.error());
    return minisign::verify(key, data, *signature);
}

TEST(Minisign, MinisignsOwnSignaturesVerify) {
    const auto key = public_key();
    for (const auto* file : {&vectors().prehashed, &vectors().legacy}) {
        auto signature = minisign::parse_signature(*file);
        ASSERT_TRUE(signature) << signature.error();
        // Which file is being read is told by its address: the first pointer must parse as
        // prehashed, the second as legacy.
        EXPECT_EQ(signature->prehashed, file == &vectors().prehashed);
        EXPECT_EQ(signature->trusted_comment, kComment);
        EXPECT_EQ(signature->key_id, key.key_id);
        auto verified = minisign::verify(key, kData, *signature);
        EXPECT_TRUE(verified) << verified.error();
    }
    // The configuration's form: the base64 of each file.
    auto decoded_key = minisign::decode_public_key(base64::encode(vectors().public_key_file));
    ASSERT_TRUE(decoded_key) << decoded_key.error();
    auto decoded_sig = minisign::decode_signature(base64::encode(vectors().prehashed));
    ASSERT_TRUE(decoded_sig) << decoded_sig.error();
    EXPECT_TRUE(minisign::verify(*decoded_key, kData, *decoded_sig));
    // The key id as minisign prints it in the key file's comment.
    EXPECT_NE(vectors().public_key_file.find(minisign::key_id_text(decoded_key->key_id)), std::string::npos);
}

// minisign prints the id as a number: a key whose id ends in a zero byte
// (one key in sixteen has a leading zero digit) is shown without it.
TEST(Minisign, KeyIdTextAsMinisignPrintsIt) {
    // The id bytes are stored least significant first, so the last byte is printed first: 0xF1 at
    // the end of the first row leads its text. In the second row the top byte 0x08 prints as "8",
    // giving 15 digits.
    const std::pair<minisign::KeyId, const char*> cases[] = {
        {{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0xF1}, "F123456789ABCDEF"},
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, "807060504030201"},
        {{0x10, 0, 0, 0, 0, 0, 0, 0}, "10"},
        {{}, "0"},
    };
    for (const auto& [id, text] : cases) EXPECT_EQ(minisign::key_id_text(id), text);
}

TEST(Minisign, AnyTamperingIsRefused) {
    struct Case {
        const char* name;
        std::string signature_file;
        std::string data;
        // A fragment to find in the message, not the whole of it.
        const char* error;
    };
    for (const auto* file : {&vectors().prehashed, &vectors().legacy}) {
        // Turns an 'x' (0x78) into 'y' (0x79), leaving the length unchanged.
        std::string flipped_data = kData;
        flipped_data[100] = static_cast<char>(flipped_data[100] ^ 0x01);
        auto ls = lines(*file);
        // Replaces the last character of the trusted comment, here the 'd' of "prehashed", with
        // '0'. The test for '0' makes sure the character changes whatever the comment ends in.
        ls[2].back() = ls[2].back() == '0' ? '1' : '0';
        const std::string tampered_comment = joined(ls);
        // The rows also fix the order of the checks. The global signature covers the signature
        // bytes too, so flipping byte 40 spoils both, yet the data mismatch must be the one
        // reported. Byte 3 lies in the key id, which is compared before either signature.
        const std::vector<Case> cases = {
            {"package byte", *file, flipped_data, "the signature does not match the data"},
            {"package cut short", *file, kData.substr(0, kData.size() - 1), "the signature does not match the data"},
            {"signature byte", flip_in_line(*file, 1, 40), kData, "the signature does not match the data"},
            {"trusted comment", tampered_comment, kData, "the global signature does not match"},
            {"global signature byte", flip_in_line(*file, 3, 5), kData, "the global signature does not match"},
            {"key id", flip_in_line(*file, 1, 3), kData, "key id"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (file == &vectors().legacy ? " (legacy)" : " (prehashed)"));
            auto verified = verify(c.signature_file, c.data, public_key());
            ASSERT_FALSE(verified);
            EXPECT_NE(verified.error().find(c.error), std::string::npos) << verified.error();
        }
    }
}

TEST(Minisign, AnotherKeysSignatureNamesBothKeyIds) {
    auto other = minisign::parse_public_key(vectors().other_key_file);
    ASSERT_TRUE(other) << other.error();
    auto verified = verify(vectors().prehashed, kData, *other);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), "the signature's key id " + minisign::key_id_text(public_key().key_id) +
                                    " is not the public key's " + minisign::key_id_text(other->key_id));
    // The same key bytes under the signer's key id still fail on the signature.
    other->key_id = public_key().key_id;
    // With the ids now equal, the check goes past the id comparison and reaches the signature,
    // which the other key's bytes cannot match.
    verified = verify(vectors().prehashed, kData, *other);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), "the signature does not match the data");
}

TEST(Minisign, MalformedFilesAreRefusedWithTheReason) {
    const auto sig = lines(vectors().prehashed);
    const auto key = lines(vectors().public_key_file);
    auto sig_bytes = base64::decode(sig[1]);
    ASSERT_TRUE(sig_bytes);
    // Swaps the two algorithm bytes and keeps the key id and signature, so only the algorithm can
    // be the reason for refusal. The "ed" row shows that case matters, as it must when Ed and ED
    // are different algorithms.
    auto with_algorithm = [&](std::string algorithm) {
        auto ls = sig;
        ls[1] = base64::encode(algorithm + sig_bytes->substr(2));
        return joined(ls);
    };
    struct Case {
        std::string text;
        const char* error;
    };
    // Each row after the first spoils one part of a good file. Eight base64 characters decode to 6
    // bytes, hence the "6 bytes" messages, and "!!!!" has a valid length, so it fails on its
    // characters alone.
    const std::vector<Case> signatures = {
        {"", "a signature file has 4 lines, not 0"},
        {joined({sig[0], sig[1], sig[2]}), "4 lines, not 3"},
        {joined({"comment: x", sig[1], sig[2], sig[3]}), "not an untrusted comment"},
        {joined({sig[0], sig[1], "comment: x", sig[3]}), "not a trusted comment"},
        {joined({sig[0], sig[1].substr(0, 8), sig[2], sig[3]}), "holds 6 bytes, not 74"},
        {joined({sig[0], "!!!!", sig[2], sig[3]}), "the signature line is not base64"},
        {joined({sig[0], sig[1], sig[2], sig[3].substr(0, 8)}), "the global signature holds 6 bytes, not 64"},
        {with_algorithm("Xd"), "neither Ed nor ED"},
        {with_algorithm("ed"), "neither Ed nor ED"},
    };
    for (const auto& c : signatures) {
        SCOPED_TRACE(c.text);
        auto parsed = minisign::parse_signature(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
    }
    // Windows line ends are read like any others.
    std::string crlf;
    for (const auto& l : sig) crlf += l + "\r\n";
    EXPECT_TRUE(minisign::parse_signature(crlf));

    auto key_bytes = base64::decode(key[1]);
    ASSERT_TRUE(key_bytes);
    // A key line decodes to 42 bytes: 2 of algorithm, 8 of key id and 32 of curve point. Twelve
    // characters give 9 bytes. The last row keeps the first 10 bytes and replaces the point with 2
    // in little-endian form.
    const std::vector<Case> keys = {
        {key[1] + "\n", "an untrusted comment line and a key line"},
        {joined({key[0], key[1].substr(0, 12)}), "holds 9 bytes, not 42"},
        {joined({key[0], base64::encode("EX" + key_bytes->substr(2))}), "not an Ed25519 key"},
        // y = 2 is not the y of any curve point.
        {joined({key[0], base64::encode(key_bytes->substr(0, 10) + std::string(1, '\x02') + std::string(31, '\0'))}),
         "Cannot decompress Edwards point"},
    };
    for (const auto& c : keys) {
        SCOPED_TRACE(c.text);
        auto parsed = minisign::parse_public_key(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
    }
    // This is the outer base64 layer around a complete key file, apart from the base64 of the key
    // line inside it.
    auto not_base64 = minisign::decode_public_key("not base64");
    ASSERT_FALSE(not_base64);
    EXPECT_NE(not_base64.error().find("the public key is not base64"), std::string::npos);
}

}  // namespace
