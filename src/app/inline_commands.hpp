#pragma once
// The two bodies that belong to the registry itself: the file-existence check
// and the picture behind an empty equipment slot.
#include <string>
#include <string_view>

namespace cvx::app {

class BodyTable;

// true when the path's metadata can be read (links followed), false on any
// failure, an empty path included.
bool check_file_exists(std::string_view path);

// "data:image/png;base64," followed by the slot tile, a 32x32 bevelled grey PNG.
std::string slot_background_data_url();

void register_inline_commands(BodyTable& table);

}  // namespace cvx::app
