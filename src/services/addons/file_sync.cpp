#include "services/addons/file_sync.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/os_error.hpp"
#include "services/addons/extension_name.hpp"
#include "services/folder_walk.hpp"
#include "services/relative_path.hpp"

namespace cvx::services::addons {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::services::addons_manifest";

// A descriptor that is closed with its owner.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// What the installation holds where an addon file belongs, looked at
// without following any link.
enum class Local { Missing, Link, Present };

struct LocalFile {
    Local kind = Local::Missing;
    std::optional<std::string> digest;  // of a present file that could be read
};

// The SHA-256 of an open file, read in 8 KiB pieces; none when it cannot be
// read (a folder).
std::optional<std::string> digest_of(int fd) {
    crypto::Sha256 sha;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return sha.finish_hex();
        sha.update(buffer, static_cast<std::size_t>(n));
    }
}

// A link in the path makes the file the link's, not the installation's: a
// file behind a folder link counts as missing, a link at the file itself as
// no file of the release, whatever either holds.
LocalFile look_at(int root, const std::string& folder, const std::string& name) {
    LocalFile out;
    if (root < 0) return out;
    Fd dir(services::open_folder_below(root, folder, false));
    if (dir.fd < 0) return out;
    struct stat st {};
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return out;
    if (S_ISLNK(st.st_mode)) {
        out.kind = Local::Link;
        return out;
    }
    out.kind = Local::Present;
    // Never waiting: a named pipe there reads as empty.
    Fd file(::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd >= 0) out.digest = digest_of(file.fd);
    return out;
}

}  // namespace

json::Json to_json(const AddonSyncResult& r) {
    return json::Json{{"downloaded", r.downloaded}, {"up_to_date", r.up_to_date}, {"failed", r.failed}};
}

AddonSyncResult sync_addon_files(const fs::path& install_dir, const AddonsManifest& manifest,
                                 const ServiceSettings& settings) {
    AddonSyncResult result;
    http::Options options;
    options.timeout = std::chrono::seconds(30);
    options.ca_file = settings.ca_file;
    auto client = http::Client::create(options);
    if (!client) {
        log::warn(kTarget, "Failed to create HTTP client for addon sync: {}", client.error());
        return result;
    }

    // Every write goes below the installation folder without following a
    // link, so a link where an addon folder or file belongs is replaced by
    // the real thing and nothing outside the installation changes.
    Fd root(services::open_install_root(install_dir));
    for (const auto& addon : manifest.addons) {
        for (const auto& file : addon.files) {
            const std::string& p = file.path;
            if (!services::path_under(install_dir, p)) {
                log::warn(kTarget, "Refusing addon file path {}: it does not stay inside the installation",
                          services::addons::quoted_name(p));
                ++result.failed;
                continue;
            }
            const auto slash = p.rfind('/');
            const std::string folder = slash == std::string::npos ? std::string() : p.substr(0, slash);
            const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);

            auto local = look_at(root.fd, folder, name);
            if (local.kind == Local::Missing) {
                log::info(kTarget, "Addon file missing: {}", p);
            } else if (local.kind == Local::Link) {
                log::info(kTarget, "Addon file is reached through a link, replacing it: {}", p);
            } else if (local.digest) {
                if (*local.digest == file.hash) {
                    ++result.up_to_date;
                    continue;
                }
                log::info(kTarget, "Addon file changed: {} (hash mismatch)", p);
            }

            http::Request request;
            request.url = fmt::format("{}/{}", settings.download_base, p);
            request.headers.emplace_back("X-Launcher-Key", settings.launcher_key);
            request.max_body = kMaxAddonFileBytes;
            auto reply = (*client)->send(request);
            if (!reply) {
                log::warn(kTarget, "Network error downloading {}: {}", p, reply.error());
                ++result.failed;
                continue;
            }
            if (reply->status < 200 || reply->status > 299) {
                log::warn(kTarget, "Download failed for {} (HTTP {})", p, http::status_text(reply->status));
                ++result.failed;
                continue;
            }
            if (crypto::sha256_hex(reply->body) != file.hash) {
                log::warn(kTarget, "Downloaded addon file {} does not match its digest; not written", p);
                ++result.failed;
                continue;
            }
            Fd dir(root.fd < 0 ? root.fd : services::open_folder_below(root.fd, folder, true));
            if (dir.fd < 0) {
                log::warn(kTarget, "Failed to create dir for {}: {}", p, platform::os_error_text(-dir.fd));
                ++result.failed;
                continue;
            }
            if (auto written = files::atomic_replace_at(dir.fd, name, reply->body); !written) {
                log::warn(kTarget, "Failed to write {}: {}", p, written.error());
                ++result.failed;
                continue;
            }
            log::info(kTarget, "Downloaded addon file: {}", p);
            ++result.downloaded;
        }
    }
    return result;
}

}  // namespace cvx::services::addons
