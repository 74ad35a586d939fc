/*
 * Checks the log from the formatting of one record up to the delivery to several sinks.
 * format_record makes the line text, a Logger drops records below its level and hands the rest to
 * its sinks in turn, and RotatingFileSink keeps the file within a size limit by starting it anew.
 * The file tests work in a temporary folder and write straight to the sink, so the byte counts are
 * exactly those of the lines they build. The free functions such as log::info go through the
 * installed logger, which is shared by the whole process and has to be removed again.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "support/tree_snapshot.hpp"

namespace {

namespace fs = std::filesystem;
namespace log = cvx::log;
using cvx::testing_support::ScopedEnv;
using cvx::testing_support::TempFolder;

// Fields of std::tm are offset: years count from 1900 and months from 0, so March 2024 is stored
// as 124 and 2. timegm takes them as UTC, where mktime would apply the local zone and make the
// expected texts depend on the machine.
std::chrono::system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// A failed read comes back as the error in angle brackets, so a comparison with the expected
// contents fails and shows the reason.
std::string read(const fs::path& p) {
    auto r = cvx::files::read_all(p);
    return r.ok() ? *r : "<" + r.error() + ">";
}

// A line of exactly `size` bytes, line end included.
std::string line_of(std::size_t size, char fill = 'r') { return std::string(size - 1, fill) + "\n"; }

// For tests that look only at the bytes in the file: the sink writes the line it is given, so the
// contents of this record do not matter there.
log::Record any_record() { return log::Record{log::Level::Info, "app_lib", "m", {}}; }

TEST(LogFormat, RecordLayoutInUtcWithLevelInCapitals) {
    // The extra 999 milliseconds must be cut off and not rounded, or the second would read 10
    // instead of 09.
    auto t = utc(2024, 3, 5, 7, 8, 9) + std::chrono::milliseconds(999);
    const std::pair<log::Level, const char*> cases[] = {
        {log::Level::Error, "[2024-03-05][07:08:09][app_lib::commands::download][ERROR] hello"},
        {log::Level::Warn, "[2024-03-05][07:08:09][app_lib::commands::download][WARN] hello"},
        {log::Level::Info, "[2024-03-05][07:08:09][app_lib::commands::download][INFO] hello"},
        {log::Level::Debug, "[2024-03-05][07:08:09][app_lib::commands::download][DEBUG] hello"},
    };
    for (const auto& [level, text] : cases)
        EXPECT_EQ(log::format_record({level, "app_lib::commands::download", "hello", t}), text);
}

// A record is one line: line breaks inside it, which a page or a service may
// send, are written as the two characters \n and \r, so that they cannot pass
// for records of their own.
TEST(LogFormat, LineBreaksInsideARecordAreEscaped) {
    auto t = utc(2024, 3, 5, 7, 8, 9);
    // Only line breaks are rewritten. A backslash already in the message is not doubled, so the
    // written form cannot be turned back with certainty: a real line break and the two typed
    // characters look the same.
    const std::pair<const char*, const char*> cases[] = {
        {"a\nb", "a\\nb"},
        {"a\r\nb", "a\\r\\nb"},
        {"end\n", "end\\n"},
        {"ok\n[2024-03-05][07:08:09][app_lib][ERROR] forged", "ok\\n[2024-03-05][07:08:09][app_lib][ERROR] forged"},
        {"back\\slash stays", "back\\slash stays"},
    };
    // The target carries a line break as well, since it is part of the same line and could split
    // the record just as the message could.
    for (const auto& [message, written] : cases)
        EXPECT_EQ(log::format_record({log::Level::Info, "web\nview", message, t}),
                  std::string("[2024-03-05][07:08:09][web\\nview][INFO] ") + written);
}

TEST(LogFormat, LocalTimeZoneDoesNotMatter) {
    std::string text;
    {
        // The C library keeps the zone it last read, so tzset() is needed for the change to count,
        // and again after the block to take up the value then in force. In this zone the record's
        // time would be 13:59:58 on 1 January 2024, so a local conversion would show in the date
        // too.
        ScopedEnv tz("TZ", "Pacific/Kiritimati");  // UTC+14: another date
        ::tzset();
        text = log::format_record({log::Level::Info, "app_lib", "x", utc(2023, 12, 31, 23, 59, 58)});
    }
    ::tzset();
    EXPECT_EQ(text, "[2023-12-31][23:59:58][app_lib][INFO] x");
}

// Sizes stand for bytes on disk, so the line end is counted in the record.
struct RotationCase {
    const char* name;
    std::size_t existing;  // bytes in the file before the record
    std::size_t record;    // bytes of the record, line end included
    bool starts_anew;
};

TEST(LogRotation, KeepOneRuleWhileWriting) {
    // The limit is 40000 bytes and may be reached but not passed: 39970 + 30 is still appended,
    // 39971 + 30 starts the file anew. A record larger than the limit is written whole, since
    // emptying the file first could not make it fit.
    const RotationCase cases[] = {
        {"record would pass the limit", 39990, 30, true},
        {"record reaches the limit exactly", 39970, 30, false},
        {"one byte over", 39971, 30, true},
        {"record larger than the limit into an empty file", 0, 50000, false},
        {"record larger than the limit into a non-empty file", 10, 50000, true},
    };
    for (const auto& c : cases) {
        TempFolder dir;
        auto file = dir.path() / "Corvantis.log";
        // Old contents are made of o and the record of r, so the comparison shows which of them
        // the file holds.
        std::string before(c.existing, 'o');
        // With nothing to put in, the file is not created here, so that row also covers a file
        // first made by open.
        if (c.existing > 0) {
            ASSERT_TRUE(cvx::files::write_all(file, before).ok());
        }
        auto sink = log::RotatingFileSink::open(file);
        ASSERT_TRUE(sink.ok()) << sink.error();
        std::string line = line_of(c.record);
        (*sink)->write(any_record(), line);
        EXPECT_EQ(read(file), c.starts_anew ? line : before + line) << c.name;
    }
}

// The oversized record is left in place until the next write. Then 45000 + 10 is over the limit,
// so the file ends up with the ten new bytes alone.
TEST(LogRotation, AfterAWholeOversizedRecordTheNextOneStartsAnew) {
    TempFolder dir;
    auto file = dir.path() / "Corvantis.log";
    auto sink = log::RotatingFileSink::open(file);
    ASSERT_TRUE(sink.ok()) << sink.error();
    (*sink)->write(any_record(), line_of(45000));
    (*sink)->write(any_record(), line_of(10, 's'));
    EXPECT_EQ(read(file), line_of(10, 's'));
}

TEST(LogRotation, FileFoundAtOpen) {
    // Opening is stricter than writing: a file of exactly 40000 bytes is emptied at open, although
    // a write may fill it up to that size. One byte less and it is kept.
    const std::pair<std::size_t, bool> cases[] = {{40000, true}, {45000, true}, {39999, false}, {39990, false}, {0, false}};
    for (const auto& [size, anew] : cases) {
        TempFolder dir;
        auto file = dir.path() / "Corvantis.log";
        std::string before(size, 'o');
        ASSERT_TRUE(cvx::files::write_all(file, before).ok());
        auto sink = log::RotatingFileSink::open(file);
        ASSERT_TRUE(sink.ok()) << sink.error();
        EXPECT_EQ(fs::file_size(file), anew ? 0u : size) << size;  // before the first record
        // Leaves out sizes where even this two-byte record would pass the limit: 39999 + 2 is
        // 40001 and would start the file anew, while 39990 + 2 still fits.
        if (size + 2 <= 40000) {  // a record that still fits is appended
            (*sink)->write(any_record(), "x\n");
            // Compared inside EXPECT_TRUE so that a failure prints the size and not tens of
            // thousands of bytes.
            EXPECT_TRUE(read(file) == (anew ? "x\n" : before + "x\n")) << size;
        }
    }
}

TEST(LogRotation, OpenCreatesTheFolderAndAppends) {
    TempFolder dir;
    // Neither app nor logs exists yet, so open has to create more than one level.
    auto file = dir.path() / "app" / "logs" / "Corvantis.log";
    {
        auto sink = log::RotatingFileSink::open(file);
        ASSERT_TRUE(sink.ok()) << sink.error();
        (*sink)->write(any_record(), "one\n");
    }
    // The first sink is gone by the end of its block, so this is a fresh start on a file that
    // already holds four bytes. They must survive.
    auto again = log::RotatingFileSink::open(file);
    ASSERT_TRUE(again.ok()) << again.error();
    (*again)->write(any_record(), "two\n");
    EXPECT_EQ(read(file), "one\ntwo\n");
}

// Keeps the nine read, write and execute bits and drops the special ones, so the result compares
// directly with an octal mode.
unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777u; }

// The log tells what the player did: its folder is 0700 and the file 0600,
// when created, when found wider at start, and after a rotation.
TEST(LogRotation, FolderAndFileArePrivate) {
    TempFolder dir;
    auto folder = dir.path() / "app" / "logs";
    auto file = folder / "Corvantis.log";
    {
        // The second argument replaces the usual limit, so a short record is enough to force a
        // rotation further down.
        auto sink = log::RotatingFileSink::open(file, 100);
        ASSERT_TRUE(sink.ok()) << sink.error();
        (*sink)->write(any_record(), "one\n");
    }
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);

    // Both are widened while no sink has them open, so narrowing them again is the work of the
    // next open.
    fs::permissions(folder, fs::perms(0755));
    fs::permissions(file, fs::perms(0644));
    auto again = log::RotatingFileSink::open(file, 100);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);

    (*again)->write(any_record(), line_of(150));
    // Shows first that the rotation did happen: 4 + 150 is over 100, so only the new line is left.
    // The mode check after it then speaks of the file as it is after starting anew.
    EXPECT_EQ(read(file), line_of(150));
    EXPECT_EQ(mode_of(file), 0600u);
}

TEST(LogRotation, OpenFailsWhenAFileStandsWhereTheFolderShouldBe) {
    TempFolder dir;
    // A regular file takes the folder's name, so the folder cannot be made. The failure must come
    // back as a result without a sink.
    ASSERT_TRUE(cvx::files::write_all(dir.path() / "logs", "not a folder").ok());
    auto sink = log::RotatingFileSink::open(dir.path() / "logs" / "Corvantis.log");
    EXPECT_FALSE(sink.ok());
}

// The log is the launcher's own file, never what stands in its place: a
// link (to a file of the player's, or dangling) or a second name of another
// file is replaced, so nothing elsewhere takes the records or changes its
// mode; a named pipe that no one reads would hold the launcher (a hidden
// update run, with the update lock) for good.
TEST(LogRotation, WhatStandsInTheLogsPlaceIsNeverWrittenThrough) {
    // A fatal assertion in a lambda leaves only the lambda, which is why the loop below asks
    // HasFatalFailure() before it goes on.
    const auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
    const std::vector<std::pair<const char*, std::function<void(const fs::path& log, const fs::path& outside)>>> cases = {
        {"a link to a file", [](const fs::path& log, const fs::path& outside) { fs::create_symlink(outside / "notes.txt", log); }},
        {"a dangling link",
         [](const fs::path& log, const fs::path& outside) { fs::create_symlink(outside / "made-by-the-log", log); }},
        {"a second name", [](const fs::path& log, const fs::path& outside) { fs::create_hard_link(outside / "notes.txt", log); }},
        {"a named pipe", [&](const fs::path& log, const fs::path&) { fifo(log); }},
    };
    for (const auto& [name, lay_out] : cases) {
        SCOPED_TRACE(name);
        TempFolder dir;
        const fs::path outside = dir.path() / "outside", file = dir.path() / "logs" / "Corvantis.log";
        fs::create_directories(outside);
        ASSERT_TRUE(cvx::files::write_all(outside / "notes.txt", "the player's notes").ok());
        // Differs from the 0600 that the log sets on its own file, so a mode set through one of
        // the links would be a real change to the notes.
        ASSERT_EQ(::chmod((outside / "notes.txt").c_str(), 0644), 0);
        fs::create_directories(file.parent_path());
        lay_out(file, outside);
        if (::testing::Test::HasFatalFailure()) return;
        // Taken after the layout and before the open, so that the comparison at the end covers
        // what the sink did and not the preparation.
        const auto before = cvx::testing_support::TreeSnapshot::of(outside);

        // Opened on a thread of its own: with a pipe there, a broken open
        // waits for a reader, which this test then is, after a minute.
        auto opened = std::async(std::launch::async, [&] {
            auto sink = log::RotatingFileSink::open(file);
            // The thread only reports whether the open succeeded; the checks stay with the test's
            // own thread.
            if (sink) (*sink)->write(any_record(), "one\n");
            return sink.ok();
        });
        if (opened.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
            ADD_FAILURE() << "the log's open waited on what stands in its place";
            // Opening a pipe for reading with O_NONBLOCK returns at once and gives a waiting
            // writer its reader. It must stay open until the wait is over. Without this the test
            // would hang, because a future from std::async waits for its thread when it is
            // destroyed.
            int reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK);
            opened.wait();
            if (reader >= 0) ::close(reader);
            continue;
        }
        EXPECT_TRUE(opened.get());
        // symlink_status looks at the name itself. fs::status would follow a link to the notes and
        // call it a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        // A count of 1 means the name no longer shares its file with the notes.
        EXPECT_EQ(fs::hard_link_count(file), 1u);
        EXPECT_EQ(read(file), "one\n");
        EXPECT_EQ(mode_of(file), 0600u);
        // Nothing outside may differ: for the dangling link this includes that its target,
        // made-by-the-log, has not come into being.
        EXPECT_EQ(before.changes_in(cvx::testing_support::TreeSnapshot::of(outside)), std::vector<std::string>{});
    }
}

TEST(Logger, InfoLevelDropsDebugAndKeepsOrder) {
    auto capture = std::make_shared<log::CaptureSink>();
    auto logger = std::make_shared<log::Logger>(log::Level::Info);
    logger->add_sink(capture);
    // From here on the free functions reach this logger, until install(nullptr) takes it away.
    // Without the removal, records of later tests would still land in this capture.
    log::install(logger);
    log::debug("app_lib", "hidden {}", 1);
    log::info("app_lib::commands::download", "[install] start_install called with path: {}", "/x");
    log::warn("app_lib", "careful");
    log::error("app_lib", "bad {}", "thing");
    log::write(log::Level::Trace, "app_lib", "hidden too");
    log::install(nullptr);
    log::info("app_lib", "after removal");

    auto records = capture->records();
    // Three of the six calls remain: debug and trace are below Info, and the last one comes when
    // no logger is installed. The size is asserted first because the checks below index the list.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].level, log::Level::Info);
    EXPECT_EQ(records[0].target, "app_lib::commands::download");
    EXPECT_EQ(records[0].message, "[install] start_install called with path: /x");
    EXPECT_EQ(records[1].level, log::Level::Warn);
    EXPECT_EQ(records[2].message, "bad thing");
    EXPECT_FALSE(capture->contains("hidden"));
    EXPECT_FALSE(capture->contains("after removal"));
    // Each sink gets the record as one line, stamped with the record's time in UTC.
    const auto stamp = [](std::chrono::system_clock::time_point t) {
        // The logger takes the time itself, so the expected stamp is built from the captured
        // record and not from a fixed date. gmtime_r gives UTC whatever the local zone is.
        std::time_t seconds = std::chrono::system_clock::to_time_t(t);
        std::tm tm{};
        ::gmtime_r(&seconds, &tm);
        // The stamp takes 22 characters and a closing NUL, so 32 leaves room.
        char text[32];
        std::strftime(text, sizeof text, "[%Y-%m-%d][%H:%M:%S]", &tm);
        return std::string(text);
    };
    // Sinks receive the line with its line end, which format_record itself does not add.
    EXPECT_EQ(capture->lines(),
              (std::vector<std::string>{
                  stamp(records[0].time) + "[app_lib::commands::download][INFO] [install] start_install called with path: /x\n",
                  stamp(records[1].time) + "[app_lib][WARN] careful\n",
                  stamp(records[2].time) + "[app_lib][ERROR] bad thing\n",
              }));
}

// Writes down, in one list shared by several sinks, which sink got which line.
class OrderSink : public log::Sink {
public:
    // The list is held by reference and shared, so it must outlive every sink that writes to it.
    // The test declares it before the logger for that reason.
    OrderSink(std::string name, std::vector<std::string>& written) : name_(std::move(name)), written_(written) {}
    void write(const log::Record&, std::string_view line) override { written_.push_back(name_ + ": " + std::string(line)); }

private:
    std::string name_;
    std::vector<std::string>& written_;
};

TEST(Logger, WritesEverySinkInOrderOfAdding) {
    TempFolder dir;
    auto file = dir.path() / "Corvantis.log";
    auto sink = log::RotatingFileSink::open(file);
    ASSERT_TRUE(sink.ok()) << sink.error();
    std::vector<std::string> written;
    auto capture = std::make_shared<log::CaptureSink>();
    // Used directly and never installed, so nothing has to be removed at the end.
    log::Logger logger(log::Level::Info);
    logger.add_sink(std::make_shared<OrderSink>("first", written));
    logger.add_sink(capture);
    // The pointer is moved out of the open result, so the sink belongs to the logger from here on
    // and the test looks only at the file.
    logger.add_sink(std::shared_ptr<log::Sink>(std::move(*sink)));
    logger.add_sink(std::make_shared<OrderSink>("last", written));
    logger.log(log::Level::Info, "app_lib", "one");
    logger.log(log::Level::Debug, "app_lib", "to none");
    logger.log(log::Level::Warn, "app_lib", "two");
    auto lines = capture->lines();
    // Makes sure both lines exist before they are indexed below; the Debug record must have
    // reached no sink.
    ASSERT_EQ(lines.size(), 2u);
    // The entries alternate, so one record goes through the sinks from first to last before the
    // next one starts. Two batches, one per sink, would fail here.
    EXPECT_EQ(written, (std::vector<std::string>{"first: " + lines[0], "last: " + lines[0], "first: " + lines[1],
                                                 "last: " + lines[1]}));
    // The file holds the same bytes as the captured lines, so the file sink adds nothing of its
    // own.
    EXPECT_EQ(read(file), lines[0] + lines[1]);
}

}  // namespace
