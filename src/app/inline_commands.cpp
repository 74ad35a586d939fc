#include "app/inline_commands.hpp"

#include <sys/stat.h>

#include "app/registry.hpp"
#include "platform/page_path.hpp"

namespace cvx::app {

namespace {

// A grey tile with a 4-pixel bevelled frame (dark top and left, light right
// and bottom, the two mixed corners split on the diagonal) around a 24x24
// field of two alternating mid greys. 32x32 RGBA, opaque, with sRGB, gamma
// and 96 dpi chunks.
constexpr std::string_view kSlotTilePng =
    "iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAYAAABzenr0AAAAAXNSR0IArs4c6QAAAARnQU1BAACxjwv8YQUAAAAJcEhZcwAADsMAAA7DAcdvqGQ"
    "AAABtSURBVHja7ZC7DYAwDAW9WtqIqTAjZJQwn1GKoPARVLGbK55eeaeTlJJFre7VJC85DH4KeEt0+EXAS2KEPwTadFPTVaf9v8BEeHsKUIACFKAA"
    "BShAAQpQgAKfAqUUl70KeMHvEhIBHyUkCt53AEEJ2njBJwBzAAAAAElFTkSuQmCC";

constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";

}  // namespace

bool check_file_exists(std::string_view path) {
    // A path with an embedded NUL cannot name anything.
    if (path.empty() || path.find('\0') != std::string_view::npos) return false;
    struct stat st {};
    return ::stat(platform::path_from_page(path).c_str(), &st) == 0;
}

std::string slot_background_data_url() {
    std::string url;
    url.reserve(kPngDataUrlPrefix.size() + kSlotTilePng.size());
    url.append(kPngDataUrlPrefix);
    url.append(kSlotTilePng);
    return url;
}

void register_inline_commands(BodyTable& table) {
    table.set("check_file_exists", [](CommandContext&, const Args& args) -> Result<json::Json> {
        return json::Json(check_file_exists(args.string("path")));
    });
    table.set("get_slot_bg", [](CommandContext&, const Args&) -> Result<json::Json> {
        return json::Json(slot_background_data_url());
    });
}

}  // namespace cvx::app
