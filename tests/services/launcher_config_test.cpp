/*
 * Pins how the launcher's settings pass between a LauncherConfig value and config.json in a given
 * folder. Loading is driven by a table of file contents, each with the complete configuration
 * expected back; content that is refused gives the defaults as a whole, never a mix of read and
 * default fields. Saving is judged by the exact text, by what else is left in the folder, by
 * permission bits and by loading the result again. Tests that touch the disk use temporary folders
 * of their own, so they depend on no order among themselves.
 */
#include "services/launcher_config.hpp"

#include <gtest/gtest.h>

#include <set>

#include "platform/fake/known_folders.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_folder.hpp"

namespace cvx::services {
namespace {

using cvx::testing_support::read_file;
using cvx::testing_support::TempFolder;
using cvx::testing_support::write_file;

// The exact bytes of a saved default configuration: keys in a fixed order, null for the absent
// e-mail, an empty map kept on one line, and no line break after the closing brace.
constexpr const char* kDefaultText =
    "{\n"
    "  \"last_email\": null,\n"
    "  \"remember_me\": true,\n"
    "  \"download_concurrency\": 4,\n"
    "  \"minimize_to_tray\": false,\n"
    "  \"selected_loader\": \"ashita\",\n"
    "  \"addon_states\": {},\n"
    "  \"av_notice_dismissed\": false\n"
    "}";

// Names directly inside the folder, subfolders included. A set is used because directory iteration
// has no defined order. Comparing the full set shows whether a save left a temporary file behind.
std::set<std::string> entries(const std::filesystem::path& folder) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

// Defaults except for the e-mail. Since the default has none, the address tells an accepted file
// from one that fell back.
LauncherConfig with_email(std::string email) {
    auto c = default_launcher_config();
    c.last_email = std::move(email);
    return c;
}

TEST(LauncherConfig, Defaults) {
    auto c = default_launcher_config();
    EXPECT_EQ(c.last_email, std::nullopt);
    EXPECT_TRUE(c.remember_me);
    EXPECT_EQ(c.download_concurrency, 4);
    EXPECT_FALSE(c.minimize_to_tray);
    EXPECT_EQ(c.selected_loader, "ashita");
    // The loader's default is available on its own and as part of the configuration, and the two
    // must agree.
    EXPECT_EQ(default_selected_loader(), "ashita");
    EXPECT_TRUE(c.addon_states.empty());
    EXPECT_FALSE(c.av_notice_dismissed);
}

// content is the raw bytes of config.json, which need not be valid JSON or even UTF-8.
struct LoadCase {
    const char* name;
    std::string content;
    LauncherConfig expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in LoadCase's namespace. It
// makes a failure show the case's name.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadLauncherConfig : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadLauncherConfig, ReadsOrFallsBackToAllDefaults) {
    TempFolder dir;
    write_file(dir / "config.json", GetParam().content);
    EXPECT_EQ(load_launcher_config(dir.path()), GetParam().expected);
    // A refused file is not repaired or replaced by defaults either; its bytes stay until
    // something saves.
    EXPECT_EQ(read_file(dir / "config.json"), GetParam().content) << "loading never touches the file";
}

// Every field differs from its default, so one that is skipped in reading or writing shows up as a
// difference. Keep that true when a field is added.
LauncherConfig full() {
    LauncherConfig c;
    c.last_email = "p@x.io";
    c.remember_me = false;
    c.download_concurrency = 8;
    c.minimize_to_tray = true;
    c.selected_loader = "other";
    c.addon_states = {{"a", true}, {"b", false}};
    c.av_notice_dismissed = true;
    return c;
}

// The parameter has the field's range, 0 to 255, and both ends are accepted on load.
LauncherConfig concurrency(std::uint8_t n) {
    auto c = default_launcher_config();
    c.download_concurrency = n;
    return c;
}

// Expected result for refused files, and also for accepted ones that change nothing, such as an
// empty object.
const auto D = default_launcher_config();

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadLauncherConfig,
    ::testing::Values(
        LoadCase{"only_email", R"({"last_email":"a@b.c"})", with_email("a@b.c")},
        LoadCase{"empty_object", "{}", D},
        LoadCase{"email_null", R"({"last_email":null,"remember_me":true})", D},
        LoadCase{"every_field",
                 R"({"last_email":"p@x.io","remember_me":false,"download_concurrency":8,"minimize_to_tray":true,)"
                 R"("selected_loader":"other","addon_states":{"a":true,"b":false},"av_notice_dismissed":true})",
                 full()},
        LoadCase{"unknown_key_ignored", R"({"last_email":"a@b.c","theme":"dark"})", with_email("a@b.c")},
        LoadCase{"trailing_white_space", "{\"last_email\":\"a@b.c\"}\n \t\r\n", with_email("a@b.c")},
        LoadCase{"concurrency_0", R"({"download_concurrency":0})", concurrency(0)},
        LoadCase{"concurrency_255", R"({"download_concurrency":255})", concurrency(255)},
        LoadCase{"concurrency_256", R"({"last_email":"a@b.c","download_concurrency":256})", D},
        LoadCase{"concurrency_300", R"({"last_email":"a@b.c","download_concurrency":300})", D},
        LoadCase{"concurrency_negative", R"({"last_email":"a@b.c","download_concurrency":-1})", D},
        LoadCase{"concurrency_fraction", R"({"last_email":"a@b.c","download_concurrency":4.5})", D},
        LoadCase{"concurrency_point_zero", R"({"last_email":"a@b.c","download_concurrency":4.0})", D},
        LoadCase{"concurrency_string", R"({"last_email":"a@b.c","download_concurrency":"4"})", D},
        LoadCase{"remember_me_string", R"({"last_email":"a@b.c","remember_me":"true"})", D},
        LoadCase{"remember_me_null", R"({"last_email":"a@b.c","remember_me":null})", D},
        LoadCase{"email_number", R"({"last_email":5})", D},
        LoadCase{"loader_null", R"({"last_email":"a@b.c","selected_loader":null})", D},
        LoadCase{"addon_state_not_bool", R"({"last_email":"a@b.c","addon_states":{"a":1}})", D},
        LoadCase{"addon_states_array", R"({"last_email":"a@b.c","addon_states":[]})", D},
        LoadCase{"repeated_key", R"({"last_email":"a@b.c","remember_me":true,"remember_me":false})", D},
        LoadCase{"repeated_key_in_map", R"({"last_email":"a@b.c","addon_states":{"a":true,"a":true}})", D},
        LoadCase{"byte_order_mark", "\xEF\xBB\xBF{\"last_email\":\"a@b.c\"}", D},
        LoadCase{"text_after_object", R"({"last_email":"a@b.c"} x)", D},
        LoadCase{"second_object", R"({"last_email":"a@b.c"}{})", D},
        LoadCase{"not_utf8", "{\"last_email\":\"a\xFF\"}", D},
        LoadCase{"not_json", "last_email=a@b.c", D},
        LoadCase{"empty_file", "", D},
        LoadCase{"top_level_string", R"("a@b.c")", D},
        LoadCase{"array_first_only", R"(["a@b.c"])", with_email("a@b.c")},
        LoadCase{"array_first_null", R"([null, false])",
                 [] { auto c = default_launcher_config(); c.remember_me = false; return c; }()},
        LoadCase{"array_all_seven", R"(["p@x.io",false,8,true,"other",{"a":true,"b":false},true])", full()},
        LoadCase{"array_empty", "[]", D},
        LoadCase{"array_eight", R"(["p@x.io",false,8,true,"other",{},true,1])", D},
        LoadCase{"array_wrong_type", R"(["p@x.io","no"])", D}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LauncherConfig, MissingFileGivesDefaultsAndCreatesNothing) {
    TempFolder dir;
    // Here the folder itself is missing, not just the file, and loading must not create it.
    EXPECT_EQ(load_launcher_config(dir / "nowhere"), default_launcher_config());
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

TEST(LauncherConfig, FolderInPlaceOfFileGivesDefaults) {
    TempFolder dir;
    // The path exists but cannot be read as a file. Loading returns a plain configuration with no
    // status, so the caller sees defaults.
    std::filesystem::create_directories(dir / "config.json");
    EXPECT_EQ(load_launcher_config(dir.path()), default_launcher_config());
}

TEST(LauncherConfig, SaveWritesTwoSpaceLayoutWithoutLineEnd) {
    TempFolder dir;
    ASSERT_TRUE(save_launcher_config(dir.path(), default_launcher_config()));
    EXPECT_EQ(read_file(dir / "config.json"), kDefaultText);

    auto c = full();
    // This save replaces the file written above. A filled map is spread over several lines, one
    // level deeper.
    ASSERT_TRUE(save_launcher_config(dir.path(), c));
    EXPECT_EQ(read_file(dir / "config.json"),
              "{\n"
              "  \"last_email\": \"p@x.io\",\n"
              "  \"remember_me\": false,\n"
              "  \"download_concurrency\": 8,\n"
              "  \"minimize_to_tray\": true,\n"
              "  \"selected_loader\": \"other\",\n"
              "  \"addon_states\": {\n"
              "    \"a\": true,\n"
              "    \"b\": false\n"
              "  },\n"
              "  \"av_notice_dismissed\": true\n"
              "}");
    // No temporary file may remain after a successful save.
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"config.json"});
}

TEST(LauncherConfig, RoundTripKeepsEveryAddonState) {
    TempFolder dir;
    auto c = full();
    // Every third state is true, giving 17 true and 33 false, so neither a lost entry nor a
    // flipped flag can hide.
    for (int i = 0; i < 50; ++i) c.addon_states["addon" + std::to_string(i)] = i % 3 == 0;
    // Text outside ASCII has to survive both as a key and as a value.
    c.addon_states["Ünïcode name"] = true;
    c.last_email = "名前@example.jp";
    ASSERT_TRUE(save_launcher_config(dir.path(), c));
    EXPECT_EQ(load_launcher_config(dir.path()), c);
}

TEST(LauncherConfig, UnknownKeyIsGoneAfterTheNextSave) {
    TempFolder dir;
    write_file(dir / "config.json", R"({"last_email":"a@b.c","theme":"dark"})");
    auto c = load_launcher_config(dir.path());
    // Changing another field makes this an ordinary edit and save. The unknown key has no place in
    // LauncherConfig, so it is lost on load and cannot be written back.
    c.remember_me = false;
    ASSERT_TRUE(save_launcher_config(dir.path(), c));
    auto text = read_file(dir / "config.json");
    EXPECT_EQ(text.find("theme"), std::string::npos);
    EXPECT_NE(text.find("\"last_email\": \"a@b.c\""), std::string::npos);
}

TEST(LauncherConfig, SaveCreatesMissingParents) {
    TempFolder dir;
    // None of these three levels exists yet, so the save has to create the parents too.
    auto folder = dir / "a" / "b" / ".launcher";
    ASSERT_TRUE(save_launcher_config(folder, with_email("x@y.z")));
    EXPECT_EQ(load_launcher_config(folder), with_email("x@y.z"));
}

TEST(LauncherConfig, SaveUnderAFileFailsToCreateTheFolder) {
    TempFolder dir;
    // A regular file stands where a parent folder is needed, so the save fails at the folder step,
    // which has a message of its own, before any writing of config.json.
    write_file(dir / "blocker", "file");
    auto st = save_launcher_config(dir / "blocker" / ".launcher", default_launcher_config());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().rfind("Failed to create launcher dir: ", 0), 0u) << st.error();
}

TEST(LauncherConfig, SaveOverAFolderFailsToWriteAndKeepsIt) {
    TempFolder dir;
    // The inner folder makes config.json a non-empty directory, which a file cannot be renamed
    // over, and lets the test see that its contents survive.
    std::filesystem::create_directories(dir / "config.json" / "inner");
    auto st = save_launcher_config(dir.path(), default_launcher_config());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().rfind("Failed to write config.json: ", 0), 0u) << st.error();
    EXPECT_TRUE(std::filesystem::is_directory(dir / "config.json" / "inner"));
    // The failed save must also clean up whatever temporary file it made.
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"config.json"});
}

TEST(LauncherConfig, FailedSaveKeepsTheOldFile) {
    TempFolder dir;
    ASSERT_TRUE(save_launcher_config(dir.path(), with_email("old@x.io")));
    auto before = read_file(dir / "config.json");
    // Declared outside the braces so that the result outlives the limit, which is meant to cover
    // only the save and not the checks that follow.
    Status st;
    {
        // The new content cannot be written in full.
        testing_support::FileSizeLimit limit(16);
        st = save_launcher_config(dir.path(), with_email("new@x.io"));
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().rfind("Failed to write config.json: ", 0), 0u) << st.error();
    // The old file must be intact byte for byte: a save that truncated config.json before writing
    // would lose the settings here.
    EXPECT_EQ(read_file(dir / "config.json"), before);
    EXPECT_EQ(load_launcher_config(dir.path()), with_email("old@x.io"));
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"config.json"});
}

TEST(LauncherConfig, SaveBesideALeftoverTempFileSucceeds) {
    TempFolder dir;
    write_file(dir / "config.json.tmp", "half a file from an interrupted save");
    ASSERT_TRUE(save_launcher_config(dir.path(), with_email("a@b.c")));
    EXPECT_EQ(load_launcher_config(dir.path()), with_email("a@b.c"));
    // The leftover is neither an obstacle nor removed: the save succeeds with that name taken, and
    // the stale file is still there afterwards.
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"config.json", "config.json.tmp"}));
}

// Keeps only the nine read, write and execute bits, so set-id and sticky bits do not disturb the
// comparison.
unsigned mode_of(const std::filesystem::path& p) {
    return static_cast<unsigned>(std::filesystem::status(p).permissions()) & 0777u;
}

// config.json holds the player's e-mail and its folder the tokens: the folder
// is 0700 and the file 0600 when a save creates them, and a save tightens
// them when they were wider, a leftover temporary file included.
TEST(LauncherConfig, SaveKeepsTheFolderAndTheFilePrivate) {
    TempFolder root;
    const auto dir = root / "Corvantis" / ".launcher";
    // Neither folder exists before this call, so these modes are the ones given at creation.
    ASSERT_TRUE(save_launcher_config(dir, with_email("a@b.c")));
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "config.json"), 0600u);

    std::filesystem::permissions(dir, std::filesystem::perms(0755));
    std::filesystem::permissions(dir / "config.json", std::filesystem::perms(0644));
    // A file keeps its mode when renamed, so a save that reused this leftover as it stands would
    // leave config.json open to everyone.
    write_file(dir / "config.json.tmp", "left by a crash");
    std::filesystem::permissions(dir / "config.json.tmp", std::filesystem::perms(0666));
    ASSERT_TRUE(save_launcher_config(dir, with_email("d@e.f")));
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "config.json"), 0600u);
    EXPECT_EQ(load_launcher_config(dir), with_email("d@e.f"));
}

TEST(LauncherConfig, LauncherDirUnderLocalDataOrWorkingFolder) {
    platform::FakeKnownFolders found(std::filesystem::path("/home/p/.local/share"));
    EXPECT_EQ(launcher_dir(found), std::filesystem::path("/home/p/.local/share/Corvantis/.launcher"));
    // Constructed without a path, the fake reports a failed lookup, and the folder then becomes
    // relative to the working directory.
    platform::FakeKnownFolders failed;
    EXPECT_EQ(launcher_dir(failed), std::filesystem::path("./Corvantis/.launcher"));
}

TEST(LauncherConfig, JsonReaderAndWriterAgree) {
    auto c = full();
    auto j = to_json(c);
    std::vector<std::string> keys;
    // The keys must come out in field order, not sorted. It is the same order in which the array
    // form assigns its elements.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"last_email", "remember_me", "download_concurrency", "minimize_to_tray",
                                              "selected_loader", "addon_states", "av_notice_dismissed"}));
    // Reads the JSON value straight back without text or disk between, so a mismatch here lies in
    // the field mapping and not in parsing or file handling.
    EXPECT_EQ(json::read<LauncherConfig>(j), c);
}

}  // namespace
}  // namespace cvx::services
