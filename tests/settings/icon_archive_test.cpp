/*
 * Checks the icon archive from its raw bytes up to the commands that serve icons as data URLs.
 * Small helpers build archives by hand, so the reader is tested against the layout itself and not
 * only against the project's writer. Later tests cover the slot that caches a loaded archive, the
 * choice of the archive path, and a batch request through the headless app. Where an icon cannot
 * be delivered, the URL functions return a shared placeholder, while the lower-level calls return
 * an error text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/headless_app.hpp"
#include "commands/icons/icon_commands.hpp"
#include "core/base64.hpp"
#include "core/log.hpp"
#include "platform/fake/known_folders.hpp"
#include "platform/fake/processes.hpp"
#include "services/settings/icon_archive.hpp"
#include "services/settings/icon_archive_writer.hpp"
#include "support/temp_folder.hpp"

namespace cvx {
namespace {

namespace fs = std::filesystem;
using services::settings::IconImage;

// Takes the lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
std::string le32(std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}
std::string le64(std::uint64_t v) { return le32(static_cast<std::uint32_t>(v)) + le32(static_cast<std::uint32_t>(v >> 32)); }
// Sixteen bytes: magic, version, count and a zero word. The reader needs only the first twelve
// when the count is 0.
std::string header(std::uint32_t version, std::uint32_t count) { return "CVXC" + le32(version) + le32(count) + le32(0); }
// An index entry is also 16 bytes, and its offset counts from the start of the file, not from the
// end of the index.
std::string entry(std::uint64_t offset, std::uint32_t length, std::uint32_t id) { return le64(offset) + le32(length) + le32(id); }

std::string url_of(const std::string& bytes) { return "data:image/png;base64," + base64::encode(bytes); }

// Three entries need 16 + 3 * 16 = 64 bytes, so the 63-byte file is one short. For the count
// 0xFFFFFFFF the needed size is 2^36, which in 32-bit arithmetic would wrap to 0 and let the file
// through, so the size has to be computed wider. The numbers in the magic message are the
// character codes: 88 is X, and 67, 86, 88, 67 spell CVXC.
TEST(IconArchive, BrokenHeaders) {
    struct Case {
        std::string bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", "icons.dat too small (0 bytes \u2014 expected at least 12)"},
        {header(1, 0).substr(0, 11), "icons.dat too small (11 bytes \u2014 expected at least 12)"},
        {"XXXX" + le32(1) + le32(0), "icons.dat has wrong magic bytes (got [88, 88, 88, 88], expected [67, 86, 88, 67])"},
        {header(2, 0), "icons.dat version 2 is not supported (expected 1)"},
        {header(1, 3) + std::string(63 - 16, '\0'), "icons.dat truncated: header says 3 entries but file too short"},
        {header(1, 0xFFFFFFFFu), "icons.dat truncated: header says 4294967295 entries but file too short"},
    };
    for (const auto& c : cases) {
        auto r = services::settings::parse_icon_archive(c.bytes);
        ASSERT_FALSE(r.ok()) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
    // Twelve bytes with a count of 0 and a count of 3 in exactly 64 bytes both load.
    auto empty = services::settings::parse_icon_archive(("CVXC" + le32(1) + le32(0)));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->index.empty());
    auto three = services::settings::parse_icon_archive(header(1, 3) + std::string(48, '\0'));
    ASSERT_TRUE(three.ok()) << three.error();
}

TEST(IconArchive, MissingFile) {
    testing_support::TempFolder dir;
    auto r = services::settings::load_icon_archive(dir.path() / "icons.dat");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Cannot read icons.dat at " + (dir.path() / "icons.dat").string() +
                             ": No such file or directory (os error 2)");
}

TEST(IconArchive, RangesAreCheckedPerIcon) {
    const std::string good = "PNGDATA";
    // Index: a good icon, one past the end, one whose offset + length wraps
    // around 2^64, one ending exactly at the end, and a duplicate id.
    const std::uint64_t data_at = 16 + 16 * 5;
    std::string file = header(1, 5) + entry(data_at, 7, 1) + entry(data_at, 8, 2) +
                       entry(0xFFFFFFFFFFFFFFF8ull, 0x10, 3) + entry(data_at + 3, 4, 4) + entry(data_at + 1, 2, 1) +
                       good;
    auto a = services::settings::parse_icon_archive(file);
    // Bad ranges do not fail the parse; they surface when that icon is asked for, so one broken
    // entry leaves the others usable.
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(*services::settings::icon_bytes(*a, 1), "NG");  // the later duplicate wins
    EXPECT_EQ(*services::settings::icon_bytes(*a, 4), "DATA");
    auto past_end = services::settings::icon_bytes(*a, 2);
    ASSERT_FALSE(past_end.ok());
    EXPECT_EQ(past_end.error(), "Icon for item_id 2 has invalid range 96..104 (file is 103 bytes)");
    // 0xFFFFFFFFFFFFFFF8 + 0x10 wraps to 8, which is below the file size, so comparing only the
    // sum would accept this entry.
    EXPECT_FALSE(services::settings::icon_bytes(*a, 3).ok());
    EXPECT_EQ(services::settings::icon_bytes(*a, 9).error(), "Icon for item_id 9 not found in archive");
    EXPECT_EQ(services::settings::icon_data_url(*a, 3), services::settings::kPlaceholderDataUrl);
    EXPECT_EQ(services::settings::icon_data_url(*a, 4), url_of("DATA"));
}

TEST(IconArchiveWriter, WritesWhatTheReaderReads) {
    const std::string red = services::settings::solid_png(16, 16, {255, 0, 0, 255});
    EXPECT_EQ(red.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    auto a = services::settings::parse_icon_archive(services::settings::build_icon_archive({{10, red}, {20, "x"}}));
    ASSERT_TRUE(a.ok());
    // A PNG contains zero bytes, so this match also shows that icons are stored by length and not
    // cut at the first zero.
    EXPECT_EQ(*services::settings::icon_bytes(*a, 10), red);
    EXPECT_EQ(*services::settings::icon_bytes(*a, 20), "x");
}

// Swaps in a logger for the whole process and takes it out again on destruction. Create it before
// the code whose messages are checked, or they will not reach the sink.
class CaptureLog {
public:
    CaptureLog() : sink_(std::make_shared<log::CaptureSink>()) {
        auto logger = std::make_shared<log::Logger>(log::Level::Info);
        logger->add_sink(sink_);
        log::install(logger);
    }
    ~CaptureLog() { log::install(nullptr); }
    log::CaptureSink& sink() { return *sink_; }

private:
    std::shared_ptr<log::CaptureSink> sink_;
};

// The same slot is asked four times while the file changes: missing, present with no entries,
// full, then replaced. The first two results are not kept, so an archive that appears later is
// picked up without a restart.
TEST(IconSlot, FailedOrEmptyLoadIsTriedAgainAndAFullOneIsKept) {
    CaptureLog log;
    testing_support::TempFolder dir;
    const fs::path file = dir.path() / "icons.dat";
    auto choose = [&] { return file; };
    commands::IconSlot slot;

    EXPECT_EQ(slot.data_url(1, choose), services::settings::kPlaceholderDataUrl);
    EXPECT_TRUE(log.sink().contains("icons.dat failed to load from " + file.string() + ": Cannot read icons.dat at"));

    dir.write("icons.dat", header(1, 0));
    EXPECT_EQ(slot.data_url(1, choose), services::settings::kPlaceholderDataUrl);
    EXPECT_TRUE(log.sink().contains("icons.dat loaded: 0 entries from " + file.string()));

    dir.write("icons.dat", services::settings::build_icon_archive({{1, "one"}, {2, "two"}}));
    EXPECT_EQ(slot.data_url(1, choose), url_of("one"));
    EXPECT_TRUE(log.sink().contains("icons.dat loaded: 2 entries from " + file.string()));

    dir.write("icons.dat", services::settings::build_icon_archive({{1, "new"}}));
    const auto lines = log.sink().lines().size();
    EXPECT_EQ(slot.data_url(1, choose), url_of("one"));  // kept until restart
    // An unchanged line count shows that the last request did not log another load.
    EXPECT_EQ(log.sink().lines().size(), lines);
    for (const auto& r : log.sink().records()) EXPECT_EQ(r.target, "app_lib::commands::icons");
}

// Candidates are added from the lowest priority to the highest, because a better one would hide
// those below it. The relative path is the last resort and is returned without the file having to
// exist; null services lead to it as well.
TEST(IconSlot, ArchiveCandidates) {
    testing_support::TempFolder dir;
    // Nothing remembered or detected, nothing beside the executable.
    platform::FakeProcesses processes;
    processes.set_current_executable(dir.path() / "bin" / "corvantis-launcher");
    platform::FakeKnownFolders folders(dir.path() / "local");
    EXPECT_EQ(commands::choose_icon_archive(&folders, &processes), fs::path("resources/icons.dat"));
    EXPECT_EQ(commands::choose_icon_archive(nullptr, nullptr), fs::path("resources/icons.dat"));

    auto beside = dir.write("bin/resources/icons.dat", "x");
    EXPECT_EQ(commands::choose_icon_archive(&folders, &processes), beside);

    // The installation detected under the local data folder comes first.
    dir.write("local/Corvantis/.launcher/config.json", "{}");
    auto installed = dir.write("local/Corvantis/Game/resources/icons.dat", "x");
    EXPECT_EQ(commands::choose_icon_archive(&folders, &processes), installed);
}

// The local folder holds no installation, so the archive beside the executable is used. The reply
// has one key per distinct id, but the log counts requests: 5, 5 and 7 make 3 found, and 9 is the
// 1 placeholder. An unknown id does not fail the batch.
TEST(IconCommands, BatchThroughTheRegistry) {
    CaptureLog log;
    testing_support::TempFolder dir;
    dir.write("bin/resources/icons.dat", services::settings::build_icon_archive({{5, "five"}, {7, "seven"}}));
    auto processes = std::make_shared<platform::FakeProcesses>();
    processes->set_current_executable(dir.path() / "bin" / "corvantis-launcher");
    app::Platform platform;
    platform.processes = processes;
    platform.known_folders = std::make_shared<platform::FakeKnownFolders>(dir.path() / "local");
    app::HeadlessApp app(app::test_build_settings(), platform);

    auto reply = app.invoke("get_item_icons_batch", {{"itemIds", {5, 5, 7, 9}}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(
        reply.value,
        (json::Json{{"5", url_of("five")}, {"7", url_of("seven")}, {"9", services::settings::kPlaceholderDataUrl}}));
    EXPECT_TRUE(log.sink().contains("get_item_icons_batch called with 4 item IDs: [5, 5, 7, 9]"));
    EXPECT_TRUE(log.sink().contains("get_item_icons_batch result: 3 found, 1 placeholder"));

    auto one = app.invoke("get_item_icon", {{"itemId", 7}});
    ASSERT_TRUE(one.ok);
    EXPECT_EQ(one.value, url_of("seven"));
}

}  // namespace
}  // namespace cvx
