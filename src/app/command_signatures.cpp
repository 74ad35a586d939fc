// The 43 commands: name, kind and arguments in decoding order.
#include <algorithm>

#include "app/registry.hpp"

namespace cvx::app {

namespace {

using K = ArgKind;
// A row's kind picks where its body runs: S rows go one after another through the registry's
// serial lane, A rows are spawned as separate runtime tasks.
constexpr CommandKind S = CommandKind::Sync;
constexpr CommandKind A = CommandKind::Async;

// The argument count comes from the pack, so a row can't state a wrong one. For api_post the pack
// holds two entries: arg_count becomes 2, and args() spans the first two of the seven slots.
template <class... Arg>
constexpr CommandSignature cmd(std::string_view name, CommandKind kind, Arg... args) {
    // launch_and_exit already fills all seven slots; an eighth argument stops the build here until
    // kMaxArgs is raised.
    static_assert(sizeof...(Arg) <= CommandSignature::kMaxArgs);
    return CommandSignature{name, kind, {args...}, sizeof...(Arg)};
}

constexpr ArgSignature arg(std::string_view key, ArgKind kind) { return ArgSignature{key, kind}; }
constexpr ArgSignature str(std::string_view key) { return ArgSignature{key, K::String}; }
// The handle's key is fixed to "app", so rows that take it need no key of their own.
constexpr ArgSignature handle() { return ArgSignature{"app", K::AppHandle}; }

// The size must change together with the rows. A row too many doesn't compile, but a row too few
// does: it leaves a last entry with an empty name, which find_command("") would then match. Keys
// belong to their row and must equal the names the body reads: the P2P state is "p2pState" for
// start_install but "state" for start_p2p.
constexpr std::array<CommandSignature, 43> kCommands = {
    // account and service API
    cmd("login", A, str("email"), str("password"), arg("rememberMe", K::OptionalBool)),
    cmd("logout", A),
    cmd("auto_login", A),
    cmd("get_stored_tokens", A),
    cmd("get_game_credentials", A),
    cmd("api_get", A, str("path")),
    cmd("api_get_public", A, str("path")),
    cmd("api_post", A, str("path"), arg("body", K::AnyJson)),
    cmd("api_delete", A, str("path")),
    // settings, installation folder, launch
    cmd("get_settings", S, arg("installPath", K::OptionalString)),
    cmd("save_settings", S, arg("settings", K::GameSettings), str("loader")),
    cmd("init_installation", S, str("installPath")),
    cmd("detect_installation", S),
    cmd("sync_gamepad_from_registry", S, str("installPath")),
    cmd("launch_game", S, str("installPath"), str("loader"), str("username"), str("password"),
        arg("addonStates", K::AddonStateList)),
    cmd("launch_and_exit", S, handle(), str("installPath"), str("loader"), str("username"), str("password"),
        arg("addonStates", K::AddonStateList), arg("updatePending", K::Bool)),
    cmd("get_item_icon", S, arg("itemId", K::U32)),
    cmd("get_item_icons_batch", S, arg("itemIds", K::U32List)),
    cmd("run_executable", A, str("path")),
    cmd("get_server_status", A),
    // game file installation
    cmd("fetch_manifest", A),
    cmd("check_for_game_update", A),
    cmd("start_install", A, handle(), arg("p2pState", K::P2PState), str("installPath")),
    cmd("verify_files", A, handle(), arg("p2pState", K::P2PState)),
    cmd("get_install_status", A),
    cmd("get_disk_space", A, str("path")),
    // peer to peer
    cmd("start_p2p", A, arg("state", K::P2PState), str("installPath"), arg("uploadLimit", K::U32)),
    cmd("stop_p2p", A, arg("state", K::P2PState)),
    cmd("get_p2p_status", A, arg("state", K::P2PState)),
    cmd("get_p2p_contribution", A, arg("state", K::P2PState)),
    // addons and plugins
    cmd("refresh_curated_addons", A, str("installPath")),
    cmd("sync_addons", A, str("installPath")),
    cmd("scan_extensions", S, str("installPath"), str("loader")),
    cmd("toggle_addon", S, str("installPath"), str("addonName"), arg("enabled", K::Bool)),
    cmd("open_folder", S, str("path")),
    cmd("open_addons_dir", S, str("installPath")),
    cmd("open_plugins_dir", S, str("installPath")),
    // launcher update
    cmd("check_launcher_update", A, handle(), arg("pending", K::PendingUpdate)),
    cmd("install_launcher_update", A, handle(), arg("pending", K::PendingUpdate), arg("onEvent", K::Channel)),
    cmd("is_update_deferred", S, arg("deferred", K::UpdateDeferred)),
    cmd("set_update_deferred", S, arg("deferred", K::UpdateDeferred), arg("value", K::Bool)),
    // inline bodies
    cmd("check_file_exists", S, str("path")),
    cmd("get_slot_bg", S, str("slotType")),
};

}  // namespace

// The span views a constant with static storage, so it stays valid for the whole run.
std::span<const CommandSignature> command_signatures() { return kCommands; }

// The result points into the static table, which lets the registry's queued tasks keep it without
// a copy. The scan stops at the first match, so a second row with the same name would never be
// reached.
const CommandSignature* find_command(std::string_view name) {
    // Comparing the length first keeps a miss to a few integer compares.
    for (const auto& sig : kCommands)
        if (sig.name.size() == name.size() && sig.name == name) return &sig;
    // Null makes dispatch_command decline the call and BodyTable::set throw.
    return nullptr;
}

}  // namespace cvx::app
