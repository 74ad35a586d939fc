#pragma once
// What a folder holds, as far as a player would notice a change: every entry
// below it (links are not followed) with its kind, mode, owner, size, time of
// last change and content (a file's digest, a link's target). Tests take one of
// the folders outside the installation before the launcher works and
// compare: nothing there may change, and nothing may be added.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace cvx::testing_support {

class TreeSnapshot {
public:
    // Everything below `root`, but the entries in `leave_out` and what they
    // hold.
    static TreeSnapshot of(const std::filesystem::path& root, const std::set<std::filesystem::path>& leave_out = {});

    // What differs in `later`, one line per entry; empty when nothing does.
    std::vector<std::string> changes_in(const TreeSnapshot& later) const;

private:
    std::map<std::string, std::string> entries_;  // relative path: description
};

}  // namespace cvx::testing_support
