/*
 * Gives each command in command_signatures() a body that turns its decoded arguments back into
 * JSON, records them with the command's name and the thread it ran on, and replies with the same
 * JSON. A test hands table() to an app, invokes commands and then reads snapshot(). Bodies may run
 * on several threads, so one mutex guards the list of calls.
 */
#pragma once
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/headless_app.hpp"
#include "app/registry.hpp"
#include "support/temp_folder.hpp"

namespace cvx::app::testing {

using testing_support::TempFolder;

// Decoded arguments as JSON, so that a test can see what a body received.
inline json::Json args_as_json(const CommandSignature& sig, const Args& args) {
    json::Json out = json::Json::object();
    for (const ArgSignature& a : sig.args()) {
        std::string key(a.key);
        switch (a.kind) {
            case ArgKind::String: out[key] = args.string(a.key); break;
            case ArgKind::OptionalString: {
                const auto& v = args.optional_string(a.key);
                // An absent optional shows as null, so the key is present either way.
                out[key] = v ? json::Json(*v) : json::Json(nullptr);
                break;
            }
            case ArgKind::U32: out[key] = args.u32(a.key); break;
            case ArgKind::Bool: out[key] = args.boolean(a.key); break;
            case ArgKind::U32List: out[key] = args.u32_list(a.key); break;
            case ArgKind::AddonStateList: {
                json::Json list = json::Json::array();
                for (const auto& s : args.addon_states(a.key)) list.push_back(services::addons::to_json(s));
                out[key] = list;
                break;
            }
            case ArgKind::GameSettings: out[key] = services::settings::to_json(args.game_settings(a.key)); break;
            case ArgKind::AnyJson: out[key] = args.json(a.key); break;
            // A channel is shown by its id: id 7 gives "channel 7".
            case ArgKind::Channel: out[key] = fmt::format("channel {}", args.channel(a.key).id); break;
            // Other kinds have no JSON form here; the text only marks the argument's place.
            default: out[key] = "supplied"; break;
        }
    }
    return out;
}

// Every command gets a body that records its call and replies with the
// decoded arguments.
struct RecordingBodies {
    struct Call {
        std::string name;
        json::Json args;
        std::thread::id thread;
    };

    BodyTable table() {
        BodyTable t;
        for (const auto& sig : command_signatures()) {
            // The body keeps this pointer and `this`, so the signatures and this object must
            // outlive the table.
            const CommandSignature* s = &sig;
            t.set(sig.name, [this, s](CommandContext&, const Args& args) -> Result<json::Json> {
                auto decoded = args_as_json(*s, args);
                std::lock_guard lock(mu);
                calls.push_back({std::string(s->name), decoded, std::this_thread::get_id()});
                return decoded;
            });
        }
        return t;
    }

    std::vector<Call> snapshot() {
        // Returns a copy made under the lock, so a test can walk it while bodies still add calls.
        std::lock_guard lock(mu);
        return calls;
    }

    std::mutex mu;
    std::vector<Call> calls;
};

}  // namespace cvx::app::testing
