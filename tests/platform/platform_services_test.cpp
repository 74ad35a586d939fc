/*
 * Tests the platform services one at a time: free disk space, decoding and looking up registry
 * values, opening a path in the file manager, forced process failures and in-memory credentials.
 * Linux classes run against a temporary folder or a recording fake, and the fakes are tested
 * themselves because they have to fail and record in a predictable way. Every test builds its own
 * objects, so no state passes from one to the next. Results hold either a value or an error, so a
 * result is mostly asserted before it is dereferenced.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "platform/credential_store.hpp"
#include "platform/fake/disk_space.hpp"
#include "platform/fake/processes.hpp"
#include "platform/fake/registry.hpp"
#include "platform/linux/disk_space.hpp"
#include "platform/linux/file_manager.hpp"
#include "platform/linux/wine_registry.hpp"
#include "support/temp_folder.hpp"

namespace cvx::platform {
namespace {

using cvx::testing_support::TempFolder;

TEST(DiskSpace, FreeBytesOfTheVolume) {
    TempFolder dir;
    LinuxDiskSpace disk;
    auto free = disk.available_bytes(dir.path());
    ASSERT_TRUE(free) << free.error();
    EXPECT_GT(*free, 0u);

    // A path that does not exist has to fail, not report the space of the volume its parent is on.
    // Error number 2 is ENOENT.
    auto missing = disk.available_bytes(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

TEST(DiskSpace, FakeAnswersWhatItIsTold) {
    FakeDiskSpace disk(1234);
    EXPECT_EQ(*disk.available_bytes("/x"), 1234u);
    disk.set_failure("boom");
    EXPECT_EQ(disk.available_bytes("/y").error(), "boom");
    // The failed question is recorded as well: "/x" and "/y" make two.
    EXPECT_EQ(disk.asked().size(), 2u);
}

// An `expected` of nullopt means the value has no text form, which differs from "", the text of an
// empty string value.
struct TextCase {
    const char* name;
    RegistryValue value;
    std::optional<std::string> expected;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// Spells out data as UTF-16 units, low byte first, so a case can leave out the terminator or hold
// half a surrogate pair. The unit 0xD83D becomes the bytes 3D D8.
RegistryValue raw(RegistryValueType type, std::initializer_list<std::uint16_t> units) {
    RegistryValue v;
    v.type = type;
    for (auto u : units) {
        v.data.push_back(static_cast<char>(u & 0xFF));
        v.data.push_back(static_cast<char>(u >> 8));
    }
    return v;
}

class RegistryText : public ::testing::TestWithParam<TextCase> {};

TEST_P(RegistryText, Decodes) { EXPECT_EQ(registry_value_text(GetParam().value), GetParam().expected); }

// NULs at the end are dropped, but one between characters stays, so that expected string needs its
// explicit length of 3. A lone 0xD800 turns into U+FFFD (EF BF BD), while the pair D83D DE00 joins
// into one four-byte character. The literal before "b" is split because the hex escape would
// otherwise take the b as another digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryText,
    ::testing::Values(
        TextCase{"sz", RegistryValue::from_text(RegistryValueType::String, "2"), "2"},
        TextCase{"sz_guid", RegistryValue::from_text(RegistryValueType::String, "{6F1D2B60-D5A0-11CF}"),
                 "{6F1D2B60-D5A0-11CF}"},
        TextCase{"expand_sz_not_expanded", RegistryValue::from_text(RegistryValueType::ExpandString, "%TEMP%\\x"),
                 "%TEMP%\\x"},
        TextCase{"multi_sz", RegistryValue::from_text(RegistryValueType::MultiString, "a\nb"), "a\nb"},
        TextCase{"many_trailing_nuls", raw(RegistryValueType::String, {'a', 0, 0, 0}), "a"},
        TextCase{"inner_nul_of_sz_kept", raw(RegistryValueType::String, {'a', 0, 'b', 0}), std::string("a\0b", 3)},
        TextCase{"no_terminator", raw(RegistryValueType::String, {'o', 'k'}), "ok"},
        TextCase{"unpaired_surrogate", raw(RegistryValueType::String, {'a', 0xD800, 'b', 0}), "a\xEF\xBF\xBD" "b"},
        TextCase{"surrogate_pair", raw(RegistryValueType::String, {0xD83D, 0xDE00, 0}), "\xF0\x9F\x98\x80"},
        TextCase{"non_ascii", RegistryValue::from_text(RegistryValueType::String, "Ünï"), "Ünï"},
        TextCase{"empty", raw(RegistryValueType::String, {}), ""},
        TextCase{"dword", RegistryValue::from_dword(7), std::nullopt},
        TextCase{"binary", raw(RegistryValueType::Binary, {'a'}), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Registry, NoHiveHasNoKeys) {
    WineRegistry registry(std::nullopt);
    auto key = registry.open_local_machine("SOFTWARE\\WOW6432Node\\PlayOnlineUS\\SquareEnix\\FinalFantasyXI");
    ASSERT_FALSE(key);
    EXPECT_FALSE(key.error().empty());
}

TEST(Registry, FakeKeepsTypedValues) {
    FakeRegistry registry;
    registry.set_value("SOFTWARE\\Game", "padguid000", RegistryValue::from_text(RegistryValueType::String, "{x}"));
    registry.set_value("SOFTWARE\\Game", "padmode000", RegistryValue::from_dword(1));
    // A key exists in the fake only through the values set below it.
    EXPECT_FALSE(registry.open_local_machine("SOFTWARE\\Other"));
    auto key = registry.open_local_machine("SOFTWARE\\Game");
    ASSERT_TRUE(key);
    EXPECT_EQ(registry_value_text(*(*key)->value("padguid000")), "{x}");
    EXPECT_EQ((*key)->value("padmode000")->type, RegistryValueType::Dword);
    // A missing value is an empty result on a key that did open, unlike a missing key, where the
    // open itself fails.
    EXPECT_FALSE((*key)->value("padsin000"));
}

TEST(FileManager, OpensThePathAsOneArgumentWithoutWaiting) {
    FakeProcesses processes;
    XdgFileManager manager(processes);
    ASSERT_TRUE(manager.open("/games/My Game/Game/addons"));
    // A path that starts with a dash would be read as an option by the program, so it must arrive
    // as "./-rf".
    ASSERT_TRUE(manager.open("-rf"));
    auto calls = processes.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, FakeProcesses::Kind::Detached);
    EXPECT_EQ(calls[0].command.program, "xdg-open");
    EXPECT_EQ(calls[0].command.args, std::vector<std::string>{"/games/My Game/Game/addons"});
    EXPECT_EQ(calls[1].command.args, std::vector<std::string>{"./-rf"});

    // From here on detached starts fail, and the file manager has to pass the error text on
    // unchanged.
    processes.fail(FakeProcesses::Kind::Detached, StartError{"No such file or directory (os error 2)", ENOENT});
    auto st = manager.open("/x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "No such file or directory (os error 2)");
}

TEST(FakeProcesses, ForcesElevationRequired) {
    FakeProcesses processes;
    // Only the plain start is refused, with 740, the Windows code for a program that needs
    // elevation. The elevated start below still succeeds until it is told to fail.
    processes.require_elevation();
    auto r = processes.run_and_wait({"tool.exe", {}, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.failure().elevation_required);
    EXPECT_EQ(r.failure().code, 740);
    auto e = processes.start_elevated({"tool.exe", {}, std::nullopt});
    ASSERT_TRUE(e);
    processes.fail(FakeProcesses::Kind::Elevated, StartError{"declined", 5});
    EXPECT_EQ(processes.start_elevated({"tool.exe", {}, std::nullopt}).failure().code, 5);
    // Failed starts are recorded too: one plain and two elevated.
    EXPECT_EQ(processes.calls().size(), 3u);
}

TEST(CredentialStore, MemoryEntriesLiveOnlyAsLongAsTheirOperation) {
    MemoryCredentialStore store;
    auto entry = store.open("corvantis-launcher", "a@b.c");
    ASSERT_TRUE(entry);
    EXPECT_EQ((*entry)->get_secret().error(), kCredentialNotFound);
    ASSERT_TRUE((*entry)->set_secret("secret"));
    EXPECT_EQ(*(*entry)->get_secret(), "secret");
    ASSERT_TRUE((*entry)->delete_secret());
    // Deleting twice is an error, since the first call already removed the secret.
    EXPECT_FALSE((*entry)->delete_secret());

    // The secret lives in the entry, and the entry that `set` works on is gone when the call
    // returns. So `set` succeeds, yet `get` and `remove` find nothing afterwards.
    ASSERT_TRUE(store.set("corvantis-launcher", "a@b.c", "secret"));
    auto again = store.get("corvantis-launcher", "a@b.c");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), kCredentialNotFound);
    EXPECT_EQ(store.remove("corvantis-launcher", "a@b.c").error(), kCredentialNotFound);
}

}  // namespace
}  // namespace cvx::platform
