/*
 * Finds the interface file for a request path, unpacks its Brotli stream and names its media type.
 * serve_asset drives the rest: map_path turns the path into four keys, the table looks each up by
 * binary search, and the first one that decompresses becomes the response. That search relies on
 * the sort done in the constructor, and no method reorders the entries afterwards. The table holds
 * views, so the keys and compressed bytes must outlive it, while each response owns its unpacked
 * body.
 */
#include "shell/asset_table.hpp"

#include <algorithm>
#include <cstring>

#include <brotli/decode.h>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"

namespace cvx::shell {

namespace {

constexpr const char* kTarget = "app_lib::shell::assets";

// Returns -1 for anything but a hex digit, by which percent_decode tells a broken escape from a
// value. 'B' gives 66 - 65 + 10 = 11.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Both digits must lie within the input: for "%41", 0 + 2 < 3 holds and 4 * 16 + 1 gives
        // 65, 'A', while "%4" is copied as it stands. The decoded bytes need not form valid UTF-8,
        // so map_path repairs them afterwards.
        if (in[i] == '%' && i + 2 < in.size()) {
            int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(in[i]);
    }
    return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

AssetTable::AssetTable(std::vector<EmbeddedAsset> entries, std::vector<std::string_view> script_hashes,
                       std::vector<PageScriptHashes> page_script_hashes)
    : entries_(std::move(entries)),
      script_hashes_(std::move(script_hashes)),
      page_script_hashes_(std::move(page_script_hashes)) {
    std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
}

// Goes through every page entry without stopping at the first match, so several entries for one
// page add up. A page without an entry gets the common expressions alone.
std::vector<std::string_view> AssetTable::script_hashes_for(std::string_view page) const {
    std::vector<std::string_view> hashes = script_hashes_;
    for (const auto& own : page_script_hashes_)
        if (own.page == page) hashes.insert(hashes.end(), own.hashes.begin(), own.hashes.end());
    return hashes;
}

// lower_bound gives the first key not less than the wanted one, which may be the end or another
// key, so both are checked, the end first. The pointer leads into the table's own vector and must
// not outlive it.
const EmbeddedAsset* AssetTable::find(std::string_view key) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const EmbeddedAsset& e, std::string_view k) { return e.key < k; });
    if (it == entries_.end() || it->key != key) return nullptr;
    return &*it;
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
    const EmbeddedAsset* entry = find(key);
    if (!entry) return std::nullopt;
    auto bytes = brotli_decompress(entry->data);
    // A damaged stream looks to the caller like an absent key, so serve_asset moves on to its next
    // candidate; the log tells the two apart.
    if (!bytes) {
        log::error(kTarget, "asset {} does not decompress: {}", key, bytes.error());
        return std::nullopt;
    }
    return std::move(*bytes);
}

// The outer loop feeds at most 4096 bytes at a time and the inner one drains the output they
// produce: 5000 bytes go in as 4096 and then 904. An empty stream leaves the decoder asking for
// input and fails as ending early.
Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream) {
    constexpr std::size_t kChunk = 4096;
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return err("out of memory");
    std::vector<std::uint8_t> out;
    out.reserve(std::max<std::size_t>(stream.size(), kChunk));
    std::uint8_t buffer[kChunk];
    std::size_t offset = 0;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
    for (;;) {
        std::size_t in_len = std::min(kChunk, stream.size() - offset);
        const std::uint8_t* next_in = stream.data() + offset;
        std::size_t avail_in = in_len;
        do {
            std::uint8_t* next_out = buffer;
            std::size_t avail_out = kChunk;
            result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
            out.insert(out.end(), buffer, buffer + (kChunk - avail_out));
        } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
        // Counts just the bytes the decoder took. If it finishes with 5 of 5000 bytes unread,
        // offset is 4995 and the size comparison below reports the surplus.
        offset += in_len - avail_in;
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) break;
        if (offset >= stream.size()) break;
    }
    std::string failure;
    // The error code is read from the decoder's state, so the text must be built before the state
    // is destroyed.
    if (result == BROTLI_DECODER_RESULT_ERROR)
        failure = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
    else if (result != BROTLI_DECODER_RESULT_SUCCESS)
        failure = "the stream ends early";
    else if (offset != stream.size())
        failure = "bytes follow the stream";
    BrotliDecoderDestroyInstance(state);
    if (!failure.empty()) return err(failure);
    return out;
}

// "/guide/?x=1" is cut to "/guide/" and then "/guide", which gives "/guide", "/guide.html",
// "/guide/index.html" and "/index.html". The query is cut before decoding, so an encoded "%3F"
// stays part of the name.
std::array<std::string, 4> map_path(std::string_view request_path) {
    std::string_view path = request_path;
    if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string decoded = text::lossy_utf8(percent_decode(path));
    std::string rest;
    if (decoded.empty())
        rest = "index.html";
    else
        rest = decoded.front() == '/' ? decoded.substr(1) : decoded;
    return {"/" + rest, "/" + rest + ".html", "/" + rest + "/index.html", "/index.html"};
}

std::string content_type(std::string_view key, std::span<const std::uint8_t> content) {
    static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    static constexpr std::uint8_t kIco[] = {0x00, 0x00, 0x01, 0x00};
    // The size checks keep memcmp within content shorter than the signature.
    if (content.size() >= sizeof kPng && std::memcmp(content.data(), kPng, sizeof kPng) == 0) return "image/png";
    if (content.size() >= sizeof kIco && std::memcmp(content.data(), kIco, sizeof kIco) == 0) return "image/x-icon";
    struct Type {
        std::string_view ext, type;
    };
    static constexpr Type kTypes[] = {
        {".js", "text/javascript"},      {".mjs", "text/javascript"},  {".css", "text/css"},
        {".html", "text/html"},          {".json", "application/json"}, {".webmanifest", "application/manifest+json"},
        {".woff2", "font/woff2"},        {".woff", "font/woff"},       {".svg", "image/svg+xml"},
        {".png", "image/png"},           {".ico", "image/x-icon"},     {".txt", "text/plain"},
    };
    // The dot belongs to the suffix and case counts: "/a.json" does not match ".js", and "/A.JS"
    // ends as application/octet-stream.
    for (const auto& t : kTypes)
        if (ends_with(key, t.ext)) return std::string(t.type);
    return "application/octet-stream";
}

// Because the last candidate is the boot page, an unknown path is answered with that page, and the
// response's key tells which file was served. The error is left for a table whose boot page cannot
// be read either.
Result<AssetResponse> serve_asset(const AssetTable& table, std::string_view request_path) {
    for (const std::string& key : map_path(request_path)) {
        auto body = table.get(key);
        if (!body) {
            log::debug(kTarget, "asset {} not found", key);
            continue;
        }
        AssetResponse response;
        // The type must be determined before the body is moved out, since it may depend on the
        // content.
        response.content_type = content_type(key, *body);
        response.key = key;
        response.body = std::move(*body);
        return response;
    }
    log::error(kTarget, "no asset for {}", request_path);
    return err(fmt::format("no asset for {}", request_path));
}

}  // namespace cvx::shell
