#pragma once
// Commands a test sends a running stand-in on its standard input, to change
// the service under a launcher that is using it (see `--control`).
#include <iosfwd>

namespace cvx::devserver {

class Server;

// Reads commands, one a line, until the input ends; answers each on `out`
// with "control: COMMAND done" (followed by the answer of a question), or
// "control: COMMAND unknown".
void run_control(Server& server, std::istream& in, std::ostream& out);

}  // namespace cvx::devserver
