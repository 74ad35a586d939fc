// The stand-in's update-package signer, checked by Debian's minisign.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "devserver/minisign_key.hpp"
#include "devserver/sample_update.hpp"
#include "helpers.hpp"
#include "support/minisign_tool.hpp"

namespace cvx::devserver {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// Binary mode keeps newlines as they are, since a signature covers exact bytes. Truncating lets a
// later call in the same folder replace the files of an earlier one.
void write(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// minisign -V with the public-key file.
Status minisign_verifies(const fs::path& folder, const MinisignKey& key, const std::string& data,
                         const std::string& signature) {
    write(folder / "key.pub", key.public_key_file());
    write(folder / "data", data);
    write(folder / "data.minisig", signature);
    return testing_support::run_minisign({"-V", "-q", "-p", "key.pub", "-m", "data", "-x", "data.minisig"}, folder);
}

TEST(MinisignKey, MinisignAcceptsItsSignaturesOfBothKinds) {
    TempFolder tmp;
    MinisignKey key = MinisignKey::generate();
    const std::string data = sample_installer(sample::kNewerLauncherVersion);
    for (bool prehashed : {true, false}) {
        // These are minisign's two algorithm marks: "ED" for data hashed before signing, "Ed" for
        // data signed directly.
        SCOPED_TRACE(prehashed ? "ED" : "Ed");
        auto ok = minisign_verifies(tmp.path(), key, data, key.sign(data, "timestamp:1\tfile:x", prehashed));
        EXPECT_TRUE(ok) << ok.error();
        // And refuses them for other bytes.
        EXPECT_FALSE(minisign_verifies(tmp.path(), key, data + " ", key.sign(data, "t", prehashed)));
    }
    // The base64 form wraps the whole key file, comment line included, and not just the key line.
    EXPECT_EQ(testing::base64_decode(key.public_key_base64()), key.public_key_file());
    EXPECT_NE(key.public_key_file().find("minisign public key " + key.key_id_text()), std::string::npos);
}

TEST(MinisignKey, ReadsTheSecretKeyFileMinisignWrites) {
    TempFolder tmp;
    auto pair = testing_support::make_minisign_pair(tmp.path());
    ASSERT_TRUE(pair) << pair.error();
    MinisignKey key = MinisignKey::from_secret_key_file(pair->secret_key_file);
    // The same key line as minisign's own public-key file.
    auto line_2 = [](const std::string& text) {
        // Takes the text between the first two newlines: in "c\nKEY\n" they sit at 1 and 5, so
        // substr(2, 3) gives "KEY". The comment line above it is left out because its wording may
        // differ.
        auto nl = text.find('\n');
        return text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
    };
    EXPECT_EQ(line_2(key.public_key_file()), line_2(read(pair->public_key_file)));
    write(tmp.path() / "setup", "installer bytes");
    write(tmp.path() / "setup.minisig", key.sign("installer bytes", "timestamp:2"));
    // Checked with the public-key file of the pair, so a pass shows that the secret half was read
    // correctly and not merely that signing ran.
    auto ok = testing_support::run_minisign(
        {"-V", "-q", "-p", pair->public_key_file.string(), "-m", "setup", "-x", "setup.minisig"}, tmp.path());
    EXPECT_TRUE(ok) << ok.error();

    // Has the two-line shape of a key file but far too few bytes, so it gets past a check of the
    // layout alone.
    write(tmp.path() / "not-a-key", "untrusted comment: x\nRWQAAA==\n");
    EXPECT_THROW(MinisignKey::from_secret_key_file(tmp.path() / "not-a-key"), std::runtime_error);
    EXPECT_THROW(MinisignKey::from_secret_key_file(tmp.path() / "missing"), std::runtime_error);
}

}  // namespace
}  // namespace cvx::devserver
