/*
 * Checks reading a Wine registry hive and copying gamepad values from the registry into the boot
 * INI file. The WineRegistry tests open the game's key in a fixture hive and compare types, raw
 * data and text. The GamepadSync tests write a boot file in a temporary folder, fill a fake
 * registry, run the sync and compare the file afterwards. The last test joins both halves by
 * syncing from the hive itself.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "commands/settings/settings_commands.hpp"
#include "core/files.hpp"
#include "platform/fake/registry.hpp"
#include "platform/linux/wine_registry.hpp"
#include "support/temp_folder.hpp"

namespace cvx {
namespace {

namespace fs = std::filesystem;
using platform::RegistryValue;
using platform::RegistryValueType;

fs::path fixture(const char* name) {
    return fs::path(CVX_TEST_FIXTURES) / "settings" / name;
}

// An absent value gives nullopt, so comparing it with the wanted text fails as an ordinary
// mismatch.
std::optional<std::string> text_of(const platform::RegistryKey& key, const char* name) {
    auto v = key.value(name);
    if (!v) return std::nullopt;
    return platform::registry_value_text(*v);
}

TEST(WineRegistry, ReadsTypedValuesFromTheHive) {
    platform::WineRegistry reg(fixture("system.reg"));
    // Key path and value names match whatever their letter case.
    auto key = reg.open_local_machine(commands::kGameRegistryKey);
    ASSERT_TRUE(key.ok()) << key.error();
    const auto& k = **key;
    EXPECT_EQ(text_of(k, "padmode000"), "1,1,0,0,0,0");
    EXPECT_EQ(k.value("padsin000")->type, RegistryValueType::ExpandString);
    EXPECT_EQ(text_of(k, "padsin000"), "8,9,13,12,10,0,1,3,2,15,-1,-1,14,-33,-33,32,32,-36,-36,35,35,6,7,5,4,11,-1");
    EXPECT_EQ(k.value("padguid000")->type, RegistryValueType::MultiString);
    EXPECT_EQ(text_of(k, "padguid000"), "{ABC}");
    auto pov = k.value("padpov000");
    ASSERT_TRUE(pov);
    EXPECT_EQ(pov->type, RegistryValueType::Binary);
    EXPECT_EQ(pov->data, std::string("\x01\x02\x03\x04\x05", 5));
    EXPECT_EQ(k.value("0001")->type, RegistryValueType::Dword);
    // A DWORD's bytes are kept in little-endian order: 00 04 00 00 is 4 * 256 = 1024. The explicit
    // length is needed because the first byte is zero and would otherwise end the string at once.
    EXPECT_EQ(k.value("0001")->data, std::string("\x00\x04\x00\x00", 4));
    EXPECT_EQ(text_of(k, "escaped"), "quote \" back \\ tab\t caf\xC3\xA9");
    EXPECT_FALSE(k.value("missing"));
}

TEST(WineRegistry, MissingKeyOrHiveIsNotFound) {
    platform::WineRegistry reg(fixture("system.reg"));
    auto missing = reg.open_local_machine("Software\\Nothing\\Here");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    // A prefix of a key is not the key.
    EXPECT_FALSE(reg.open_local_machine("Software\\Wow6432Node\\PlayOnlineUS").ok());

    // Neither a missing path nor a missing hive file fails on construction; the error appears when
    // a key is opened.
    platform::WineRegistry no_prefix(std::nullopt);
    EXPECT_FALSE(no_prefix.open_local_machine(commands::kGameRegistryKey).ok());
    testing_support::TempFolder dir;
    platform::WineRegistry absent(dir.path() / "system.reg");
    EXPECT_FALSE(absent.open_local_machine(commands::kGameRegistryKey).ok());
}

TEST(WineRegistry, HiveLocation) {
    using R = platform::WineRegistry;
    // A prefix wins over the home folder, an empty one counts as unset, and with neither there is
    // no path to give.
    EXPECT_EQ(R::default_hive(std::string("/p"), std::string("/home/u")), fs::path("/p/system.reg"));
    EXPECT_EQ(R::default_hive(std::string(""), std::string("/home/u")), fs::path("/home/u/.wine/system.reg"));
    EXPECT_EQ(R::default_hive(std::nullopt, std::nullopt), std::nullopt);
}

constexpr const char* kBoot = "Game/config/boot/corvantis.ini";

class GamepadSync : public ::testing::Test {
protected:
    // Setting a value also creates the key in the fake, so only a test that wants an empty key has
    // to add it itself.
    void put(const char* name, RegistryValue v) { registry.set_value(commands::kGameRegistryKey, name, std::move(v)); }
    Status sync() { return commands::sync_gamepad_from_registry(dir.path().string(), &registry); }

    testing_support::TempFolder dir;
    platform::FakeRegistry registry;
};

TEST_F(GamepadSync, CopiesTextValuesIntoTheRegistrySection) {
    // The commented padsin000 line must not be taken for the key, so a new line is placed before
    // [corvantis]. %X% is copied without being expanded.
    dir.write(kBoot, "[ffxi.registry]\npadmode000=0,0\n# padsin000 = old\n[corvantis]\nlanguage = English\n");
    put("padmode000", RegistryValue::from_text(RegistryValueType::String, "1,1,0,0,0,1"));
    put("padsin000", RegistryValue::from_text(RegistryValueType::ExpandString, "%X%,1"));
    put("padguid000", RegistryValue::from_text(RegistryValueType::MultiString, "{GUID}"));
    put("padpov000", RegistryValue::from_dword(7));  // not text: skipped
    ASSERT_TRUE(sync().ok());
    EXPECT_EQ(dir.read(kBoot),
              "[ffxi.registry]\npadmode000 = 1,1,0,0,0,1\n# padsin000 = old\npadsin000 = %X%,1\npadguid000 = {GUID}\n"
              "[corvantis]\nlanguage = English\n");
}

// Text with a line break is skipped while the sync still succeeds; written out, "a\n[evil]\nb"
// would add a section header to the file.
TEST_F(GamepadSync, MultiStringOfSeveralStringsIsNeverSeveralLines) {
    const std::string boot = "[ffxi.registry]\npadguid000 = old\n";
    dir.write(kBoot, boot);
    put("padguid000", RegistryValue::from_text(RegistryValueType::MultiString, "a\n[evil]\nb"));
    put("padsin000", RegistryValue::from_text(RegistryValueType::String, "x\r\n0001 = 1"));
    ASSERT_TRUE(sync().ok());
    EXPECT_EQ(dir.read(kBoot), boot);
}

TEST_F(GamepadSync, OnlyOneValuePresent) {
    dir.write(kBoot, "[ffxi.registry]\n0001 = 1024\n");
    put("padguid000", RegistryValue::from_text(RegistryValueType::String, "{G}"));
    ASSERT_TRUE(sync().ok());
    EXPECT_EQ(dir.read(kBoot), "[ffxi.registry]\n0001 = 1024\n\npadguid000 = {G}");
}

TEST_F(GamepadSync, NoValuesMeansNoWrite) {
    // The file's time is moved back; a write would move it forward again.
    dir.write(kBoot, "[ffxi.registry]\n");
    // The key must exist, though empty: without it the sync would fail with an error and not show
    // the case of nothing to copy.
    registry.add_key(commands::kGameRegistryKey);
    auto before = fs::last_write_time(dir.path() / kBoot);
    fs::last_write_time(dir.path() / kBoot, before - std::chrono::hours(1));
    ASSERT_TRUE(sync().ok());
    EXPECT_EQ(fs::last_write_time(dir.path() / kBoot), before - std::chrono::hours(1));
}

TEST_F(GamepadSync, WithoutRegistrySectionTheTextIsRewrittenUnchanged) {
    dir.write(kBoot, "[corvantis]\nx = 1\n");
    put("padmode000", RegistryValue::from_text(RegistryValueType::String, "1"));
    ASSERT_TRUE(sync().ok());
    EXPECT_EQ(dir.read(kBoot), "[corvantis]\nx = 1\n");
}

TEST_F(GamepadSync, Failures) {
    // The registry has no key in any of these steps, yet the first two errors are about the file.
    // So the file is read before the registry is asked, and the steps follow that order.
    auto st = sync();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "INI file not found");

    // The bytes FF and FE occur in no valid UTF-8 text, so the file exists but cannot be read as
    // text.
    dir.write(kBoot, "[ffxi.registry]\n\xff\xfe\n");
    st = sync();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().starts_with("Failed to read INI: ")) << st.error();

    dir.write(kBoot, "[ffxi.registry]\n");
    st = sync();  // the fake has no key yet
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Registry key not found: The system cannot find the file specified. (os error 2)");
    EXPECT_EQ(dir.read(kBoot), "[ffxi.registry]\n");
}

TEST_F(GamepadSync, ThroughTheHiveFile) {
    dir.write(kBoot, "[ffxi.registry]\n;padmode000 = 0\npadmode000=0,0,0,0,0,0\n");
    platform::WineRegistry hive(fixture("system.reg"));
    // The hive also holds padpov000, which is binary, and a text value named escaped; neither may
    // show up in the boot file.
    ASSERT_TRUE(commands::sync_gamepad_from_registry(dir.path().string(), &hive).ok());
    EXPECT_EQ(dir.read(kBoot),
              "[ffxi.registry]\n;padmode000 = 0\npadmode000 = 1,1,0,0,0,0\n\n"
              "padsin000 = 8,9,13,12,10,0,1,3,2,15,-1,-1,14,-33,-33,32,32,-36,-36,35,35,6,7,5,4,11,-1\n"
              "padguid000 = {ABC}");
}

}  // namespace
}  // namespace cvx
