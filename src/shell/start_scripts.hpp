#pragma once
// The script the window runs in its page before any of the page's own: it
// sends links that open in a new window to the system browser, and replaces
// alert and confirm by the launcher's dialogs.
#include <string>
#include <string_view>

namespace cvx::shell {

// `extra` runs inside the same scope once the page has loaded, with
// `invoke(cmd, args)`, `listen(event, handler)` and `channel(handler)` of the
// shell's own message ids at hand; empty for the launcher itself.
std::string start_script(std::string_view extra = {});

}  // namespace cvx::shell
