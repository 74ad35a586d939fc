/*
 * Tests the way from a request path to an answer: map_path turns the request into four candidate
 * keys, serve_asset returns the first whose stream in the AssetTable decompresses, and
 * content_type names its type. The fixture builds a small table from streams compressed here, so
 * the expected bytes are known. The last tests take the table built into the program and compare
 * it with the folder on disk, hashing the scripts again and checking both the hashes and their
 * order.
 */
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "shell/asset_table.hpp"

namespace cvx::shell {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& in) {
    // size goes in as the capacity of out and comes back as the number of bytes written, which is
    // why out is cut to it afterwards.
    std::size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 16;
    std::vector<std::uint8_t> out(size);
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(), in.data(), &size,
                                      out.data()));
    out.resize(size);
    return out;
}

const std::vector<std::uint8_t> kPng = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13};
const std::vector<std::uint8_t> kIco = {0, 0, 1, 0, 3, 0, 16, 16};

// A build folder in miniature, compressed as the build compresses it.
class Fixture : public ::testing::Test {
protected:
    void SetUp() override {
        add("/index.html", bytes("<!doctype html><title>boot</title>"));
        add("/_app/version.json", bytes(R"({"version":"1"})"));
        add("/_app/immutable/nodes/2.B_PFItvC.js", bytes("export const x = 1;"));
        add("/hero-dark.png", kPng);
        add("/favicon.ico", kIco);
        add("/about.html", bytes("<p>about</p>"));
        add("/docs/index.html", bytes("<p>docs</p>"));
        streams_.push_back(bytes("not a brotli stream at all"));
        keys_.push_back("/broken.js");
        std::vector<EmbeddedAsset> entries;
        // Entries are made only after both lists are complete, so none can refer to an element
        // that a later push_back moves.
        for (std::size_t i = 0; i < keys_.size(); ++i) entries.push_back({keys_[i], streams_[i]});
        table_ = AssetTable(std::move(entries));
    }
    void add(std::string key, std::vector<std::uint8_t> content) {
        keys_.push_back(std::move(key));
        streams_.push_back(compress(content));
    }

    // keys_[i] belongs to streams_[i], so both must grow together. Declared before table_, they
    // are destroyed after it.
    std::vector<std::string> keys_;
    std::vector<std::vector<std::uint8_t>> streams_;
    AssetTable table_;
};

TEST(MapPath, GivesTheCandidatesInOrder) {
    struct Case {
        std::string request;
        std::array<std::string, 4> keys;
    };
    // Query and fragment are cut, a trailing slash is dropped and percent escapes are decoded
    // before the suffixes go on: /account?tab=1#top gives /account, /account.html and
    // /account/index.html, with /index.html last. A bare / becomes /index.html first, so its
    // suffixes follow that name. A byte that is not valid UTF-8 turns into the replacement
    // character, and an incomplete escape, as in /100%, stays as written.
    const Case cases[] = {
        {"/", {"/index.html", "/index.html.html", "/index.html/index.html", "/index.html"}},
        {"", {"/index.html", "/index.html.html", "/index.html/index.html", "/index.html"}},
        {"/settings/", {"/settings", "/settings.html", "/settings/index.html", "/index.html"}},
        {"/account?tab=1#top", {"/account", "/account.html", "/account/index.html", "/index.html"}},
        {"/%5Fapp/version.json", {"/_app/version.json", "/_app/version.json.html", "/_app/version.json/index.html", "/index.html"}},
        {"/a%20b", {"/a b", "/a b.html", "/a b/index.html", "/index.html"}},
        {"/%FF", {"/\xEF\xBF\xBD", "/\xEF\xBF\xBD.html", "/\xEF\xBF\xBD/index.html", "/index.html"}},
        {"/100%", {"/100%", "/100%.html", "/100%/index.html", "/index.html"}},
    };
    for (const auto& c : cases) EXPECT_EQ(map_path(c.request), c.keys) << c.request;
}

TEST_F(Fixture, ServesTheFirstCandidatePresent) {
    struct Case {
        std::string request;
        std::string key;
        std::string type;
    };
    // /about misses on /about and hits the second candidate, /about.html; /docs/ misses on /docs
    // and /docs.html and hits the third.
    const Case cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/settings/", "/index.html", "text/html"},
        {"/account", "/index.html", "text/html"},
        {"/hero-dark.png", "/hero-dark.png", "image/png"},
        {"/favicon.ico", "/favicon.ico", "image/x-icon"},
        {"/%5Fapp/version.json", "/_app/version.json", "application/json"},
        {"/_app/immutable/nodes/2.B_PFItvC.js", "/_app/immutable/nodes/2.B_PFItvC.js", "text/javascript"},
        // No extension: neither the ".html" nor the "/index.html" candidate exists.
        {"/_app/immutable/nodes/2.B_PFItvC", "/index.html", "text/html"},
        // Keys are case-sensitive: only the last fallback answers.
        {"/Index.html", "/index.html", "text/html"},
        {"/about", "/about.html", "text/html"},
        {"/docs/", "/docs/index.html", "text/html"},
        // A stream that does not decompress counts as absent.
        {"/broken.js", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        auto answer = serve_asset(table_, c.request);
        ASSERT_TRUE(answer) << c.request;
        EXPECT_EQ(answer->key, c.key) << c.request;
        EXPECT_EQ(answer->content_type, c.type) << c.request;
    }
    // The loop has already asserted that this request is answered, so the result can be read
    // unchecked.
    auto png = serve_asset(table_, "/hero-dark.png");
    EXPECT_EQ(png->body, kPng);
}

TEST_F(Fixture, WithoutTheBootPageAPathCanFindNothing) {
    AssetTable empty;
    auto answer = serve_asset(empty, "/anything");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "no asset for /anything");
}

TEST(ContentType, ComesFromTheContentThenTheExtension) {
    struct Case {
        std::string key;
        std::vector<std::uint8_t> content;
        std::string type;
    };
    // Recognised content beats the extension: kPng under .bin is image/png. Content that is not
    // recognised leaves the extension to decide, as for /a.png, and with neither the type is
    // application/octet-stream.
    const Case cases[] = {
        {"/a.js", bytes("x"), "text/javascript"},
        {"/a.css", bytes("x"), "text/css"},
        {"/a.html", bytes("x"), "text/html"},
        {"/a.json", bytes("{}"), "application/json"},
        {"/f.woff2", bytes("wOF2"), "font/woff2"},
        {"/f.woff", bytes("wOFF"), "font/woff"},
        {"/i.svg", bytes("<svg/>"), "image/svg+xml"},
        {"/site.webmanifest", bytes("{}"), "application/manifest+json"},
        {"/picture.bin", kPng, "image/png"},
        {"/icon.bin", kIco, "image/x-icon"},
        {"/a.png", bytes("not really"), "image/png"},
        {"/unknown", bytes("x"), "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(content_type(c.key, c.content), c.type) << c.key;
}

TEST(Brotli, DecompressesThroughSmallBuffersAndRejectsDamage) {
    std::vector<std::uint8_t> big(300000);
    // Computed from the index, so every run compresses the same bytes: big[0] is 0 and big[1] is
    // 2654435761 >> 13 = 324027, whose low byte is 187.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    auto stream = compress(big);
    auto back = brotli_decompress(stream);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, big);

    // Half a stream ends before the data does and must fail rather than return the part decoded so
    // far.
    auto cut = stream;
    cut.resize(cut.size() / 2);
    EXPECT_FALSE(brotli_decompress(cut));
    auto extra = stream;
    extra.push_back(0);
    EXPECT_FALSE(brotli_decompress(extra));
}

TEST(ScriptHashes, APageGetsEveryScriptsThenItsOwn) {
    const AssetTable table({}, {"'sha256-a'", "'sha256-b'"}, {{"/about.html", {"'sha256-c'"}}});
    EXPECT_EQ(table.script_hashes_for("/index.html"), (std::vector<std::string_view>{"'sha256-a'", "'sha256-b'"}));
    EXPECT_EQ(table.script_hashes_for("/about.html"),
              (std::vector<std::string_view>{"'sha256-a'", "'sha256-b'", "'sha256-c'"}));
}

TEST(EmbeddedAssets, CarryTheBootPageAndEveryStreamDecompresses) {
    const AssetTable& table = embedded_assets();
    auto boot = serve_asset(table, "/");
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->key, "/index.html");
    EXPECT_NE(std::string(boot->body.begin(), boot->body.end()).find("<html"), std::string::npos);
    for (const auto& e : table.entries()) EXPECT_TRUE(brotli_decompress(e.data)) << e.key;
}

// The hashes the build computed, against the files of the folder that was
// embedded, hashed here: one per file served as a script, in the order of the
// keys without regard to case.
TEST(EmbeddedAssets, CarryTheHashOfEveryScriptFileOfTheBuild) {
    const std::filesystem::path root = CVX_EMBEDDED_ASSET_ROOT;
    struct Script {
        std::string key, folded, hash;
    };
    std::vector<Script> scripts;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::string key = "/";
        // generic_string uses forward slashes on every platform, the separator the table's keys
        // have.
        key += std::filesystem::relative(entry.path(), root).generic_string();
        std::ifstream in(entry.path(), std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration. The stream is binary because the hash needs the exact bytes.
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (content_type(key, bytes(content)) != "text/javascript") continue;
        const auto digest = crypto::sha256(content);
        std::string folded = key;
        std::transform(folded.begin(), folded.end(), folded.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string hash = "'sha256-";
        hash += base64::encode(std::string(digest.begin(), digest.end()));
        hash += "'";
        scripts.push_back({key, folded, hash});
    }
    ASSERT_FALSE(scripts.empty()) << root;
    // Folding puts /B.js after /a.js, where plain byte order would put it first; the unfolded key
    // settles ties, so the order does not depend on the directory walk.
    std::sort(scripts.begin(), scripts.end(),
              [](const Script& a, const Script& b) { return std::tie(a.folded, a.key) < std::tie(b.folded, b.key); });

    const AssetTable& table = embedded_assets();
    std::vector<std::string> expected, carried;
    for (const auto& s : scripts) expected.push_back(s.hash);
    for (std::string_view h : table.script_hashes()) carried.emplace_back(h);
    EXPECT_EQ(carried, expected);
    for (const auto& s : scripts) {
        // 8 characters for the opening quote and sha256-, 44 for the base64 of 32 bytes, and 1 for
        // the closing quote make 53.
        EXPECT_EQ(s.hash.size(), 53u) << s.key;
        EXPECT_TRUE(table.find(s.key)) << s.key;
    }
    // No page has hashes of its own here, so /index.html gets exactly the shared list.
    EXPECT_TRUE(table.page_script_hashes().empty());
    EXPECT_EQ(table.script_hashes_for("/index.html").size(), expected.size());
}

}  // namespace
}  // namespace cvx::shell
