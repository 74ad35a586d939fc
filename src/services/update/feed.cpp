/*
 * Fills in the feed address and reads the feed's reply into a Release. The field helpers report
 * problems by throwing json::ReadError with the field's name in it; parse_release catches these
 * and returns them as an error result, so callers deal with one kind of failure.
 */
#include "services/update/feed.hpp"

#include <array>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/text.hpp"

namespace cvx::services::update {

namespace {

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    // The search resumes behind the inserted value, so a value that contains the searched text is
    // not replaced again and the loop ends.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

std::string string_field(const json::Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) throw json::ReadError(fmt::format("missing field `{}`", key));
    try {
        return json::read<std::string>(*it);
    } catch (const json::ReadError& e) {
        throw json::ReadError(fmt::format("`{}`: {}", key, e.what()));
    }
}

std::optional<std::string> optional_string_field(const json::Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    try {
        return json::read<std::optional<std::string>>(*it);
    } catch (const json::ReadError& e) {
        throw json::ReadError(fmt::format("`{}`: {}", key, e.what()));
    }
}

}  // namespace

std::string feed_url(std::string_view endpoint, const FeedTarget& target) {
    std::string url(endpoint);
    const std::array<std::pair<std::string_view, std::string>, 3> values = {{
        {"target", text::percent_encode(target.target)},
        {"arch", text::percent_encode(target.arch)},
        {"current_version", text::percent_encode(target.current_version.to_string())},
    }};
    for (const auto& [name, value] : values) {
        // In a format string a doubled brace stands for one, so for "arch" this searches for
        // "{{arch}}". The next two calls cover the encoded braces with upper-case and lower-case
        // hex digits.
        replace_all(url, fmt::format("{{{{{}}}}}", name), value);
        replace_all(url, fmt::format("%7B%7B{}%7D%7D", name), value);
        replace_all(url, fmt::format("%7b%7b{}%7d%7d", name), value);
    }
    return url;
}

Result<Release> parse_release(std::string_view body, std::string_view platform_key) {
    try {
        const json::Json reply = json::parse_or_throw(body);
        if (!reply.is_object()) throw json::ReadError(json::invalid_type(reply, "a release object"));
        Release r;
        std::string version = string_field(reply, "version");
        std::string_view bare = version;
        // "v1.2.3" is parsed as "1.2.3"; one "v" is dropped at most.
        if (bare.starts_with('v')) bare.remove_prefix(1);
        auto parsed = semver::Version::parse(bare);
        if (!parsed) throw json::ReadError(parsed.error());
        r.version = std::move(*parsed);
        r.notes = optional_string_field(reply, "notes").value_or("");
        r.date = optional_string_field(reply, "pub_date");
        // The package fields are looked for in the reply itself unless it has "platforms". Once
        // that map is present its entry alone counts, and a "url" beside it is ignored.
        const json::Json* package = &reply;
        if (auto platforms = reply.find("platforms"); platforms != reply.end()) {
            if (!platforms->is_object()) throw json::ReadError(json::invalid_type(*platforms, "a map of platforms"));
            auto entry = platforms->find(std::string(platform_key));
            // The reply is readable and merely lacks this platform, so this returns its own
            // message rather than throwing into the catch below, which would call the reply
            // unreadable.
            if (entry == platforms->end())
                return err(fmt::format("the update feed has no package for {}", platform_key));
            if (!entry->is_object()) throw json::ReadError(json::invalid_type(*entry, "a package object"));
            package = &*entry;
        }
        r.url = string_field(*package, "url");
        r.signature = string_field(*package, "signature");
        return r;
    } catch (const json::ReadError& e) {
        return err(fmt::format("the update feed's reply cannot be read: {}", e.what()));
    }
}

}  // namespace cvx::services::update
