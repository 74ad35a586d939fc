// The system's disk under the download engine: several workers writing
// chunks of one file at the same moment.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <latch>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <variant>

#include "services/install/file_layer.hpp"
#include "support/temp_folder.hpp"

namespace cvx::install_test {
namespace {

namespace fs = std::filesystem;
using services::install::ChunkTask;
using services::install::FileIdentity;
using services::install::kChunkSize;
using testing_support::TempFolder;

// The byte at `offset` of the file at `path`; none where it cannot be read.
std::optional<char> byte_at(const fs::path& path, std::uint64_t offset) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char c = 0;
    const bool read = ::pread(fd, &c, 1, static_cast<off_t>(offset)) == 1;
    ::close(fd);
    return read ? std::optional<char>(c) : std::nullopt;
}

// Where a file of several chunks belongs stands a named pipe, a link to a
// file outside or a second name of one, or its folder is a link to a folder
// outside, and every chunk's worker meets it at once. Whichever of them
// replaces it, none may fail for it, nor remove or replace the file or
// folder another has just made there: every chunk ends in the one file at
// the place, and nothing outside is written.
TEST(FileLayer, WorkersMeetingWhatStandsInAFilesPlaceAtOnceEndInOneFile) {
    enum class Kind { Pipe, Link, SecondName, FolderLink };
    const std::pair<const char*, Kind> kinds[] = {{"a named pipe", Kind::Pipe},
                                                  {"a link to a file outside", Kind::Link},
                                                  {"a second name", Kind::SecondName},
                                                  {"its folder a link to one outside", Kind::FolderLink}};
    constexpr std::uint64_t kChunks = 8;
    // One byte at the start of each chunk: the file is sparse and the rounds cheap.
    const std::uint64_t size = (kChunks - 1) * kChunkSize + 1;
    const std::string name = "ROM/1/10.DAT";
    for (const auto& [label, kind] : kinds) {
        SCOPED_TRACE(label);
        const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
        const int failures_before = result->total_part_count();
        // The interleavings that lose a chunk are a matter of chance: enough
        // rounds that a fault shows, few enough to stay cheap.
        for (int round = 0; round < 40; ++round) {
            TempFolder tmp;
            const fs::path install = tmp / "game";
            const fs::path place = install / name;
            const fs::path outside = tmp / "elsewhere" / "10.DAT";
            fs::create_directories(place.parent_path());
            testing_support::write_file(outside, "the player's");
            switch (kind) {
            case Kind::Pipe:
                ASSERT_EQ(::mkfifo(place.c_str(), 0644), 0);
                break;
            case Kind::Link:
                fs::create_symlink(outside, place);
                break;
            case Kind::SecondName:
                fs::create_hard_link(outside, place);
                break;
            case Kind::FolderLink:
                fs::remove(place.parent_path());
                fs::create_directory_symlink(outside.parent_path(), place.parent_path());
                break;
            }
            auto layer = services::install::system_file_layer(install, tmp / ".launcher");
            std::latch start(kChunks);
            std::vector<services::install::WriteOutcome> outcomes(kChunks);
            {
                std::vector<std::jthread> workers;
                for (std::uint64_t i = 0; i < kChunks; ++i)
                    workers.emplace_back([&, i] {
                        const ChunkTask task{name, "", size, i};
                        const std::string byte(1, static_cast<char>('a' + i));
                        start.arrive_and_wait();
                        outcomes[i] = layer->write(task, byte, {});
                    });
            }
            const auto now = layer->identify({name});
            ASSERT_TRUE(now[0].has_value()) << "round " << round;
            for (std::uint64_t i = 0; i < kChunks; ++i) {
                const auto* written = std::get_if<FileIdentity>(&outcomes[i]);
                ASSERT_NE(written, nullptr) << "round " << round << ": "
                                            << std::get<services::install::WriteFailure>(outcomes[i]).text;
                EXPECT_EQ(*written, *now[0]) << "round " << round << ", chunk " << i;
            }
            ASSERT_EQ(fs::file_size(place), size) << "round " << round;
            for (std::uint64_t i = 0; i < kChunks; ++i)
                EXPECT_EQ(byte_at(place, i * kChunkSize), static_cast<char>('a' + i))
                    << "round " << round << ", chunk " << i;
            EXPECT_EQ(testing_support::read_file(outside), "the player's");
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(place.parent_path())));
            if (result->total_part_count() != failures_before) break;  // one round's failures say enough
        }
    }
}

}  // namespace
}  // namespace cvx::install_test
