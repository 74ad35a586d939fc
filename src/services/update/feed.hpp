#pragma once
// The launcher update feed: the request address with its placeholders filled
// in, and the release it answers with.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/semver.hpp"

namespace cvx::services::update {

// What the feed address is filled in with.
struct FeedTarget {
    std::string target;           // the operating system ("linux")
    std::string arch;             // the processor architecture ("x86_64")
    semver::Version current_version;
};

// The endpoint with every "{{target}}", "{{arch}}" and "{{current_version}}"
// replaced, also where an address parser has already percent-encoded the
// braces ("%7B%7Btarget%7D%7D"); the values go in percent-encoded.
std::string feed_url(std::string_view endpoint, const FeedTarget& target);

// One release as the feed describes it.
struct Release {
    semver::Version version;
    std::string notes;
    std::optional<std::string> date;
    std::string url;
    std::string signature;  // base64 of the signature file
};

// Reads the feed's reply: "version" (a leading "v" allowed), optional "notes"
// and "pub_date", and the package's "url" and "signature", either directly
// or in "platforms" under `platform_key` ("linux-x86_64").
Result<Release> parse_release(std::string_view body, std::string_view platform_key);

}  // namespace cvx::services::update
