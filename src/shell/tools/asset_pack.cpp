// cvx-asset-pack: compresses every file of the interface's build folder with
// Brotli into one blob and writes the C++ unit that embeds the blob (with
// .incbin, so the compiler never sees the bytes) and indexes it by URL path.
// The unit also carries the SHA-256 script-source expression of every script
// file, for a content-security policy that allows exactly the built scripts.
//
//   cvx-asset-pack <build folder> <blob out> <c++ out>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>

#include "core/base64.hpp"
#include "core/crypto.hpp"

namespace fs = std::filesystem;

namespace {

// Octal escapes end after three digits, so a digit that follows in the text is not drawn into
// them, as it would be with hexadecimal ones. The bytes C3 A9 become \303\251. A question mark is
// escaped so that no trigraph can arise.
std::string cpp_literal(const std::string& s) {
    std::string out = "\"";
    // The bytes must be unsigned: a negative char would print as a long octal number that does not
    // fit the buffer.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f || c == '?') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// For the assembler's string: the same escapes, inside a C++ literal.
std::string asm_path(const std::string& path) {
    std::string out;
    for (char c : path) {
        // Two readers each take off one layer. A quote is written as three backslashes and the
        // quote, the C++ compiler leaves one backslash and the quote, and the assembler leaves the
        // quote.
        if (c == '"' || c == '\\') out += "\\\\\\";
        out += c;
    }
    return out;
}

// The files the asset server answers with the script type.
bool is_script(const std::string& key) { return key.ends_with(".js") || key.ends_with(".mjs"); }

// Folds A to Z only and ignores the locale, so the order is the same on every build machine.
char fold_case(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Without regard to case; keys that differ only in case keep a fixed order.
bool before_ignoring_case(const std::string& a, const std::string& b) {
    auto folded = [](char x, char y) { return fold_case(x) < fold_case(y); };
    // Comparing in both directions tells less, greater and equal apart. Only equal keys reach the
    // byte comparison, which puts /A.js before /a.js.
    if (std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), folded)) return true;
    if (std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(), folded)) return false;
    return a < b;
}

// Takes the file's bytes before compression, because a browser hashes the script after decoding
// it. The single quotes belong to the policy syntax.
std::string script_source_hash(const std::vector<unsigned char>& content) {
    const auto digest = cvx::crypto::sha256(
        std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
    return "'sha256-" + cvx::base64::encode(std::vector<std::uint8_t>(digest.begin(), digest.end())) + "'";
}

std::vector<unsigned char> compress(const std::vector<unsigned char>& in) {
    std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
    // The library returns 0 when the bound does not fit the size type. The buffer is then a guess,
    // and a result that does not fit ends in the exception below.
    if (size == 0) size = in.size() + 1024;
    std::vector<unsigned char> out(size);
    // The size goes in as the room in the buffer and comes out as the number of bytes written,
    // which the resize needs.
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(), in.data(),
                               &size, out.data()))
        throw std::runtime_error("brotli compression failed");
    out.resize(size);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: cvx-asset-pack <build folder> <blob out> <c++ out>\n";
        return 2;
    }
    try {
        const fs::path root = argv[1];
        // The assembler resolves a relative .incbin path from its own working directory, which
        // need not be this one.
        const fs::path blob_path = fs::absolute(argv[2]);
        const fs::path cpp_path = argv[3];

        std::vector<std::pair<std::string, fs::path>> files;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            // Keys start with a slash and use forward slashes: assets/app.js under the root
            // becomes /assets/app.js.
            files.emplace_back("/" + fs::relative(entry.path(), root).generic_string(), entry.path());
        }
        // Directory iteration has no defined order. Sorting gives the same blob and index for the
        // same tree.
        std::sort(files.begin(), files.end());

        std::ofstream blob(blob_path, std::ios::binary | std::ios::trunc);
        std::ostringstream index;
        // Start of the next file in the blob. Packed sizes of 100 and 40 give the entries 0, 100
        // and 100, 40, and leave 140 as the total.
        std::size_t offset = 0;
        std::vector<std::pair<std::string, std::string>> scripts;  // key, hash
        for (const auto& [key, path] : files) {
            std::ifstream in(path, std::ios::binary);
            if (!in) throw std::runtime_error("cannot read " + path.string());
            std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (is_script(key)) scripts.emplace_back(key, script_source_hash(bytes));
            auto packed = compress(bytes);
            blob.write(reinterpret_cast<const char*>(packed.data()), static_cast<std::streamsize>(packed.size()));
            index << "            {" << cpp_literal(key) << ", {cvx_asset_blob + " << offset << ", " << packed.size()
                  << "}},\n";
            offset += packed.size();
        }
        // Closing flushes the rest, and a stream keeps its failed state, so the one test
        // afterwards covers opening, writing and flushing.
        blob.close();
        if (!blob) throw std::runtime_error("cannot write " + blob_path.string());
        // Orders the hashes by their keys, though only the hashes are written. The index keeps the
        // plain byte order.
        std::sort(scripts.begin(), scripts.end(),
                  [](const auto& a, const auto& b) { return before_ignoring_case(a.first, b.first); });
        std::ostringstream hashes;
        for (const auto& [key, hash] : scripts) hashes << "            " << cpp_literal(hash) << ",\n";

        // Opened only once the blob is complete, so a failure up to here leaves an earlier unit
        // untouched.
        std::ofstream cpp(cpp_path, std::ios::trunc);
        // The array is declared without a size, so lengths come from the index alone. The added
        // zero byte is in none of them and gives the label something to stand on even with an
        // empty blob.
        cpp << "// Written by cvx-asset-pack from " << root.generic_string() << ".\n"
            << "#include \"shell/asset_table.hpp\"\n\n"
            << "__asm__(\n"
            << "    \".section .rodata.cvx_assets,\\\"a\\\",@progbits\\n\"\n"
            << "    \".balign 16\\n\"\n"
            << "    \".globl cvx_asset_blob\\n\"\n"
            << "    \".hidden cvx_asset_blob\\n\"\n"
            << "    \"cvx_asset_blob:\\n\"\n"
            << "    \".incbin \\\"" << asm_path(blob_path.string()) << "\\\"\\n\"\n"
            << "    \".byte 0\\n\"\n"
            << "    \".previous\\n\");\n\n"
            << "extern \"C\" __attribute__((visibility(\"hidden\"))) const unsigned char cvx_asset_blob[];\n\n"
            << "namespace cvx::shell {\n\n"
            << "const AssetTable& embedded_assets() {\n"
            << "    static const AssetTable table(\n"
            << "        {\n"
            << index.str() << "        },\n"
            << "        {\n"
            << hashes.str() << "        },\n"
            << "        {});\n"
            << "    return table;\n"
            << "}\n\n"
            << "}  // namespace cvx::shell\n";
        cpp.close();
        if (!cpp) throw std::runtime_error("cannot write " + cpp_path.string());
        std::cout << "cvx-asset-pack: " << files.size() << " files, " << offset << " bytes compressed, "
                  << scripts.size() << " script hashes\n";
    } catch (const std::exception& e) {
        std::cerr << "cvx-asset-pack: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
