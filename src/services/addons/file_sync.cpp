#include "services/addons/file_sync.hpp"

#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/os_error.hpp"
#include "services/addons/extension_name.hpp"
#include "services/relative_path.hpp"

namespace cvx::services::addons {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::services::addons_manifest";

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

    for (const auto& addon : manifest.addons) {
        for (const auto& file : addon.files) {
            const std::string& p = file.path;
            auto local = services::path_under(install_dir, p);
            if (!local) {
                log::warn(kTarget, "Refusing addon file path {}: it does not stay inside the installation",
                          services::addons::quoted_name(p));
                ++result.failed;
                continue;
            }

            std::error_code ec;
            (void)fs::symlink_status(*local, ec);
            if (ec) {
                log::info(kTarget, "Addon file missing: {}", p);
            } else if (auto digest = crypto::sha256_file_hex(*local)) {
                if (*digest == file.hash) {
                    ++result.up_to_date;
                    continue;
                }
                log::info(kTarget, "Addon file changed: {} (hash mismatch)", p);
            }

            http::Request request;
            request.url = fmt::format("{}/{}", settings.download_base, p);
            request.headers.emplace_back("X-Launcher-Key", settings.launcher_key);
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
            if (local->has_parent_path()) {
                fs::create_directories(local->parent_path(), ec);
                if (ec) {
                    log::warn(kTarget, "Failed to create dir for {}: {}", p, platform::os_error_text(ec));
                    ++result.failed;
                    continue;
                }
            }
            if (auto written = files::atomic_replace(*local, reply->body); !written) {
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
