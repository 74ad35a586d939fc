// The strict JSON reader and the records read through it: service replies
// (manifest envelope, game and addons manifests, curated list) and the files
// the launcher keeps (config.json, the token record, the curated cache, the
// settings record the page sends). The first byte picks the reader.
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "fuzz_input.hpp"
#include "services/addons/addons_manifest.hpp"
#include "services/account/credential_store.hpp"
#include "services/addons/curated_addons.hpp"
#include "services/settings/game_settings.hpp"
#include "services/launcher_config.hpp"
#include "services/install/manifest.hpp"

namespace {

using cvx::fuzz::check;
namespace json = cvx::json;
namespace services = cvx::services;

// Copying, comparing and writing a value recurse once per level: the reader
// must refuse what is nested deeper than they can go.
bool within_depth(const json::Json& v, int open_containers) {
    if (!v.is_structured()) return true;
    if (open_containers >= 128) return false;
    for (const auto& element : v)
        if (!within_depth(element, open_containers + 1)) return false;
    return true;
}

// What the reader accepts, the writer writes back to the same value.
void strict_json(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return;
    check(within_depth(*parsed, 0), "an accepted value nests at most 128 levels");
    auto compact = json::parse_strict(json::dump_compact(*parsed));
    check(compact.ok() && *compact == *parsed, "compact dump reads back to the same value");
    auto pretty = json::parse_strict(json::dump_pretty(*parsed));
    check(pretty.ok() && *pretty == *parsed, "pretty dump reads back to the same value");
}

// A record read, written and read again is the record.
template <class T>
void record_round_trip(std::string_view text) {
    auto record = json::read_text<T>(text);
    if (!record) return;
    auto again = json::read_text<T>(json::dump_compact(to_json(*record)));
    check(again.ok() && *again == *record, "record survives its own JSON");
}

void launcher_config(std::string_view text) {
    record_round_trip<services::LauncherConfig>(text);
    if (auto c = json::read_text<services::LauncherConfig>(text)) {
        auto again = json::read_text<services::LauncherConfig>(services::launcher_config_text(*c));
        check(again.ok() && *again == *c, "config.json text reads back");
    }
}

void tokens(std::string_view text) {
    if (auto t = json::read_text<services::account::StoredTokens>(text)) {
        auto again = json::read_text<services::account::StoredTokens>(services::account::stored_tokens_text(*t));
        check(again.ok() && *again == *t, "credential secret reads back");
    }
    if (auto file = services::account::read_token_file(text)) {
        auto again = services::account::read_token_file(services::account::token_file_text(file->first, file->second));
        check(again.has_value() && *again == *file, "token file reads back");
    }
}

void curated(std::string_view text) {
    if (auto reply = services::addons::parse_curated_reply(text)) {
        for (const auto& entry : services::addons::to_cached_addon_entries(*reply)) {
            auto again = json::read_text<services::addons::CachedAddonEntry>(json::dump_compact(to_json(entry)));
            check(again.ok() && *again == entry, "cached entry reads back");
        }
    }
    (void)json::read_text<std::vector<services::addons::CachedAddonEntry>>(text);
}

// The envelope's fast reading gives what the general reader gives.
void envelope(std::string_view text) {
    auto e = cvx::services::install::parse_envelope(text);
    auto general = json::read_text<json::Json>(text);
    if (auto fast = json::plain_string_object(text)) {
        check(general.ok() || general.error().rfind("duplicate field", 0) == 0, "a plain object is valid JSON");
        if (general.ok()) check(general->size() == fast->size(), "the plain object has the general reader's members");
    }
    if (e) check(general.ok(), "an accepted envelope is valid JSON");
}

void manifests(std::string_view text, bool addons) {
    if (addons) {
        (void)cvx::services::addons::parse_addons_manifest(text);
        return;
    }
    if (auto m = cvx::services::install::parse_manifest(text)) {
        // The streamed reader accepts nothing the general reader refuses,
        // and every file of the table arrives.
        auto general = json::parse_strict(text);
        check(general.ok(), "an accepted manifest is valid JSON");
        const auto& table = general->is_array() ? (*general)[5] : (*general)["files"];
        check(table.size() == m->files.size(), "every file of the table is read");
        auto summary = cvx::services::install::summarize(*m);
        (void)json::dump_compact(cvx::services::install::to_json(summary));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto in = cvx::fuzz::take_selector(data, size);
    switch (in.selector % 8) {
        case 0: strict_json(in.rest); break;
        case 1: envelope(in.rest); break;
        case 2: manifests(in.rest, false); break;
        case 3: manifests(in.rest, true); break;
        case 4: launcher_config(in.rest); break;
        case 5: tokens(in.rest); break;
        case 6: curated(in.rest); break;
        case 7: record_round_trip<services::settings::GameSettings>(in.rest); break;
    }
    return 0;
}
