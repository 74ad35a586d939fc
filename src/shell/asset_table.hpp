#pragma once
// The interface files carried inside the program: one Brotli stream per file,
// keyed by its URL path ("/index.html"). Every request decompresses its file
// again; nothing is cached and nothing is read from disk.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace cvx::shell {

struct EmbeddedAsset {
    std::string_view key;             // "/" + path inside the build folder
    std::span<const std::uint8_t> data;  // one Brotli stream
};

// Script-source expressions that a content-security policy would list to let
// the page run a script: "'sha256-" + base64 of the SHA-256 of the
// decompressed file + "'".
struct PageScriptHashes {
    std::string_view page;  // key of the HTML page
    std::vector<std::string_view> hashes;
};

class AssetTable {
public:
    AssetTable() = default;
    // Keys are compared exactly, byte for byte. `script_hashes` holds one
    // expression per script file of the set, in the order of their keys
    // compared without regard to case; `page_script_hashes` those that only
    // one HTML page adds.
    explicit AssetTable(std::vector<EmbeddedAsset> entries, std::vector<std::string_view> script_hashes = {},
                        std::vector<PageScriptHashes> page_script_hashes = {});

    const EmbeddedAsset* find(std::string_view key) const;
    // The decompressed file; none when the key is absent or its stream does
    // not decompress.
    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
    std::span<const EmbeddedAsset> entries() const { return entries_; }

    std::span<const std::string_view> script_hashes() const { return script_hashes_; }
    std::span<const PageScriptHashes> page_script_hashes() const { return page_script_hashes_; }
    // The expressions that hold for one HTML page: every script's, then the
    // page's own.
    std::vector<std::string_view> script_hashes_for(std::string_view page) const;

private:
    std::vector<EmbeddedAsset> entries_;  // ascending by key
    std::vector<std::string_view> script_hashes_;
    std::vector<PageScriptHashes> page_script_hashes_;
};

// The whole stream, read through 4 KiB buffers into one that starts at the
// compressed size and grows.
Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream);

// The keys a request path is looked up under, in order: the path itself,
// with ".html", with "/index.html", and last the boot page. Query and fragment
// are ignored, one trailing "/" is dropped, and the path is percent-decoded
// (invalid UTF-8 replaced) before the lookup.
std::array<std::string, 4> map_path(std::string_view request_path);

// From the content where its format is recognised (PNG, ICO), otherwise from
// the key's extension.
std::string content_type(std::string_view key, std::span<const std::uint8_t> content);

struct AssetResponse {
    std::string key;
    std::string content_type;
    std::vector<std::uint8_t> body;
};

// The first candidate of map_path that is present and decompresses.
Result<AssetResponse> serve_asset(const AssetTable& table, std::string_view request_path);

// The table compiled into this program: the interface's build output, or the
// small page of our own when the build had none.
const AssetTable& embedded_assets();

}  // namespace cvx::shell
