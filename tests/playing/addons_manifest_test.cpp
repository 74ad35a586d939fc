// The signed addons manifest and the addon file sync, against the service
// stand-in.
#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>

#include "core/crypto.hpp"
#include "playing/playing_env.hpp"
#include "services/addons/file_sync.hpp"
#include "services/addons/addons_manifest.hpp"
#include "services/relative_path.hpp"
#include "support/http_test_server.hpp"
#include "support/peak_memory.hpp"

namespace cvx::playing_test {
namespace {

using devserver::AddonFile;
using devserver::AddonPackage;
using devserver::AddonRelease;
using devserver::Fault;

// The sync is given the folder that contains Game, because the manifest's paths start with
// "Game/".
json::Json install_arg(const PlayingEnv& env) { return {{"installPath", env.install_dir.string()}}; }

// Builds the reply expected from a sync. Each file of the release falls under exactly one of the
// three numbers, so they add up to the size of the release.
json::Json counts(unsigned downloaded, unsigned up_to_date, unsigned failed) {
    return {{"downloaded", downloaded}, {"up_to_date", up_to_date}, {"failed", failed}};
}

// Wraps the files in a single package with an empty prefix, so each test writes its paths out in
// full from "Game/".
AddonRelease one_package(std::vector<AddonFile> files) {
    AddonRelease r;
    r.packages = {{"pkg", "addon", "", std::move(files)}};
    return r;
}

TEST(AddonsManifest, SyncDownloadsWhatIsMissingOrChanged) {
    PlayingEnv env;
    // The sample release has six files. One is put in place unchanged and one with other bytes,
    // which leaves four missing: 4 + 1 downloads and 1 up to date.
    const auto release = devserver::sample_addon_release();
    // distance is current, fps holds other bytes, the rest is missing.
    write_file(env.game("addons/distance/distance.lua"), release.packages[0].files[0].content);
    // A file the user edited gets no special treatment: its digest differs, so the sync overwrites
    // it.
    write_file(env.game("addons/fps/fps.lua"), "-- edited by hand\n");

    LogCapture logs;
    auto reply = env.invoke("sync_addons", install_arg(env));
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value, counts(5, 1, 0));
    // The dumped text is compared as well, which also fixes the order of the fields.
    EXPECT_EQ(reply.value.dump(), R"({"downloaded":5,"up_to_date":1,"failed":0})");
    for (const auto& p : release.packages)
        for (const auto& f : p.files) EXPECT_EQ(read_file(env.install_dir / f.path), f.content) << f.path;
    EXPECT_TRUE(logs.contains("Addon file changed: Game/addons/fps/fps.lua (hash mismatch)"));
    EXPECT_TRUE(logs.contains("Addon file missing: Game/addons/timestamp/timestamp.lua"));
    EXPECT_TRUE(logs.contains("Downloaded addon file: Game/plugins/screenshot.dll"));

    // Every file now current; the download host also saw the launcher key.
    EXPECT_EQ(env.invoke("sync_addons", install_arg(env)).value, counts(0, 6, 0));
    // No temporary file is left beside a written one.
    for (const auto& entry : fs::recursive_directory_iterator(env.install_dir / "Game"))
        EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
}

// Each outcome gets an environment of its own, so a fault set for one cannot affect the next. A
// manifest that cannot be fetched gives one common error and only the log tells the causes apart,
// while a manifest that arrives but is refused gives its own error.
TEST(AddonsManifest, ManifestOutcomes) {
    {
        PlayingEnv env;
        LogCapture logs;
        // With no release set, the service answers 404, which the log reports as not published yet
        // rather than as a server failure.
        env.addons.set_release(std::nullopt);
        auto reply = env.invoke("sync_addons", install_arg(env));
        EXPECT_EQ(reply.error, "Addons manifest not available");
        EXPECT_TRUE(logs.contains("Addons manifest not published yet (404)"));
    }
    {
        PlayingEnv env;
        LogCapture logs;
        env.server.faults().on_path("/api/v1/manifest/addons", Fault::respond(500));
        EXPECT_EQ(env.invoke("sync_addons", install_arg(env)).error, "Addons manifest not available");
        EXPECT_TRUE(logs.contains("Addons manifest server returned 500 Internal Server Error"));
    }
    {
        PlayingEnv env;
        LogCapture logs;
        // The connection is dropped without an answer. Only the start of the log line is checked,
        // as the rest depends on the network error.
        env.server.faults().on_path("/api/v1/manifest/addons", Fault::drop());
        EXPECT_EQ(env.invoke("sync_addons", install_arg(env)).error, "Addons manifest not available");
        EXPECT_TRUE(logs.contains("Failed to fetch addons manifest (non-fatal): "));
    }
    struct Case {
        const char* label;
        Fault fault;
        std::string error_start;
    };
    // The signature of 86 letters and "==" is well-formed base64 on its own, so it is the line
    // break after it that must be refused. The last case is valid JSON that lacks the signature
    // field, so it fails before there is anything to verify.
    const std::vector<Case> cases = {
        {"signed by another key", Fault::bad_signature(), "Manifest signature verification failed"},
        {"changed after signing", Fault::tampered_manifest(), "Manifest signature verification failed"},
        {"signature with a line break", Fault::signature_text(std::string(86, 'A') + "==\n"), "Invalid signature base64: "},
        {"not an envelope", Fault::respond(200, R"({"manifestJson":"{}"})"),
         "Failed to parse addons manifest envelope: missing field `signature`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PlayingEnv env;
        env.server.faults().on_path("/api/v1/manifest/addons", c.fault);
        auto reply = env.invoke("sync_addons", install_arg(env));
        ASSERT_FALSE(reply.ok);
        EXPECT_TRUE(reply.error.starts_with(c.error_start)) << reply.error;
        // A refused manifest must leave the installation untouched, without even an empty addons
        // folder.
        EXPECT_FALSE(fs::exists(env.game("addons")));
    }
    {
        PlayingEnv env;
        // This text gets past the signature check and fails only when its fields are read, which
        // is why the error names the missing field.
        env.addons.set_manifest_text(R"({"version":"1","addons":[]})");
        auto reply = env.invoke("sync_addons", install_arg(env));
        EXPECT_TRUE(reply.error.starts_with("Failed to deserialize addons manifest: missing field `publishedAt`"))
            << reply.error;
    }
}

TEST(AddonsManifest, RecordForms) {
    // A record may be an object or an array with its fields in order, and the same holds for a
    // file entry: path, digest, size. Files and prefix may be left out and are then empty, and the
    // unknown field "extra" is ignored.
    auto m = services::addons::parse_addons_manifest(
        R"({"version":"1","publishedAt":"t","addons":[{"name":"bare","addonType":"addon"},)"
        R"(["arr","plugin","p",[["Game/plugins/arr.dll","00",3]]]],"extra":1})");
    ASSERT_TRUE(m) << m.error();
    ASSERT_EQ(m->addons.size(), 2u);
    EXPECT_TRUE(m->addons[0].files.empty());
    EXPECT_EQ(m->addons[0].prefix, "");
    EXPECT_EQ(m->addons[1].files[0].path, "Game/plugins/arr.dll");
    EXPECT_EQ(m->addons[1].files[0].size, 3u);
    // Leaving out an optional field is allowed, but null in place of the addon type is not.
    EXPECT_FALSE(services::addons::parse_addons_manifest(
        R"({"version":"1","publishedAt":"t","addons":[{"name":"x","addonType":null}]})"));
    // A repeated field is refused, even though both copies hold the same value, rather than
    // letting one of them win.
    EXPECT_FALSE(
        services::addons::parse_addons_manifest(R"({"version":"1","publishedAt":"t","addons":[],"addons":[]})"));
}

TEST(AddonsManifest, PathGuard) {
    const fs::path root = "/inst";
    struct Case {
        std::string path;
        std::optional<fs::path> local;
    };
    // A "." or ".." component is refused even where the result would stay inside, as in
    // "Game/addons/..", but "a..b" is an ordinary name. Backslashes and drive letters are refused
    // although Linux allows them in file names. The last path needs its length of 8 because it
    // contains a NUL, at which a C string would end and name "Game/a" instead.
    const std::vector<Case> cases = {
        {"Game/addons/foo/foo.lua", fs::path("/inst/Game/addons/foo/foo.lua")},
        {"Game/./addons/x", std::nullopt},
        {"Game/addons/a..b/c", fs::path("/inst/Game/addons/a..b/c")},
        {"", std::nullopt},
        {"../outside.txt", std::nullopt},
        {"Game/../../outside.txt", std::nullopt},
        {"Game/addons/..", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"//server/share/x", std::nullopt},
        {"C:/Windows/x.dll", std::nullopt},
        {"c:relative.dll", std::nullopt},
        {"Game\\addons\\foo.lua", std::nullopt},
        {"Game/addons/..\\..\\x", std::nullopt},
        {std::string("Game/a\0b", 8), std::nullopt},
    };
    // An accepted path comes back joined to the root, and a refused one as nullopt. The function
    // is given only text here: /inst need not exist.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(services::path_under(root, c.path), c.local);
    }
}

TEST(AddonsManifest, UnsafePathsAreCountedFailedAndNothingIsWrittenOutside) {
    PlayingEnv env;
    const std::string content = "escaped\n";
    const std::string hash = crypto::sha256_hex(content);
    const std::vector<std::string> bad = {"../escaped.txt", "Game/../../escaped.txt", "/tmp/escaped.txt",
                                          "Game\\..\\..\\escaped.txt", "C:/escaped.txt"};
    std::vector<AddonFile> files;
    for (const auto& p : bad) {
        files.push_back({p, content});
        // The bad paths are served too, so a failure is due to the path itself and not to a
        // download that could not be found.
        env.addons.serve_file(p, content);
    }
    // One good file follows the bad ones, to show that a refused path does not stop the rest of
    // the sync.
    files.push_back({"Game/addons/pkg/ok.lua", "ok\n"});
    env.addons.set_release(one_package(files));

    auto reply = env.invoke("sync_addons", install_arg(env));
    ASSERT_TRUE(reply.ok) << reply.error;
    // The command itself succeeds: the five bad paths are only counted as failed, and the good
    // file is downloaded.
    EXPECT_EQ(reply.value, counts(1, 0, static_cast<unsigned>(bad.size())));
    EXPECT_FALSE(fs::exists(env.tmp.path() / "escaped.txt"));
    EXPECT_FALSE(fs::exists(env.install_dir / "escaped.txt"));
    EXPECT_EQ(read_file(env.game("addons/pkg/ok.lua")), "ok\n");
    (void)hash;
}

TEST(AddonsManifest, FileLevelFailures) {
    PlayingEnv env;
    // a: current although its size disagrees; b: 403; c: served bytes that do
    // not match; d: a folder where the file should be; e: upper-case digest.
    write_file(env.game("addons/pkg/a.lua"), "a\n");
    write_file(env.game("addons/pkg/c.lua"), "old c\n");
    // A folder cannot be replaced by a file here: the write fails, and the folder must still be
    // there afterwards.
    fs::create_directories(env.game("addons/pkg/d.lua"));

    AddonRelease release = one_package({{"Game/addons/pkg/a.lua", "a\n"},
                                        {"Game/addons/pkg/b.lua", "b\n"},
                                        {"Game/addons/pkg/c.lua", "c\n"},
                                        {"Game/addons/pkg/d.lua", "d\n"},
                                        {"Game/addons/pkg/e.lua", "e\n"}});
    env.addons.set_release(release);
    // The wrong size and the upper-case digest are edited into the finished manifest text, since
    // the release entries above give only path and content.
    std::string text = devserver::addons_manifest_text(release);
    // a's size says 99; e's digest in upper case.
    auto replace = [&](const std::string& from, const std::string& to) { text.replace(text.find(from), from.size(), to); };
    // All five files are 2 bytes long, so this text occurs five times. Only the first match is
    // replaced, which belongs to a.lua because it is listed first.
    replace("\"size\":2}", "\"size\":99}");
    const std::string e_hash = crypto::sha256_hex("e\n");
    std::string upper = e_hash;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The bytes served for e.lua are right, but digests are compared as exact text, so the
    // upper-case form never matches and the file is not written.
    replace(e_hash, upper);
    env.addons.set_manifest_text(text);
    // These bytes do not match the digest in the manifest. The download must be thrown away before
    // it touches the disk, so the old c.lua stays as it was.
    env.addons.serve_file("Game/addons/pkg/c.lua", "not c\n");
    env.server.faults().on_path("/Game/addons/pkg/b.lua", Fault::respond(403));

    LogCapture logs;
    auto reply = env.invoke("sync_addons", install_arg(env));
    ASSERT_TRUE(reply.ok) << reply.error;
    // Only a.lua is up to date: its digest decides, and the stated size of 99 is not held against
    // it. The other four each fail for a reason of their own.
    EXPECT_EQ(reply.value, counts(0, 1, 4));
    EXPECT_TRUE(logs.contains("Download failed for Game/addons/pkg/b.lua (HTTP 403 Forbidden)"));
    EXPECT_TRUE(logs.contains("Failed to write Game/addons/pkg/d.lua: "));
    EXPECT_EQ(read_file(env.game("addons/pkg/c.lua")), "old c\n");
    EXPECT_FALSE(fs::exists(env.game("addons/pkg/e.lua")));
    EXPECT_TRUE(fs::is_directory(env.game("addons/pkg/d.lua")));
}

// A named pipe where an addon file belongs is no file of the release: the
// sync digests it at once as empty rather than waiting for a writer, fetches
// the file and puts it in the pipe's place.
TEST(AddonsManifest, ANamedPipeWhereAnAddonFileBelongsIsReplacedNeverWaitedOn) {
    PlayingEnv env;
    AddonRelease release = one_package({{"Game/addons/pkg/a.lua", "a\n"}});
    env.addons.set_release(release);
    fs::create_directories(env.game("addons/pkg"));
    // Nothing ever writes to this pipe, so a sync that opened it for plain blocking reading would
    // hang here instead of failing.
    ASSERT_EQ(::mkfifo(env.game("addons/pkg/a.lua").c_str(), 0644), 0);

    auto reply = env.invoke("sync_addons", install_arg(env));
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value, counts(1, 0, 0));
    EXPECT_TRUE(fs::is_regular_file(env.game("addons/pkg/a.lua")));
    EXPECT_EQ(read_file(env.game("addons/pkg/a.lua")), "a\n");
    // The second run finds an ordinary file with the right digest and has nothing left to do.
    EXPECT_EQ(env.invoke("sync_addons", install_arg(env)).value, counts(0, 1, 0));
}

// Every file below a folder, with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    // The map is sorted by relative path, so two snapshots compare equal whatever order the folder
    // was read in. Folders are entered too, so even a new empty folder makes a difference.
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        out[fs::relative(entry.path(), folder).string()] = entry.is_regular_file() ? read_file(entry.path()) : "<folder>";
    return out;
}

// Links where an addon's folder or file belongs, pointing outside the
// installation: the sync writes nothing through them and puts the real
// folder or file in their place, also where what the link reaches already
// holds the right bytes.
TEST(AddonsManifest, LinksToOutsideAreReplacedNeverWrittenThrough) {
    PlayingEnv env;
    const fs::path outside = env.tmp.path() / "outside";
    struct Case {
        std::string link;    // below Game/
        std::string target;  // below the outside folder
        std::string file;    // the addon file, below Game/
        std::string there;   // what the link reaches holds at the file's place
    };
    // The first link leads to a folder with outdated bytes, the second is the addon file itself,
    // and the third leads to a folder with the right bytes. The last two would pass as up to date
    // if the sync only looked at what the link reaches.
    const std::vector<Case> cases = {
        {"addons/pkg", "folder", "addons/pkg/a.lua", "old a\n"},
        {"addons/other/b.lua", "b-copy.lua", "addons/other/b.lua", "b\n"},
        {"plugins", "plugins", "plugins/c.dll", "c\n"},
    };
    std::vector<AddonFile> files;
    for (const auto& c : cases) {
        // The link is either the addon file itself or a folder above it, and that decides where
        // the outside bytes go.
        const bool folder_link = c.link != c.file;
        // For a folder link the rest of the path is added below the target: "addons/pkg/a.lua"
        // seen from "addons/pkg" is "a.lua", giving outside/folder/a.lua. For a file link the
        // target is the file.
        write_file(folder_link ? outside / c.target / fs::relative(c.file, c.link) : outside / c.target, c.there);
        fs::create_directories(env.game(c.link).parent_path());
        fs::create_symlink(outside / c.target, env.game(c.link));
        // Only the first case releases bytes that differ from those outside. The other two match
        // and must be downloaded all the same.
        files.push_back({"Game/" + c.file, c.file == "addons/pkg/a.lua" ? "new a\n" : c.there});
    }
    env.addons.set_release(one_package(files));
    // Taken once all targets are in place and before the sync runs, so a difference later can only
    // come from the sync.
    const auto before = snapshot(outside);

    auto reply = env.invoke("sync_addons", install_arg(env));
    ASSERT_TRUE(reply.ok) << reply.error;
    // All three count as downloads, none as up to date, although two links reach matching bytes.
    EXPECT_EQ(reply.value, counts(3, 0, 0));
    EXPECT_EQ(snapshot(outside), before);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].link);
        EXPECT_FALSE(fs::is_symlink(env.game(cases[i].link)));
        EXPECT_EQ(read_file(env.game(cases[i].file)), files[i].content);
    }
    // The links are now real files and folders, so the same bytes that did not count through a
    // link are accepted as current.
    EXPECT_EQ(env.invoke("sync_addons", install_arg(env)).value, counts(0, 3, 0));
}

// An addon file is held whole before its digest is checked: a download host
// that sends without end costs the sync at most the addon file cap, while a
// file larger than the cap of other answers still comes.
TEST(AddonsManifest, AnEndlessAddonFileIsGivenUpAtTheCap) {
    test::HttpTestServer host;
    const std::string big(20 * 1024 * 1024, 'b');
    host.on("/Game/plugins/big.dll", [&](const test::HttpExchange&) { return test::HttpReply::text(200, "OK", big); });
    // Makes a handler whose body never ends, because `produce` hands out another 64 KiB and
    // returns true each time. A stated length is announced when given, otherwise the client cannot
    // know the size beforehand.
    auto endless = [](std::optional<std::uint64_t> stated) {
        return [stated](const test::HttpExchange&) {
            test::HttpReply r;
            r.stated_length = stated;
            r.produce = [](std::string& piece) {
                piece.assign(64 * 1024, 'x');
                return true;
            };
            return r;
        };
    };
    // One answer announces 1 TiB and the other gives no length, so the cap must hold both for a
    // stated size and for bytes counted as they arrive.
    host.on("/Game/plugins/stated.dll", endless(1ull << 40));
    host.on("/Game/plugins/endless.dll", endless(std::nullopt));

    testing_support::TempFolder tmp;
    // The manifest is built by hand and passed straight to the sync, so no envelope or signature
    // is involved here.
    services::addons::AddonsManifest manifest;
    manifest.addons.push_back({"pkg", "plugin", "", {}});
    // All three entries carry the digest of the big file and a size of 0. The big file is still
    // accepted, so the stated size neither limits nor rejects a download.
    for (const char* name : {"big", "stated", "endless"})
        manifest.addons[0].files.push_back({fmt::format("Game/plugins/{}.dll", name), crypto::sha256_hex(big), 0});
    services::addons::ServiceSettings settings;
    settings.download_base = host.url("");
    settings.launcher_key = "key";

    LogCapture logs;
    services::addons::AddonSyncResult result;
    // The result is assigned inside the measured call, because the helper returns only the rise in
    // memory.
    const auto rise = testing_support::peak_memory_rise(
        [&] { result = services::addons::sync_addon_files(tmp.path(), manifest, settings); });
    EXPECT_EQ(result, (services::addons::AddonSyncResult{1, 0, 2}));
    EXPECT_EQ(read_file(tmp.path() / "Game/plugins/big.dll"), big);
    for (const char* name : {"stated", "endless"}) {
        EXPECT_TRUE(logs.contains(fmt::format(
            "Network error downloading Game/plugins/{}.dll: the answer is larger than the 128 MiB allowed", name)))
            << name;
        EXPECT_FALSE(fs::exists(tmp.path() / "Game/plugins" / fmt::format("{}.dll", name))) << name;
    }
    // With the cap of 128 MiB this allows 320 MiB. Twice the cap leaves room for a buffer that is
    // copied while it grows, and the rest for everything else in the process.
    EXPECT_LT(rise, 2 * services::addons::kMaxAddonFileBytes + 64 * 1024 * 1024) << rise;
}

TEST(AddonsManifest, WrongLauncherKeyFailsEveryDownload) {
    PlayingEnv env;
    auto settings = env.settings();
    settings.launcher_key = "wrong";
    // A second app uses the same server and installation and differs only in its key. The manifest
    // still arrives, so the command succeeds, and the key matters only for the downloads: all six
    // are refused with 403.
    app::HeadlessApp other(settings);
    LogCapture logs;
    auto reply = other.invoke("sync_addons", install_arg(env));
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value, counts(0, 0, 6));
    EXPECT_TRUE(logs.contains("(HTTP 403 Forbidden)"));
}

}  // namespace
}  // namespace cvx::playing_test
