#include "services/p2p/chunk_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/crypto.hpp"
#include "platform/os_error.hpp"
#include "services/install/manifest.hpp"
#include "services/relative_path.hpp"

namespace cvx::p2p {

namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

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

constexpr const char* kPastTheEnd = "past the end of the file";

// The same chunk of the same file, whatever size the asker gave it.
bool same_place(const ChunkLocation& a, const ChunkLocation& b) { return a.path == b.path && a.offset == b.offset; }

// Reads `where` to read ahead; the last chunk of a file is shorter, and its
// size is set from the file's.
Checked read_ahead_at(const std::filesystem::path& install_dir, const ChunkReader::Settings& settings,
                      ChunkLocation& where) {
    if (settings.before_disk_read) settings.before_disk_read(where);
    File file(install_dir, where.path);
    struct stat st {};
    Checked checked;
    if (!file.error().empty() || ::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
        checked.error = "nothing to read";
    } else if (static_cast<std::uint64_t>(st.st_size) <= where.offset) {
        checked.error = kPastTheEnd;
    } else {
        where.size = std::min<std::uint64_t>(where.size, static_cast<std::uint64_t>(st.st_size) - where.offset);
        checked = read_with_digest(file, where.offset, where.size);
    }
    return checked;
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

// One read waiting for the read ahead of its chunk. The channel holds the
// wake-up, so one sent before the wait begins is not lost. It belongs to
// the reader's own threads, which outlive every wait, whatever becomes of
// the connection that waits.
struct ChunkReader::Waiter {
    explicit Waiter(const net::thread_pool::executor_type& executor) : woken(executor, 1) {}
    net::experimental::concurrent_channel<void(boost::system::error_code)> woken;
};

ChunkReader::ChunkReader(std::filesystem::path install_dir, Settings settings)
    : install_dir_(std::move(install_dir)), settings_(settings), pool_(std::max<std::size_t>(1, settings.threads)) {}

ChunkReader::~ChunkReader() { pool_.join(); }

std::size_t ChunkReader::kept() const {
    std::lock_guard lock(mu_);
    return kept_.size();
}

bool ChunkReader::reading_ahead() const {
    std::lock_guard lock(mu_);
    return ahead_.has_value();
}

std::size_t ChunkReader::waiting_for_read_ahead() const {
    std::lock_guard lock(mu_);
    return ahead_ ? ahead_->waiters.size() : 0;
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

bool ChunkReader::is_kept(const ChunkLocation& location) const {
    return std::any_of(kept_.begin(), kept_.end(), [&](const Kept& k) { return same_place(k.location, location); });
}

net::awaitable<bool> ChunkReader::wait_for_read_ahead(const ChunkLocation& location) {
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(mu_);
        if (!ahead_ || !same_place(ahead_->location, location)) co_return false;
        waiter = std::make_shared<Waiter>(pool_.get_executor());
        ahead_->waiters.push_back(waiter);
    }
    auto wait = [](std::shared_ptr<Waiter> w) -> net::awaitable<void> { co_await w->woken.async_receive(kTuple); };
    auto task = wait(std::move(waiter));
    co_await net::co_spawn(pool_, std::move(task), net::use_awaitable);
    co_return true;
}

void ChunkReader::read_ahead_after(const ChunkLocation& served) {
    if (settings_.read_ahead_chunks == 0 || served.size == 0) return;
    ChunkLocation next{served.path, served.offset + served.size, served.size};
    {
        std::lock_guard lock(mu_);
        if (ahead_ || is_kept(next)) return;
        ahead_ = Ahead{next, {}};
    }
    net::post(pool_, [this, next]() mutable {
        Checked checked = read_ahead_at(install_dir_, settings_, next);
        if (checked.error == kPastTheEnd && settings_.file_after) {
            if (auto after = settings_.file_after(next.path)) {
                // A first chunk is a whole chunk, or the whole file.
                ChunkLocation first{std::move(*after), 0, services::install::kChunkSize};
                bool kept = false;
                {
                    std::lock_guard lock(mu_);
                    kept = is_kept(first);
                    if (!kept) ahead_->location = first;
                }
                if (!kept) {
                    next = std::move(first);
                    checked = read_ahead_at(install_dir_, settings_, next);
                }
            }
        }
        std::vector<std::shared_ptr<Waiter>> waiters;
        {
            std::lock_guard lock(mu_);
            waiters = std::move(ahead_->waiters);
            ahead_.reset();
            if (checked.error.empty()) {
                kept_.push_front(Kept{std::move(next), std::move(checked.digest), std::move(checked.bytes),
                                      Clock::now() + settings_.keep_for});
                while (kept_.size() > settings_.read_ahead_chunks) kept_.pop_back();
            }
        }
        for (const auto& w : waiters) w->woken.try_send(boost::system::error_code());
    });
}

net::awaitable<ChunkRead> ChunkReader::read(ChunkLocation location, std::string digest, bool read_next) {
    ChunkRead out;
    auto kept = take_kept(digest);
    if (!kept) {
        const bool waited = co_await wait_for_read_ahead(location);
        if (waited) kept = take_kept(digest);
    }
    if (kept) {
        out.digest_matches = true;
        out.bytes = std::move(*kept);
    } else {
        // Temporaries with destructors stay out of co_await expressions: GCC
        // 12 destroys some of them twice.
        auto job = [](std::filesystem::path dir, ChunkLocation where, std::string wanted,
                      const std::function<void(const ChunkLocation&)>* before) -> net::awaitable<ChunkRead> {
            if (*before) (*before)(where);
            co_return read_and_check(dir, where, wanted);
        };
        auto task = job(install_dir_, location, digest, &settings_.before_disk_read);
        out = co_await net::co_spawn(pool_, std::move(task), net::use_awaitable);
    }
    if (read_next && out.digest_matches) read_ahead_after(location);
    co_return out;
}

}  // namespace cvx::p2p
