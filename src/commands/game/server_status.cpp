/*
 * Asks the API's status address once and turns the reply into a ServerStatus. Transport errors,
 * statuses outside the 2xx range and unreadable bodies all end in the same offline value, so
 * callers have no error to handle.
 */
#include "commands/game/server_status.hpp"

#include "app/registry.hpp"
#include "core/http.hpp"

namespace cvx::commands {

namespace {

struct StatusResponse {
    bool online = false;
    std::int32_t player_count = 0;
};

// The JSON reader reports a missing or mistyped field by throwing; the catch turns that into an
// empty optional, which the caller treats as offline.
std::optional<StatusResponse> read_status_response(std::string_view body) {
    try {
        json::Json v = json::parse_or_throw(body);
        json::RecordReader r(v, "StatusResponse", 2);
        StatusResponse out;
        out.online = r.required<bool>("online");
        out.player_count = r.required<std::int32_t>("playerCount");
        r.finish();
        return out;
    } catch (const json::ReadError&) {
        return std::nullopt;
    }
}

}  // namespace

json::Json to_json(const ServerStatus& s) {
    return json::Json{{"online", s.online}, {"playerCount", s.playerCount}, {"version", s.version}};
}

ServerStatus get_server_status(std::string_view api_base, std::chrono::milliseconds limit,
                               const std::optional<std::string>& ca_file) {
    const ServerStatus offline{};
    http::Options options;
    options.timeout = limit;
    if (ca_file) options.ca_file = *ca_file;
    auto client = http::Client::create(options);
    if (!client) {
        // Without the limit the request may hang, but the status is still asked.
        options.timeout.reset();
        client = http::Client::create(options);
        if (!client) return offline;
    }
    http::Request request;
    request.url = std::string(api_base) + "/status";
    auto response = (*client)->send(request);
    // Both ends are included: 200 and 299 go on to the body, 199 and 300 count as offline.
    if (!response || response->status < 200 || response->status > 299) return offline;
    auto reply = read_status_response(response->body);
    if (!reply) return offline;
    // A negative count becomes 0 before the cast, since -1 would otherwise turn into 4294967295.
    // "live" says that the server answered, even when its reply has online false.
    return ServerStatus{reply->online, reply->player_count < 0 ? 0u : static_cast<std::uint32_t>(reply->player_count),
                        "live"};
}

void register_server_status_commands(app::BodyTable& table) {
    table.set("get_server_status", [](app::CommandContext& ctx, const app::Args&) -> Result<json::Json> {
        std::optional<std::string> ca;
        if (ctx.settings.ca_file) ca = ctx.settings.ca_file->string();
        return to_json(get_server_status(ctx.settings.api_base, kServerStatusTimeout, ca));
    });
}

}  // namespace cvx::commands
