// The install step's own failures: each leaves nothing behind.
#include <gtest/gtest.h>

#include "platform/fake/processes.hpp"
#include "services/update/installer.hpp"
#include "support/temp_folder.hpp"

namespace cvx::update_test {
namespace {

namespace fs = std::filesystem;
using services::update::install_package;

TEST(InstallStep, ModeArguments) {
    using services::update::install_mode_arguments;
    EXPECT_EQ(install_mode_arguments("passive"), std::vector<std::string>{"--passive"});
    EXPECT_EQ(install_mode_arguments("quiet"), std::vector<std::string>{"--quiet"});
    EXPECT_EQ(install_mode_arguments("basicUi"), std::vector<std::string>{});
    EXPECT_FALSE(install_mode_arguments("Passive"));
    EXPECT_FALSE(install_mode_arguments(""));
}

TEST(InstallStep, FailuresLeaveNothingBehindAndDoNotEndTheProcess) {
    struct Case {
        const char* name;
        const char* mode;
        bool start_fails;
        bool root_is_a_file;
        const char* error;
    };
    const Case cases[] = {
        {"unknown mode", "loud", false, false, "unknown install mode `loud`"},
        {"the start fails", "passive", true, false, "failed to start the installer: No such file"},
        {"no folder can be made", "passive", false, true, "failed to make a folder for the installer in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempFolder temp;
        auto processes = std::make_shared<platform::FakeProcesses>();
        if (c.start_fails) processes->fail(platform::FakeProcesses::Kind::Detached, {"No such file or directory (os error 2)", 2});
        fs::path root = temp.path();
        if (c.root_is_a_file) {
            root = temp / "file";
            testing_support::write_file(root, "x");
        }
        int ends = 0;
        services::update::InstallStep step{processes.get(), root, [&](int) { ++ends; }};
        auto done = install_package(step, c.mode, "#!/bin/sh\n");
        ASSERT_FALSE(done);
        EXPECT_NE(done.error().find(c.error), std::string::npos) << done.error();
        EXPECT_EQ(ends, 0);
        std::size_t left = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(temp.path())) ++left;
        EXPECT_EQ(left, c.root_is_a_file ? 1u : 0u);
    }
}

}  // namespace
}  // namespace cvx::update_test
