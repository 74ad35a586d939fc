/*
 * Reads the input a line at a time, matches each line against a fixed set of words plus one
 * command that carries a number, and applies it to the running server's pace, accounts or
 * coordinator. The answer is written and flushed only after that call has returned, so a test that
 * waits for the answer can rely on the change.
 */
#include "devserver/control.hpp"

#include <chrono>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

#include "devserver/accounts.hpp"
#include "devserver/server.hpp"

namespace cvx::devserver {

namespace {

// "coordinator-delay MS": the milliseconds, when the line is that command.
std::optional<std::chrono::milliseconds> coordinator_delay(const std::string& line) {
    static const std::string kCommand = "coordinator-delay ";
    if (!line.starts_with(kCommand)) return std::nullopt;
    const std::string value = line.substr(kCommand.size());
    // Nine digits at most keep stoll from overflowing: "999999999" is taken, while "-5" and
    // "1000000000" end up as unknown commands.
    if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::chrono::milliseconds(std::stoll(value));
}

}  // namespace

void run_control(Server& server, std::istream& in, std::ostream& out) {
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        bool known = true;
        std::string answer;
        if (line == "stop-downloads") server.pace().stop();
        else if (line == "downloads-sent") answer = " " + std::to_string(server.pace().sent());
        else if (line == "start-downloads") server.pace().start();
        else if (line == "forget-sessions") accounts(server)->forget_sessions();
        else if (auto delay = coordinator_delay(line)) server.coordinator().set_answer_delay(*delay);
        else known = false;
        out << "control: " << line << (known ? " done" : " unknown") << answer << std::endl;
    }
}

}  // namespace cvx::devserver
