#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "devserver/signer.hpp"
#include "helpers.hpp"

namespace cvx::devserver {
namespace {

namespace fs = std::filesystem;

using testing_support::write_file;

TEST(Signer, SignsVerifiablyWithItsPublicKey) {
    Signer s = Signer::generate();
    EXPECT_EQ(s.public_key().size(), 32u);
    EXPECT_EQ(s.public_key_hex().size(), 64u);
    std::string sig = s.sign("message");
    EXPECT_EQ(sig.size(), 64u);
    EXPECT_TRUE(testing::ed25519_verify(s.public_key(), "message", sig));
    EXPECT_FALSE(testing::ed25519_verify(s.public_key(), "messagE", sig));
    EXPECT_EQ(testing::base64_decode(s.sign_base64("message")), sig);
}

TEST(Signer, RfcTestVectorOne) {
    // RFC 8032, section 7.1, test 1: the empty message.
    std::string seed_hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
    std::string seed;
    for (std::size_t i = 0; i < 64; i += 2) seed.push_back(static_cast<char>(std::stoi(seed_hex.substr(i, 2), nullptr, 16)));
    Signer s = Signer::from_seed(seed);
    EXPECT_EQ(s.public_key_hex(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    EXPECT_EQ(to_hex(s.sign("")),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
              "d25bf5f0595bbe24655141438e7a100b");
    EXPECT_EQ(s.seed(), seed);
}

TEST(Signer, ReadsEveryKeyFileForm) {
    testing::TempFolder dir;
    Signer s = Signer::generate();

    write_file(dir.path() / "raw.key", s.seed());
    write_file(dir.path() / "hex.key", "  " + to_hex(s.seed()) + "\n");
    {
        EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                     reinterpret_cast<const unsigned char*>(s.seed().data()), 32);
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        long len = BIO_get_mem_data(bio, &data);
        write_file(dir.path() / "key.pem", std::string(data, static_cast<std::size_t>(len)));
        BIO_free(bio);
        EVP_PKEY_free(key);
    }
    for (const char* name : {"raw.key", "hex.key", "key.pem"})
        EXPECT_EQ(Signer::from_file(dir.path() / name).public_key(), s.public_key()) << name;

    write_file(dir.path() / "short.key", std::string(31, 'x'));
    write_file(dir.path() / "bad.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    for (const char* name : {"short.key", "bad.pem", "missing.key"})
        EXPECT_THROW(Signer::from_file(dir.path() / name), std::runtime_error) << name;
}

TEST(Signer, NewKeyFileIsPrivateAndReadsBack) {
    testing::TempFolder dir;
    Signer s = write_new_key(dir.path() / "manifest.key");
    EXPECT_EQ(fs::file_size(dir.path() / "manifest.key"), 32u);
    auto perms = fs::status(dir.path() / "manifest.key").permissions();
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    EXPECT_EQ(Signer::from_file(dir.path() / "manifest.key").public_key(), s.public_key());
}

// The program prints its addresses and key on one line and serves until
// told to stop.
TEST(Program, PrintsItsAddressesAndServes) {
    // The program lies at the top of the build folder, one level above this test.
    const char* bin = std::getenv("CVX_BINARY_DIR");
    fs::path exe = bin ? fs::path(bin) / "cvx-devserver"
                       : fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "cvx-devserver";
    ASSERT_TRUE(fs::exists(exe)) << exe;
    testing::TempFolder dir;
    std::string key_file = (dir.path() / "k.key").string();
    Signer s = write_new_key(key_file);

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(exe.c_str(), exe.c_str(), "--key", key_file.c_str(), "--player-count", "42", "--launcher-key",
                "K123", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    // The read end stays open while the program runs: it prints more lines,
    // and a closed pipe would end it with SIGPIPE.

    auto field = [&](const std::string& name) {
        auto p = line.find(name + "=");
        if (p == std::string::npos) return std::string();
        auto e = line.find(' ', p);
        return line.substr(p + name.size() + 1, e == std::string::npos ? std::string::npos : e - p - name.size() - 1);
    };
    EXPECT_EQ(field("manifest_pubkey"), s.public_key_hex()) << line;
    std::string api = field("api_base");
    std::string dl = field("download_base");
    EXPECT_TRUE(api.starts_with("http://127.0.0.1:") && api.ends_with("/api/v1")) << line;

    testing::HttpClient http;
    EXPECT_EQ(http.get(api + "/status").body, R"({"online":true,"playerCount":42})");
    auto env = testing::envelope_of(http.get(api + "/manifest/latest").body);
    auto sig = testing::base64_decode(env.signature);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(testing::ed25519_verify(s.public_key(), env.manifest_json, *sig));
    auto manifest = nlohmann::json::parse(env.manifest_json);
    std::string digest = manifest["files"]["Game/one_byte.dat"]["chunks"][0];
    EXPECT_EQ(http.get(dl + "/chunks/" + digest, {"X-Launcher-Key: K123"}).status, 200);

    // The read end closes only once the program has ended: on a busy
    // machine it may print its next line after the signal came.
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace cvx::devserver
