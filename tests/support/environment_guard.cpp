// Linked into every test program: a test must leave the environment as it
// found it. One that sets HOME or TZ and forgets to put it back changes what
// every later test of its program sees, so it fails here, by name.
#include <map>
#include <string>

#include <gtest/gtest.h>

extern char** environ;

namespace {

std::map<std::string, std::string> environment() {
    std::map<std::string, std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        out[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    return out;
}

class EnvironmentGuard : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { before_ = environment(); }

    void OnTestEnd(const ::testing::TestInfo&) override {
        const auto after = environment();
        for (const auto& [name, value] : after) {
            auto was = before_.find(name);
            if (was == before_.end())
                ADD_FAILURE() << "the test left " << name << " set to \"" << value << "\"";
            else if (was->second != value)
                ADD_FAILURE() << "the test left " << name << " changed from \"" << was->second << "\" to \"" << value
                              << "\"";
        }
        for (const auto& [name, value] : before_)
            if (!after.contains(name)) ADD_FAILURE() << "the test left " << name << " unset (was \"" << value << "\")";
    }

    std::map<std::string, std::string> before_;
};

const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new EnvironmentGuard);
    return true;
}();

}  // namespace
