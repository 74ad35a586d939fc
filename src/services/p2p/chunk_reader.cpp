#include "services/p2p/chunk_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/crypto.hpp"
#include "platform/os_error.hpp"
#include "services/relative_path.hpp"

namespace cvx::p2p {

namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

// Each block is hashed as soon as it is in, while it is still in the
// processor's cache.
constexpr std::size_t kReadBlock = 256 * 1024;

class File {
public:
    File(const std::filesystem::path& install_dir, const std::string& path) {
        auto file = services::path_under(install_dir, path);
        if (!file) {
            error_ = fmt::format("Cannot open {}: not a path inside the installation folder", (install_dir / path).string());
            return;
        }
        // Without O_NONBLOCK a name the player replaced by a pipe would hold a
        // disk thread until some writer came, and the server's stop with it;
        // a regular file reads the same either way.
        fd_ = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd_ < 0) error_ = fmt::format("Cannot open {}: {}", file->string(), platform::os_error_text(errno));
    }
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Empty when open.
    const std::string& error() const { return error_; }
    int fd() const { return fd_; }

    // Reads [offset, offset + size) into `out`, handing each block to `hash`
    // when one is given. The error, or empty.
    std::string read(std::uint64_t offset, std::uint64_t size, char* out, crypto::Sha256* hash) const {
        constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
        if (size > kMaxOffset || offset > kMaxOffset - size)
            return fmt::format("Seek error: {}", platform::os_error_text(EINVAL));
        std::uint64_t done = 0;
        while (done < size) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlock, size - done));
            ssize_t n = ::pread(fd_, out + done, want, static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return fmt::format("Read error: {}", platform::os_error_text(errno));
            }
            if (n == 0) return "Read error: unexpected end of file";
            if (hash) hash->update(out + done, static_cast<std::size_t>(n));
            done += static_cast<std::size_t>(n);
        }
        return {};
    }

private:
    int fd_ = -1;
    std::string error_;
};

// The bytes read and their digest, or the error.
struct Checked {
    std::string error;
    std::string digest;
    ChunkBytes bytes;
};

Checked read_with_digest(const File& file, std::uint64_t offset, std::uint64_t size) {
    Checked out;
    if (!file.error().empty()) {
        out.error = file.error();
        return out;
    }
    ChunkBytes bytes(static_cast<std::size_t>(size));
    crypto::Sha256 hash;
    out.error = file.read(offset, size, bytes.data(), &hash);
    if (out.error.empty()) {
        out.digest = hash.finish_hex();
        out.bytes = std::move(bytes);
    }
    return out;
}

}  // namespace

ChunkBytes::ChunkBytes(std::size_t size) : data_(std::make_shared_for_overwrite<char[]>(size)), size_(size) {}

ChunkRead read_and_check(const std::filesystem::path& install_dir, const ChunkLocation& location,
                         std::string_view digest) {
    Checked checked = read_with_digest(File(install_dir, location.path), location.offset, location.size);
    ChunkRead out;
    out.error = std::move(checked.error);
    out.digest_matches = out.error.empty() && checked.digest == digest;
    if (out.digest_matches) out.bytes = std::move(checked.bytes);
    return out;
}

ChunkReader::ChunkReader(std::filesystem::path install_dir, Settings settings)
    : install_dir_(std::move(install_dir)), settings_(settings), pool_(std::max<std::size_t>(1, settings.threads)) {}

ChunkReader::~ChunkReader() { pool_.join(); }

std::size_t ChunkReader::kept() const {
    std::lock_guard lock(mu_);
    return kept_.size();
}

std::optional<ChunkBytes> ChunkReader::take_kept(const std::string& digest) {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    std::erase_if(kept_, [&](const Kept& k) { return k.until <= now; });
    // Bytes that hash to the digest asked for are the chunk asked for,
    // wherever they were read from.
    auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.digest == digest; });
    if (it == kept_.end()) return std::nullopt;
    ChunkBytes bytes = std::move(it->bytes);
    kept_.erase(it);
    return bytes;
}

void ChunkReader::read_ahead_after(const ChunkLocation& served) {
    if (settings_.read_ahead_chunks == 0 || served.size == 0) return;
    ChunkLocation next{served.path, served.offset + served.size, served.size};
    {
        std::lock_guard lock(mu_);
        if (reading_ahead_) return;
        for (const auto& k : kept_)
            if (k.location.path == next.path && k.location.offset == next.offset) return;
        reading_ahead_ = true;
    }
    net::post(pool_, [this, next]() mutable {
        File file(install_dir_, next.path);
        struct stat st {};
        Checked checked;
        // The last chunk of a file is shorter; past the end there is none.
        if (file.error().empty() && ::fstat(file.fd(), &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) > next.offset) {
            next.size = std::min<std::uint64_t>(next.size, static_cast<std::uint64_t>(st.st_size) - next.offset);
            checked = read_with_digest(file, next.offset, next.size);
        } else {
            checked.error = "nothing to read";
        }
        std::lock_guard lock(mu_);
        reading_ahead_ = false;
        if (!checked.error.empty()) return;
        kept_.push_front(Kept{std::move(next), std::move(checked.digest), std::move(checked.bytes),
                              Clock::now() + settings_.keep_for});
        while (kept_.size() > settings_.read_ahead_chunks) kept_.pop_back();
    });
}

net::awaitable<ChunkRead> ChunkReader::read(ChunkLocation location, std::string digest, bool read_next) {
    ChunkRead out;
    if (auto kept = take_kept(digest)) {
        out.digest_matches = true;
        out.bytes = std::move(*kept);
    } else {
        // Temporaries with destructors stay out of co_await expressions: GCC
        // 12 destroys some of them twice.
        auto job = [](std::filesystem::path dir, ChunkLocation where, std::string wanted) -> net::awaitable<ChunkRead> {
            co_return read_and_check(dir, where, wanted);
        };
        auto task = job(install_dir_, location, digest);
        out = co_await net::co_spawn(pool_, std::move(task), net::use_awaitable);
    }
    if (read_next && out.digest_matches) read_ahead_after(location);
    co_return out;
}

}  // namespace cvx::p2p
