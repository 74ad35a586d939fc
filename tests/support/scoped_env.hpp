#pragma once
// Environment variables a test sets for itself only.
#include <optional>
#include <string>

namespace cvx::testing_support {

// Sets an environment variable (or, without a value, removes it) for as long
// as the object lives, then puts back what was there before.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Changes the value again; the destructor still restores the first one.
    void set(std::optional<std::string> value);

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace cvx::testing_support
