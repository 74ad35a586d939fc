#include "devserver/control.hpp"

#include <istream>
#include <ostream>
#include <string>

#include "devserver/accounts.hpp"
#include "devserver/server.hpp"

namespace cvx::devserver {

void run_control(Server& server, std::istream& in, std::ostream& out) {
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        bool known = true;
        if (line == "stop-downloads") server.pace().stop();
        else if (line == "start-downloads") server.pace().start();
        else if (line == "forget-sessions") accounts(server)->forget_sessions();
        else known = false;
        out << "control: " << line << (known ? " done" : " unknown") << std::endl;
    }
}

}  // namespace cvx::devserver
