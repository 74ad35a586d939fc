#pragma once
// The game's settings live in two text files that Ashita and its overlay
// reader use: the boot ini and pivot.ini. Both are edited line by line, so
// that everything the launcher does not own (comments, other sections, other
// keys, their order) survives a save; the boot ini is read back through the
// INI reader.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "services/settings/game_settings.hpp"

namespace cvx::services::settings {

// Game/config/boot/corvantis.ini under the installation folder.
std::filesystem::path boot_ini_path(const std::filesystem::path& install_dir);
// Game/config/pivot/pivot.ini
std::filesystem::path pivot_ini_path(const std::filesystem::path& install_dir);
// Game/polplugins/DATs: one subfolder per overlay.
std::filesystem::path overlay_data_dir(const std::filesystem::path& install_dir);

// Whether the game's ini reader reads `key` back as written: no line break
// and no "=" in it, no "[", ";" or "#" at its start (a header, a comment), no
// blanks around it. "HD [v2] textures" is an ordinary key.
bool is_storable_ini_key(std::string_view key);

// Refuses a key or value that would change the file's structure when written
// as a line: a key is_storable_ini_key refuses, a line break in the value.
Status check_ini_entry(std::string_view section, std::string_view key, std::string_view value);

// Sets `key` of `section` to `value`: the first line of the section whose key
// matches (case mattering, comments skipped) becomes "key = value"; otherwise
// "\nkey = value" goes at the end of the section's body; a missing section is
// appended. The header counts only when it stands alone on its line. The text
// is left unchanged when check_ini_entry refuses the entry.
Status ini_set(std::string& text, std::string_view section, std::string_view key, std::string_view value);

// As ini_set, but a missing section is not appended: the text stays as it is.
Status ini_set_existing(std::string& text, std::string_view section, std::string_view key, std::string_view value);

// pivot.ini's variant, on the section "settings" only: only ";" begins a
// comment, lines are written "key=value", and nothing is done when the text
// has no "[settings]".
Status pivot_ini_set(std::string& text, std::string_view key, std::string_view value);

// Sets fields 1, 2 and 6 of padmode000 in ffxi.registry (enabled, force
// feedback, XInput), keeping the others; adds the line only when the gamepad
// is enabled.
Status apply_gamepad_rule(std::string& text, const GameSettings& settings);

// The overlays to show, in order: those of the old [overlays] section that are
// still enabled, then every other enabled one by name.
std::vector<std::string> pivot_overlay_order(std::string_view old_pivot, const std::map<std::string, bool>& overlays);

// The new pivot.ini for the old text (empty when there was none).
Result<std::string> rebuild_pivot_ini(std::string_view old_pivot, const std::map<std::string, bool>& overlays,
                                      std::string_view root_path);

// The defaults overlaid with what the boot ini holds. Never fails.
GameSettings load_game_settings(const std::filesystem::path& install_dir);

// Writes the settings into the boot ini (when it exists) and pivot.ini.
Status save_game_settings(const std::filesystem::path& install_dir, const GameSettings& settings);

// "123" or "+123" as an unsigned 32-bit number; none for anything else.
std::optional<std::uint32_t> parse_ini_u32(std::string_view text);

}  // namespace cvx::services::settings
