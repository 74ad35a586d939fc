#pragma once
// Whether the game server is online and how many players are on it. Any
// failure on the way counts as offline: the command never fails.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace cvx::app {
class BodyTable;
}

namespace cvx::commands {

inline constexpr std::chrono::seconds kServerStatusTimeout{10};

struct ServerStatus {
    bool online = false;
    std::uint32_t playerCount = 0;
    std::string version = "offline";

    friend bool operator==(const ServerStatus&, const ServerStatus&) = default;
};

json::Json to_json(const ServerStatus& status);

// GET {api_base}/status within `limit`.
ServerStatus get_server_status(std::string_view api_base, std::chrono::milliseconds limit,
                               const std::optional<std::string>& ca_file = std::nullopt);

void register_server_status_commands(app::BodyTable& table);

}  // namespace cvx::commands
