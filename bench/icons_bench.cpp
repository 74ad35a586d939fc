// cvx-icons-bench: get_item_icons_batch through the real command registry for
// batches of growing size, against an icons.dat of 3,000 icons. The time per
// id stays flat when the batch is linear in its size.
//
//   cvx-icons-bench
//
// One line per size: "ids N: T ms, P ns per id".
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/headless_app.hpp"
#include "platform/fake/known_folders.hpp"
#include "services/install_dir.hpp"
#include "services/settings/icon_archive_writer.hpp"

namespace fs = std::filesystem;

int main() {
    const fs::path work = fs::temp_directory_path() / fmt::format("cvx-icons-bench-{}", ::getpid());
    const fs::path install = work / "install";
    fs::create_directories(install / ".launcher");
    fs::create_directories(install / "Game" / "resources");
    std::vector<cvx::services::settings::IconImage> images;
    const std::string png = cvx::services::settings::solid_png(32, 32, {200, 150, 50, 255});
    for (std::uint32_t id = 1; id <= 3000; ++id) images.push_back({id, png});
    std::ofstream(install / "Game" / "resources" / "icons.dat", std::ios::binary)
        << cvx::services::settings::build_icon_archive(images);

    auto folders = std::make_shared<cvx::platform::FakeKnownFolders>(work / "local");
    if (!cvx::services::save_install_path(*folders, install)) return 1;
    cvx::app::Platform platform;
    platform.known_folders = folders;
    int status = 0;
    {
        cvx::app::HeadlessApp app(cvx::app::test_build_settings(), platform);
        app.reply_timeout = std::chrono::minutes(10);
        // The first call loads the archive; that is not the batch's cost.
        if (!app.invoke("get_item_icon", {{"itemId", 1}}).ok) return 1;
        for (std::uint32_t size : {10000u, 100000u, 300000u}) {
            cvx::json::Json ids = cvx::json::Json::array();
            for (std::uint32_t id = 1; id <= size; ++id) ids.push_back(id);
            const auto start = std::chrono::steady_clock::now();
            auto reply = app.invoke("get_item_icons_batch", {{"itemIds", std::move(ids)}});
            const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            if (!reply.ok || reply.value.size() != size) {
                std::fprintf(stderr, "the batch of %u failed: %s\n", size, reply.error.c_str());
                status = 1;
                break;
            }
            std::printf("ids %u: %.0f ms, %.0f ns per id\n", size, ms, ms * 1e6 / size);
        }
    }
    fs::remove_all(work);
    return status;
}
