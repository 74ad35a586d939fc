/*
 * Exercises two small commands, one testing whether a path exists and one returning an image for
 * an equipment slot. The path cases run both as a direct call and through the application, so the
 * function and its command must agree. The image is decoded from its data URL and walked chunk by
 * chunk.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/inline_commands.hpp"
#include "app_test_support.hpp"
#include "core/base64.hpp"

namespace cvx::app {
namespace {

using testing::TempFolder;

// Reads four bytes as a big-endian number: 00 00 00 20 gives 32. Each char passes through uint8_t
// first, since a signed char of 0x80 or more would otherwise spread its sign into the higher
// bytes. The caller must make sure that at + 3 lies inside the string.
std::uint32_t be32(const std::string& s, std::size_t at) {
    return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

TEST(CheckFileExists, Table) {
    TempFolder dir;
    auto file = dir.path() / "file.txt";
    std::ofstream(file) << "x";
    std::filesystem::create_symlink(file, dir.path() / "good-link");
    std::filesystem::create_symlink(dir.path() / "missing", dir.path() / "dangling-link");
    std::filesystem::create_directories(dir.path() / "sub");
    std::filesystem::create_directories(dir.path() / "Game" / "ToolsUS");
    std::ofstream(dir.path() / "Game" / "ToolsUS" / "FFXiPadConfig.exe") << "x";

    struct Case {
        std::string path;
        bool exists;
    };
    // The backslash rows expect separators of both styles to work within one path. The last row
    // passes its length, 6, to keep the zero byte and the x after it; without the length the
    // string would end at /tmp and test a different path.
    std::vector<Case> cases = {
        {dir.path().string(), true},
        {file.string(), true},
        {(dir.path() / "sub").string(), true},
        {(dir.path() / "good-link").string(), true},
        {(dir.path() / "dangling-link").string(), false},  // links are followed
        {(dir.path() / "missing").string(), false},
        {(dir.path() / "missing" / "child").string(), false},
        {(file / "child").string(), false},  // a file where a folder is expected
        // As the pages join a game file's place to the installation folder.
        {dir.path().string() + "\\Game\\ToolsUS\\FFXiPadConfig.exe", true},
        {dir.path().string() + "\\Game/ToolsUS\\FFXiPadConfig.exe", true},
        {dir.path().string() + "\\Game\\ToolsUS\\missing.exe", false},
        {"", false},
        {std::string("/tmp\0x", 6), false},
    };
    HeadlessApp app;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(check_file_exists(c.path), c.exists);
        Reply r = app.invoke("check_file_exists", {{"path", c.path}});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.value, c.exists);
    }
}

TEST(CheckFileExists, RelativeToWorkingFolder) {
    TempFolder dir;
    std::ofstream(dir.path() / "here.txt") << "x";
    auto old = std::filesystem::current_path();
    // The working folder belongs to the whole process, so both answers are stored and the old
    // folder is restored before anything is checked or the temporary folder goes away.
    std::filesystem::current_path(dir.path());
    bool here = check_file_exists("here.txt");
    bool there = check_file_exists("there.txt");
    std::filesystem::current_path(old);
    EXPECT_TRUE(here);
    EXPECT_FALSE(there);
}

TEST(SlotBackground, SameReplyForAnySlotAndAValidPng) {
    HeadlessApp app;
    std::string first;
    for (const std::string slot : {"main", "ammo", ""}) {
        Reply r = app.invoke("get_slot_bg", {{"slotType", slot}});
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_TRUE(r.value.is_string());
        // The first reply becomes the reference that the later slots are compared with.
        if (first.empty()) first = r.value.get<std::string>();
        EXPECT_EQ(r.value.get<std::string>(), first);
    }
    const std::string prefix = "data:image/png;base64,";
    ASSERT_EQ(first.rfind(prefix, 0), 0u);
    auto png = base64::decode(first.substr(prefix.size()));
    ASSERT_TRUE(png.ok()) << png.error();
    const std::string& p = *png;
    // The signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, checksum 4),
    // so 33 bytes cover the fixed offsets read below.
    ASSERT_GT(p.size(), 33u);
    EXPECT_EQ(p.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(p.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(p, 16), 32u);  // width
    EXPECT_EQ(be32(p, 20), 32u);  // height
    EXPECT_EQ(std::uint8_t(p[24]), 8);  // bits per channel
    EXPECT_EQ(std::uint8_t(p[25]), 6);  // RGBA
    EXPECT_EQ(std::uint8_t(p[28]), 0);  // not interlaced

    // Walk the chunks: sRGB, gAMA and pHYs are there, and IEND closes the file.
    std::vector<std::string> chunks;
    std::size_t at = 8;
    // Eight bytes must remain for a chunk's length and type to be readable.
    while (at + 8 <= p.size()) {
        std::uint32_t len = be32(p, at);
        std::string type = p.substr(at + 4, 4);
        chunks.push_back(type);
        if (type == "gAMA") {
            EXPECT_EQ(be32(p, at + 8), 45455u);
        }
        if (type == "pHYs") {
            EXPECT_EQ(be32(p, at + 8), 3779u);
        }
        // The length counts data alone; 12 adds the length field, type and checksum. IHDR with 13
        // data bytes moves the position from 8 to 33.
        at += 12 + len;
    }
    // Ending exactly at the size rules out both a cut-off last chunk and bytes after it.
    EXPECT_EQ(at, p.size());
    EXPECT_EQ(chunks, (std::vector<std::string>{"IHDR", "sRGB", "gAMA", "pHYs", "IDAT", "IEND"}));
}

TEST(SlotBackground, SlotTypeIsRequiredAndAString) {
    HeadlessApp app;
    EXPECT_EQ(app.invoke("get_slot_bg").error,
              "invalid args `slotType` for command `get_slot_bg`: command get_slot_bg missing required key slotType");
    EXPECT_EQ(app.invoke("get_slot_bg", {{"slotType", 3}}).error,
              "invalid args `slotType` for command `get_slot_bg`: invalid type: integer `3`, expected a string");
}

}  // namespace
}  // namespace cvx::app
