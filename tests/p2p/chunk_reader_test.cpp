// The peer server's disk side: reading and checking a served chunk, and the
// chunk read ahead after it.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/crypto.hpp"
#include "p2p/p2p_env.hpp"
#include "services/p2p/chunk_reader.hpp"
#include "services/p2p/servable.hpp"
#include "support/waiting.hpp"

namespace cvx::p2p_test {
namespace {

using namespace std::chrono_literals;
using p2p::ChunkLocation;
using p2p::ChunkRead;
using p2p::ChunkReader;

TEST(ReadAndCheck, StaysInsideTheInstallationAndHandsOutOnlyMatchingBytes) {
    TempFolder dir;
    testing_support::write_file(dir / "Game/a.DAT", "0123456789");
    const std::string digest_23456 = crypto::sha256_hex("23456");
    struct Case {
        const char* path;
        std::uint64_t offset, size;
        const char* error;  // the start of the error, or "" when read
        bool matches;
    } cases[] = {
        {"Game/a.DAT", 2, 5, "", true},
        {"Game/a.DAT", 3, 5, "", false},  // read, but other bytes than asked for
        {"Game/a.DAT", 8, 5, "Read error: ", false},
        {"Game/missing.DAT", 0, 1, "Cannot open ", false},
        {"../a.DAT", 0, 1, "Cannot open ", false},
        {"/etc/hostname", 0, 1, "Cannot open ", false},
        {"Game/../Game/a.DAT", 0, 1, "Cannot open ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ChunkRead r = p2p::read_and_check(dir.path(), {c.path, c.offset, c.size}, digest_23456);
        if (*c.error)
            EXPECT_TRUE(r.error.starts_with(c.error)) << r.error;
        else
            EXPECT_TRUE(r.error.empty()) << r.error;
        EXPECT_EQ(r.digest_matches, c.matches);
        EXPECT_EQ(r.bytes.view(), c.matches ? "23456" : "");
    }
}

class ChunkReaderTest : public ::testing::Test {
protected:
    TempFolder dir;
    std::string content = pattern_bytes(10 * kMiB, 31);
    std::vector<std::string> digests = digests_of(content);

    void SetUp() override { testing_support::write_file(dir / "Game/ROM/big.DAT", content); }

    static ChunkLocation chunk(std::uint64_t index) {
        const std::uint64_t offset = index * 4 * kMiB;
        return {"Game/ROM/big.DAT", offset, std::min<std::uint64_t>(4 * kMiB, 10 * kMiB - offset)};
    }

    static ChunkRead read(ChunkReader& reader, const ChunkLocation& where, const std::string& digest, bool read_next) {
        boost::asio::io_context ioc;
        auto result = boost::asio::co_spawn(ioc, reader.read(where, digest, read_next), boost::asio::use_future);
        ioc.run();
        return result.get();
    }
    static ChunkRead read(ChunkReader& reader, std::uint64_t index, const std::string& digest, bool read_next) {
        return read(reader, chunk(index), digest, read_next);
    }

    static bool wait_kept(const ChunkReader& reader, std::size_t count) {
        return testing_support::eventually([&] { return reader.kept() == count; });
    }
    // Once no read ahead is under way, what the reader keeps is all it will
    // keep until it is asked again.
    static bool wait_read_ahead_ended(const ChunkReader& reader) {
        return testing_support::eventually([&] { return !reader.reading_ahead(); });
    }
};

TEST_F(ChunkReaderTest, TheNextChunkIsReadAheadAndHandedOutOnlyForItsDigest) {
    ChunkReader reader(dir.path(), {});
    ChunkRead first = read(reader, 0, digests[0], true);
    ASSERT_TRUE(first.digest_matches);
    EXPECT_EQ(first.bytes.view(), std::string_view(content).substr(0, 4 * kMiB));
    ASSERT_TRUE(wait_kept(reader, 1));

    // The file changes after the read ahead: what was kept still hashes to
    // the digest it is handed out for.
    std::string changed = content;
    changed[5 * kMiB] ^= 0x01;
    testing_support::write_file(dir / "Game/ROM/big.DAT", changed);
    EXPECT_FALSE(read(reader, 1, digests[0], false).digest_matches);
    EXPECT_EQ(reader.kept(), 1u);
    ChunkRead second = read(reader, 1, digests[1], false);
    ASSERT_TRUE(second.digest_matches);
    EXPECT_EQ(second.bytes.view(), std::string_view(content).substr(4 * kMiB, 4 * kMiB));
    EXPECT_EQ(reader.kept(), 0u);
    // Without a read ahead, the changed file is not served as good.
    EXPECT_FALSE(read(reader, 1, digests[1], false).digest_matches);
}

TEST_F(ChunkReaderTest, AChunkAskedForWhileItIsBeingReadAheadIsReadOnce) {
    std::mutex mu;
    std::map<std::uint64_t, int> reads;  // by offset
    auto reads_at = [&](std::uint64_t offset) {
        std::lock_guard lock(mu);
        return reads[offset];
    };
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ChunkReader::Settings settings;
    settings.before_disk_read = [&](const ChunkLocation& where) {
        int n = 0;
        {
            std::lock_guard lock(mu);
            n = ++reads[where.offset];
        }
        if (where.offset == 4 * kMiB && n == 1) released.wait();  // the read ahead, held
    };
    ChunkReader reader(dir.path(), settings);
    struct Release {
        std::promise<void>& p;
        ~Release() {
            try {
                p.set_value();
            } catch (const std::future_error&) {
            }
        }
    } release_at_the_end{release};

    ASSERT_TRUE(read(reader, 0, digests[0], true).digest_matches);
    ASSERT_TRUE(testing_support::eventually([&] { return reads_at(4 * kMiB) == 1; }));
    auto second = std::async(std::launch::async, [&] { return read(reader, 1, digests[1], false); });
    // The request waits for the read ahead, held meanwhile; a read of its
    // own, if it made one, would end the wait too.
    ASSERT_TRUE(testing_support::eventually([&] {
        return reader.waiting_for_read_ahead() == 1 || reads_at(4 * kMiB) > 1 ||
               second.wait_for(0ms) == std::future_status::ready;
    }));
    release.set_value();
    ChunkRead got = second.get();
    ASSERT_TRUE(got.digest_matches);
    EXPECT_EQ(got.bytes.view(), std::string_view(content).substr(4 * kMiB, 4 * kMiB));
    EXPECT_EQ(reads_at(4 * kMiB), 1);
}

TEST_F(ChunkReaderTest, TheReadAheadStopsAtTheEndOfTheFile) {
    ChunkReader reader(dir.path(), {});
    ASSERT_TRUE(read(reader, 1, digests[1], true).digest_matches);
    ASSERT_TRUE(wait_kept(reader, 1));
    // The last chunk, shorter than the others, came from the read ahead.
    fs::remove(dir / "Game/ROM/big.DAT");
    ChunkRead last = read(reader, 2, digests[2], true);
    ASSERT_TRUE(last.digest_matches);
    EXPECT_EQ(last.bytes.view(), std::string_view(content).substr(8 * kMiB));
    ASSERT_TRUE(wait_read_ahead_ended(reader));
    EXPECT_EQ(reader.kept(), 0u);
}

TEST_F(ChunkReaderTest, AfterAFilesLastChunkTheFirstChunkOfTheNextFileIsReadAhead) {
    // A launcher plans its chunks file by file in path order; the next file
    // it would ask for is the next servable one.
    const std::string small = "the whole of a small file";
    testing_support::write_file(dir / "Game/ROM/c.DAT", small);
    testing_support::write_file(dir / "Game/ROM/b.DAT", "not servable, so never read ahead");
    p2p::ServableTables tables;
    p2p::ServableSet set;
    set.files = {"Game/ROM/big.DAT", "Game/ROM/c.DAT"};
    tables.replace(std::move(set));
    ChunkReader::Settings settings;
    settings.file_after = [&tables](const std::string& path) { return tables.file_after(path); };
    ChunkReader reader(dir.path(), settings);

    ASSERT_TRUE(read(reader, 2, digests[2], true).digest_matches);
    ASSERT_TRUE(wait_kept(reader, 1));
    fs::remove(dir / "Game/ROM/c.DAT");
    ChunkRead first = read(reader, {"Game/ROM/c.DAT", 0, small.size()}, crypto::sha256_hex(small), true);
    ASSERT_TRUE(first.digest_matches);
    EXPECT_EQ(first.bytes.view(), small);
    // The last file of the set has none after it.
    ASSERT_TRUE(wait_read_ahead_ended(reader));
    EXPECT_EQ(reader.kept(), 0u);
}

TEST_F(ChunkReaderTest, WhatIsReadAheadIsKeptForAShortWhileOnly) {
    ChunkReader::Settings settings;
    settings.keep_for = 50ms;
    ChunkReader reader(dir.path(), settings);
    ASSERT_TRUE(read(reader, 0, digests[0], true).digest_matches);
    ASSERT_TRUE(wait_kept(reader, 1));
    std::this_thread::sleep_for(100ms);
    fs::remove(dir / "Game/ROM/big.DAT");
    ChunkRead second = read(reader, 1, digests[1], false);
    EXPECT_FALSE(second.digest_matches);
    EXPECT_TRUE(second.error.starts_with("Cannot open ")) << second.error;
}

}  // namespace
}  // namespace cvx::p2p_test
