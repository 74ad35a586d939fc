// Installing, updating, verifying and repairing the sample release end to end:
// the real command registry, real HTTP over loopback to the service stand-in,
// real signatures and real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/http.hpp"
#include "core/log.hpp"
#include "install/install_env.hpp"
#include "services/install/install_lock.hpp"
#include "services/launcher_config.hpp"
#include "services/install/patch_state.hpp"
#include "support/waiting.hpp"

namespace cvx::install_test {
namespace {

namespace sample = devserver::sample;
using devserver::Fault;

// Same size, one byte changed in the middle chunk of the multi-chunk file:
// only its hash tells.
void damage_middle_chunk(InstallEnv& env) {
    // Chunks are 4194304 bytes long, so byte 4194304 + 777 = 4195081 lies in chunk 1, which spans
    // 4194304 to 8388607. The XOR with a value other than zero is bound to change the byte, and a
    // second call would put it back.
    auto path = env.file(sample::kMultiChunk);
    auto content = read_file(path);
    content[4194304 + 777] ^= 0x5a;
    write_file(path, content);
}

// Gives the payloads in the order the events were sent, from every run of the current launcher and
// not the last one alone. A test that runs two commands must take the last element or remember the
// earlier count.
std::vector<json::Json> progress(InstallEnv& env) {
    std::vector<json::Json> out;
    for (auto& e : env.app->handle().events_named("download-progress")) out.push_back(e.payload);
    return out;
}

TEST(InstallE2E, FreshInstallIsByteIdenticalAndFetchesEachDigestOnce) {
    // Checks one run from four sides that must agree: the files on disk, the recorded chunk keys,
    // the requests the host saw and the events sent. Then it asks the launcher itself whether
    // anything is left to do.
    InstallEnv env;
    // One event per chunk, however slow the machine: no progress between chunks.
    auto settings = env.settings();
    settings.download_progress_interval = std::chrono::hours(1);
    // The settings changed above are a copy; they take effect only once the launcher is rebuilt
    // with them.
    env.rebuild(settings);
    auto reply = env.install();
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_TRUE(reply.value.is_null());
    EXPECT_EQ(env.differing_files(), std::vector<std::string>{});
    // A file of no bytes gives nothing to download, yet it must still stand on disk as a regular
    // file.
    EXPECT_TRUE(fs::is_regular_file(env.file(sample::kEmpty)));

    // Chunks that several files share (the twins, the all-zero heads) are each
    // fetched once and still written and recorded everywhere.
    auto release = env.server.release();
    // A key names a place, as "path:index", and a digest names content. One content used at two
    // places gives two keys and one digest, which is why the two sets are counted apart.
    std::set<std::string> keys, digests;
    for (const auto& [path, f] : release->files)
        for (std::size_t i = 0; i < f.chunks.size(); ++i) {
            keys.insert(path + ":" + std::to_string(i));
            digests.insert(f.chunks[i]);
        }
    // Guards the test itself: if no chunk were shared, the single fetches checked below would
    // prove nothing about sharing.
    EXPECT_LT(digests.size(), keys.size());
    EXPECT_EQ(env.completed_keys(), keys);
    auto requests = env.chunk_requests();
    // As many requested digests as there are distinct ones, each asked for once below: together
    // these rule out both a missed chunk and a second fetch.
    EXPECT_EQ(requests.size(), digests.size());
    for (const auto& [digest, count] : requests) EXPECT_EQ(count, 1) << digest;

    // The opening event, one per chunk, and the run's end.
    auto events = progress(env);
    // Events are counted by place, not by download, so a chunk shared by two files gives two
    // events. With 10 keys there would be 12 events. This must stop the test on failure, since
    // front() and back() need elements.
    ASSERT_EQ(events.size(), keys.size() + 2);
    EXPECT_EQ(events.front()["completed_chunks"], 0);
    EXPECT_EQ(events.front()["server_percent"].get<double>(), 100.0);
    EXPECT_EQ(events.back()["final"], true);
    EXPECT_EQ(events.back()["completed_chunks"], keys.size());
    std::set<std::uint64_t> seen;
    // Skips the opening and the final event, which the checks above cover. Writing i + 1 < size
    // keeps the bound free of unsigned subtraction.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i]["total_chunks"], keys.size());
        EXPECT_EQ(events[i]["total_bytes"], release->total_size());
        EXPECT_EQ(events[i]["peer_percent"].get<double>(), 0.0);
        seen.insert(events[i]["completed_chunks"].get<std::uint64_t>());
    }
    // Each chunk event must carry a count of its own. The set proves that without asking for an
    // order of arrival.
    EXPECT_EQ(seen.size(), keys.size());
    EXPECT_TRUE(env.app->handle().events_named("download-error").empty());

    // Installed and current: the status knows the folder, the update check and
    // a second install find nothing to do.
    auto status = env.app->invoke("get_install_status");
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.value["installed"], true);
    EXPECT_EQ(status.value["install_path"], env.install_dir.string());
    auto check = env.check_update();
    ASSERT_TRUE(check.ok) << check.error;
    // Compared as text, so the names, their order and the number format of the answer are pinned
    // along with the values.
    EXPECT_EQ(check.value.dump(), R"({"update_available":false,"files_to_update":0,"download_size":0})");
    // Empties the request log, so that the requests counted below belong to the second install
    // alone.
    env.server.log().clear();
    ASSERT_TRUE(env.install().ok);
    EXPECT_TRUE(env.chunk_requests().empty());
    auto last = progress(env).back();
    // With nothing to fetch, the last event still reports every chunk as complete, so a page shows
    // a full bar and not an empty one.
    EXPECT_EQ(last["completed_chunks"], keys.size());
    EXPECT_EQ(last["total_chunks"], keys.size());
}

TEST(InstallE2E, FailedChunksGiveTheAggregateTextAndARerunFetchesOnlyTheRest) {
    InstallEnv env;
    auto multi = env.digests(sample::kMultiChunk);
    // Two kinds of failure in one file: chunk 1 is refused by the host, chunk 2 arrives with a
    // changed byte and fails its digest. Both faults last, so every attempt meets them, while
    // chunk 0 goes through.
    env.server.faults().on_chunk(multi[1], Fault::respond(404), devserver::FaultScript::kAlways);
    env.server.faults().on_chunk(multi[2], Fault::flip_byte(10), devserver::FaultScript::kAlways);
    auto reply = env.install();
    ASSERT_FALSE(reply.ok);
    // The count covers both failed chunks, but the text after it describes one failure only, that
    // of chunk 1.
    const std::string head = "2 chunk(s) failed to download. Restart to resume.\n";
    ASSERT_EQ(reply.error.substr(0, head.size()), head);
    // The number called retries in this text is the number of requests made: 3 here, the same
    // count the host's log shows below.
    EXPECT_EQ(reply.error.substr(head.size()),
              "Failed to download chunk " + multi[1] + " for " + sample::kMultiChunk +
                  " after 3 retries: HTTP 404 Not Found for chunk " + multi[1]);
    auto errors = env.app->handle().events_named("download-error");
    // The reply details one failure, while each failed chunk sends an event of its own.
    ASSERT_EQ(errors.size(), 2u);
    for (auto& e : errors) EXPECT_EQ(e.payload["file"], sample::kMultiChunk);
    // A body with a wrong digest is asked for again as often as a refused request: three times
    // each.
    EXPECT_EQ(env.chunk_requests()[multi[1]], 3);
    EXPECT_EQ(env.chunk_requests()[multi[2]], 3);
    // A chunk that failed must not be recorded, or the rerun below would take it for complete and
    // skip it.
    EXPECT_FALSE(env.completed_keys().count(std::string(sample::kMultiChunk) + ":1"));

    // The faults were set to last, so without this the rerun would fail in the same way.
    env.server.faults().clear();
    env.server.log().clear();
    auto again = env.install();
    ASSERT_TRUE(again.ok) << again.error;
    auto requests = env.chunk_requests();
    // The whole map is compared: one more entry would mean that the rerun fetched something the
    // first run had already written.
    EXPECT_EQ(requests, (std::map<std::string, int>{{multi[1], 1}, {multi[2], 1}}));
    EXPECT_EQ(env.differing_files(), std::vector<std::string>{});
}

TEST(InstallE2E, TransientFailuresAreRetried) {
    InstallEnv env;
    auto one = env.digests(sample::kChunkPlusOne);
    // The fault is spent after one answer: the first body stops after 1000 bytes and the second
    // request gets the whole chunk, hence the two requests counted below.
    env.server.faults().on_chunk(one[0], Fault::cut(1000), 1);
    auto reply = env.install();
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(env.chunk_requests()[one[0]], 2);
    EXPECT_EQ(env.differing_files(), std::vector<std::string>{});
}

// The waits between the attempts at a chunk come from the build's settings,
// with one attempt more than waits. The production waits are waited out here
// and nowhere else.
TEST(InstallE2E, AChunkIsRetriedAfterTheWaitsOfTheBuild) {
    using std::chrono::milliseconds;
    // An empty list of waits stands for the production ones, so a case cannot ask for no waits at
    // all. The least gaps serve twice: as lower bounds on time, and through their count plus one
    // as the expected number of attempts.
    struct Case {
        const char* name;
        std::vector<milliseconds> waits;  // none: the production build's
        std::vector<milliseconds> least_gaps;
    };
    // Two waits make three attempts, which costs this case at least 2000 + 4000 milliseconds. One
    // wait of zero makes two attempts.
    const Case cases[] = {
        {"production", {}, {milliseconds(2000), milliseconds(4000)}},
        {"one short wait", {milliseconds(0)}, {milliseconds(0)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallEnv env;
        auto settings = env.settings();
        // A settings object made with its defaults supplies the production waits, so they are not
        // the ones the test environment has set.
        settings.download_retry_waits = c.waits.empty() ? app::BuildSettings{}.download_retry_waits : c.waits;
        env.rebuild(settings);
        const auto digest = env.digests(sample::kOneByte)[0];
        env.server.faults().on_chunk(digest, Fault::respond(404), devserver::FaultScript::kAlways);
        auto reply = env.install();
        ASSERT_FALSE(reply.ok);
        // The text follows the number of attempts: "after 3 retries" in the production case,
        // "after 2 retries" with one wait.
        EXPECT_EQ(reply.error, fmt::format("1 chunk(s) failed to download. Restart to resume.\nFailed to download chunk "
                                           "{0} for {1} after {2} retries: HTTP 404 Not Found for chunk {0}",
                                           digest, sample::kOneByte, c.least_gaps.size() + 1));
        // The times at which the host received each request for this chunk, in the order of the
        // log.
        std::vector<std::chrono::steady_clock::time_point> asked;
        for (const auto& e : env.server.log().entries())
            if (e.path == "/chunks/" + digest) asked.push_back(e.received);
        // Must stop the test when it fails: the loop below reads asked[i + 1] for each expected
        // gap.
        ASSERT_EQ(asked.size(), c.least_gaps.size() + 1);
        // Only lower bounds are checked. A slow machine stretches the gaps and must not fail the
        // test.
        for (std::size_t i = 0; i < c.least_gaps.size(); ++i)
            EXPECT_GE(asked[i + 1] - asked[i], c.least_gaps[i]) << "before attempt " << i + 2;
    }
}

TEST(InstallE2E, OverlongBodyIsRefused) {
    InstallEnv env;
    auto exact = env.digests(sample::kExactChunk);
    // The host sends five bytes more than the chunk has, every time. The error must speak of the
    // length, which shows that the body was refused for its size and not merely for a digest that
    // does not match.
    env.server.faults().on_chunk(exact[0], Fault::extra_bytes(5), devserver::FaultScript::kAlways);
    auto reply = env.install();
    ASSERT_FALSE(reply.ok);
    EXPECT_NE(reply.error.find("is longer than 4194304 bytes"), std::string::npos) << reply.error;
}

TEST(InstallE2E, VerifyRepairsDeletedTruncatedAndCorruptedFilesAndNothingElse) {
    InstallEnv env;
    ASSERT_TRUE(env.install().ok);
    // Kept to show at the end that a repair leaves the record of completed chunks as the install
    // made it.
    auto keys_before = env.completed_keys();

    // Three kinds of damage, each found in its own way: a missing file, a file of the wrong
    // length, and a file of the right length whose bytes differ. The truncation takes off just the
    // last byte, so chunk 0 of that file stays intact.
    fs::remove(env.file(sample::kOneByte));
    fs::resize_file(env.file(sample::kChunkPlusOne), 4194304);
    damage_middle_chunk(env);
    env.server.log().clear();
    auto reply = env.verify();
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(env.differing_files(), std::vector<std::string>{});
    // Its answer counts the files repaired, whatever events reached a page.
    EXPECT_EQ(reply.value, json::Json({{"repaired_files", 3}}));

    // A file of the wrong length is fetched whole, so both its chunks are expected although the
    // first was intact. The file with its full length costs only the one chunk whose digest
    // differs.
    std::map<std::string, int> expected;
    expected[env.digests(sample::kOneByte)[0]] = 1;
    for (auto& d : env.digests(sample::kChunkPlusOne)) expected[d] = 1;
    expected[env.digests(sample::kMultiChunk)[1]] = 1;
    EXPECT_EQ(env.chunk_requests(), expected);
    // The repaired chunks are recorded again, with no key lost and none added.
    EXPECT_EQ(env.completed_keys(), keys_before);

    // A sound installation: verify fetches nothing and reports completion.
    env.server.log().clear();
    // Run again at once, to show that the first repair left nothing behind that a verify would
    // count or fetch.
    reply = env.verify();
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value, json::Json({{"repaired_files", 0}}));
    EXPECT_TRUE(env.chunk_requests().empty());
}

// A verify tells how far its hashing has got before it repairs anything: its
// checking events count the chunks and bytes hashed up to the whole, then the
// repair's own events follow from 0.
TEST(InstallE2E, VerifyReportsItsHashingBeforeTheRepair) {
    InstallEnv env;
    ASSERT_TRUE(env.install().ok);
    damage_middle_chunk(env);
    // The install has already sent events through this launcher. Their number marks where those of
    // the verify begin.
    const std::size_t before = progress(env).size();
    ASSERT_TRUE(env.verify().ok);
    auto all = progress(env);
    std::vector<json::Json> events(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());

    std::vector<json::Json> checking, repair;
    for (const auto& e : events) {
        // An event of the repair has no phase at all; the default turns the missing key into an
        // empty string, so it goes to the second list.
        if (e.value("phase", "") == "checking") {
            // The order is checked while sorting: once a repair event has been seen, a checking
            // event is an error.
            EXPECT_TRUE(repair.empty()) << "a checking event after the repair began: " << e.dump();
            checking.push_back(e);
        } else {
            EXPECT_FALSE(e.contains("phase")) << e.dump();
            repair.push_back(e);
        }
    }
    // An opening and a closing event are the least a run sends, and front() and back() below rely
    // on them.
    ASSERT_GE(checking.size(), 2u);
    const auto total = checking.front()["total_chunks"].get<std::uint64_t>();
    const auto total_bytes = checking.front()["total_bytes"].get<std::uint64_t>();
    EXPECT_GT(total, 1u);
    EXPECT_EQ(checking.front()["completed_chunks"], 0);
    std::uint64_t last = 0;
    for (const auto& e : checking) {
        EXPECT_EQ(e["total_chunks"], total);
        // Counts may repeat but never fall, so a progress bar fed by them cannot run backwards.
        EXPECT_GE(e["completed_chunks"].get<std::uint64_t>(), last);
        last = e["completed_chunks"].get<std::uint64_t>();
    }
    EXPECT_EQ(checking.back()["completed_chunks"], total);
    // While checking, this field carries the bytes hashed, though nothing was downloaded; at the
    // end it equals the whole.
    EXPECT_EQ(checking.back()["bytes_downloaded"], total_bytes);
    EXPECT_FALSE(checking.back()["current_file"].get<std::string>().empty());

    // One damaged chunk: the repair starts from 0 and fetches it.
    ASSERT_GE(repair.size(), 2u);
    EXPECT_EQ(repair.front()["completed_chunks"], 0);
    EXPECT_EQ(repair.back()["completed_chunks"], 1);
    // The total of the repair is the one damaged chunk, not the number of chunks in the release,
    // so its progress runs from 0 of 1 to 1 of 1.
    EXPECT_EQ(repair.back()["total_chunks"], 1);
    EXPECT_EQ(repair.back()["current_file"], sample::kMultiChunk);

    // The check and the repair are two runs, each of one id, each ended by
    // its last event alone.
    for (const auto* run : {&checking, &repair}) {
        for (std::size_t i = 0; i < run->size(); ++i) {
            EXPECT_EQ((*run)[i]["run_id"], run->front()["run_id"]) << (*run)[i].dump();
            // The final flag must be set on the last event and on no earlier one: a page that saw
            // it sooner would take the run for ended.
            EXPECT_EQ((*run)[i]["final"].get<bool>(), i + 1 == run->size()) << (*run)[i].dump();
        }
    }
    // Different ids let a page tell the end of the check from the end of the repair.
    EXPECT_NE(checking.front()["run_id"], repair.front()["run_id"]);
}

// A repair whose downloads failed leaves the damage known: the next update
// check offers the file, and only a successful download ends the matter.
TEST(InstallE2E, AFailedRepairLeavesTheDamagedFileToTheNextUpdate) {
    InstallEnv env;
    ASSERT_TRUE(env.install().ok);
    damage_middle_chunk(env);
    auto multi = env.digests(sample::kMultiChunk);
    // The chunk stays unavailable through all attempts, so the verify finds the damage but cannot
    // mend it.
    env.server.faults().on_chunk(multi[1], Fault::respond(503), devserver::FaultScript::kAlways);
    auto repaired = env.verify();
    ASSERT_FALSE(repaired.ok);
    // The install had recorded this key. The failed verify must have taken it out again, or the
    // record would go on calling the damaged chunk complete.
    EXPECT_FALSE(env.completed_keys().count(std::string(sample::kMultiChunk) + ":1"));
    EXPECT_EQ(env.differing_files(), std::vector<std::string>{sample::kMultiChunk});

    env.server.faults().clear();
    auto check = env.app->invoke("check_for_game_update", json::Json::object());
    ASSERT_TRUE(check.ok) << check.error;
    EXPECT_EQ(check.value["update_available"], true);
    // The file still has its full length, so the check cannot have found it by size.
    EXPECT_EQ(check.value["files_to_update"], 1);
    ASSERT_TRUE(env.install().ok);
    EXPECT_EQ(env.differing_files(), std::vector<std::string>{});
    // Asked once more after the download has succeeded, to show that the damage is no longer
    // remembered.
    check = env.app->invoke("check_for_game_update", json::Json::object());
    EXPECT_EQ(check.value["update_available"], false) << check.value.dump();
}

TEST(InstallE2E, VersionTwoIsFoundByTheUpdateCheckAndInstalledKeepingUserFiles) {
    InstallEnv env;
    ASSERT_TRUE(env.install().ok);
    // The player's own edits of the two user-owned files.
    write_file(env.file(sample::kBootIni), "[player]\nmine = 1\n");
    // Both files now differ from either release. From here on they must be neither counted as
    // outdated nor overwritten.
    write_file(env.file(sample::kStartupScript), "/echo mine\n");

    env.use_version(2);
    auto v2 = env.server.release();
    auto check = env.check_update();
    ASSERT_TRUE(check.ok) << check.error;
    // The changed file keeps its size: only the digests tell it apart.
    std::uint64_t expected_size = v2->files.at(sample::kMultiChunk).size + v2->files.at(sample::kGrowing).size +
                                  v2->files.at(sample::kAddedInV2).size;
    // Three files are expected: one changed, one grown and one added. The two edited ones do not
    // appear in the count.
    EXPECT_EQ(check.value["update_available"], true);
    EXPECT_EQ(check.value["files_to_update"], 3);
    // The size is the sum of whole files, even where a single chunk changed. It is therefore an
    // upper figure: the install below keeps chunk 0 of the multi-chunk file and does not fetch it.
    EXPECT_EQ(check.value["download_size"], expected_size);

    env.server.log().clear();
    auto reply = env.install();
    ASSERT_TRUE(reply.ok) << reply.error;
    // The two files left out of the comparison keep the player's text, as the next lines check.
    EXPECT_EQ(env.differing_files({sample::kBootIni, sample::kStartupScript}), std::vector<std::string>{});
    EXPECT_EQ(read_file(env.file(sample::kBootIni)), "[player]\nmine = 1\n");
    EXPECT_EQ(read_file(env.file(sample::kStartupScript)), "/echo mine\n");
    // Chunk 1 has a new digest in the second release and must be fetched; chunk 0 kept its digest
    // and must not be.
    EXPECT_TRUE(env.chunk_requests().count(v2->files.at(sample::kMultiChunk).chunks[1]));
    EXPECT_FALSE(env.chunk_requests().count(v2->files.at(sample::kMultiChunk).chunks[0]));

    auto after = env.check_update();
    ASSERT_TRUE(after.ok);
    EXPECT_EQ(after.value["update_available"], false);
}

TEST(InstallE2E, UserOwnedFilesPresentBeforeInstallAreKept) {
    InstallEnv env;
    // Written before there is any installation or record, so only the presence of the file can
    // tell the install to leave it.
    write_file(env.file(sample::kBootIni), "own ini");
    auto reply = env.install();
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(read_file(env.file(sample::kBootIni)), "own ini");
    EXPECT_EQ(env.differing_files({sample::kBootIni}), std::vector<std::string>{});
}

TEST(InstallE2E, ATamperedManifestFetchesNoChunk) {
    // The error is the beginning of the expected text: for the unreadable signature, a detail of
    // the decoding follows the colon.
    struct Case {
        Fault fault;
        std::string error;
    };
    for (const auto& c : {Case{Fault::bad_signature(), "Manifest signature verification failed"},
                          Case{Fault::tampered_manifest(), "Manifest signature verification failed"},
                          Case{Fault::signature_text("abc\n"), "Invalid signature base64: "},
                          Case{Fault::respond(500), "Manifest server returned 500 Internal Server Error"}}) {
        InstallEnv env;
        // The fault covers every request for the manifest, so the update check further down meets
        // it as well as the install.
        env.server.faults().on_path("/api/v1/manifest/latest", c.fault, devserver::FaultScript::kAlways);
        auto reply = env.install();
        ASSERT_FALSE(reply.ok);
        EXPECT_EQ(reply.error.substr(0, c.error.size()), c.error);
        EXPECT_TRUE(env.chunk_requests().empty());
        // The folder is remembered before the manifest is fetched. That is why the update check
        // below gets as far as the manifest error and does not answer that no installation was
        // found.
        EXPECT_TRUE(fs::exists(env.install_dir / ".launcher" / "config.json"));
        // Not even the opening event is sent, since a run has no totals before its manifest is
        // accepted.
        EXPECT_TRUE(env.app->handle().events_named("download-progress").empty());
        auto check = env.check_update();
        ASSERT_FALSE(check.ok);
        EXPECT_EQ(check.error.substr(0, c.error.size()), c.error);
    }
}

// The envelope is read before any signature is checked, whatever keys it
// carries besides its two: many of them are stepped over, and a repeated one
// among them is still refused.
TEST(InstallE2E, AnEnvelopeWithManyOtherKeysInstallsAndARepeatedOneIsRefused) {
    // Each entry ends in a comma, so the text can stand directly before the real keys of the
    // envelope.
    std::string others;
    for (int i = 0; i < 100000; ++i) others += fmt::format(R"("k{}":"v",)", i);
    struct Case {
        std::string repeated;
        std::string error;  // empty: the install succeeds
    };
    // The repeated key is the last of the hundred thousand, so a reader that remembers only the
    // first few keys would miss it.
    for (const auto& c : {Case{"", ""}, Case{R"("k99999":"w",)", "Failed to parse manifest response: duplicate field"}}) {
        InstallEnv env;
        auto client = http::Client::create();
        ASSERT_TRUE(client) << client.error();
        http::Request request;
        request.url = env.settings().api_base + "/manifest/latest";
        // Fetches a genuine signed envelope from the host, whose own two keys are then left
        // untouched. In the first case the signature must still verify after the others are put in
        // front.
        auto signed_envelope = (*client)->send(request);
        ASSERT_TRUE(signed_envelope && signed_envelope->status == 200);
        // The body is spliced by dropping its first character and writing a new brace before the
        // added keys, which works only if that character is the opening brace.
        ASSERT_EQ(signed_envelope->body.front(), '{');
        env.server.faults().on_path("/api/v1/manifest/latest",
                                    Fault::respond(200, "{" + others + c.repeated + signed_envelope->body.substr(1)),
                                    devserver::FaultScript::kAlways);
        auto reply = env.install();
        if (c.error.empty()) {
            ASSERT_TRUE(reply.ok) << reply.error;
            EXPECT_EQ(env.differing_files(), std::vector<std::string>{});
        } else {
            ASSERT_FALSE(reply.ok);
            EXPECT_EQ(reply.error.substr(0, c.error.size()), c.error);
            // The refusal comes before anything is downloaded, although the signed part itself is
            // genuine.
            EXPECT_TRUE(env.chunk_requests().empty());
        }
    }
}

TEST(InstallE2E, AsManyChunkRequestsInFlightAsTheConcurrencyAndNoMore) {
    // What is configured need not be what is used: with no setting 4 requests run together, and a
    // setting of 20 is held to 8.
    struct Case {
        std::optional<int> configured;  // none: the installation's default
        int in_flight;
    };
    for (const auto& c : {Case{1, 1}, Case{3, 3}, Case{std::nullopt, 4}, Case{20, 8}}) {
        SCOPED_TRACE(c.configured ? std::to_string(*c.configured) : "default");
        InstallEnv env;
        if (c.configured) env.set_concurrency(*c.configured);
        // Made after the environment and so destroyed before it, while the server it was given
        // still exists.
        ChunkGate gate(env.server, c.in_flight);
        env.server.log().reset_max_in_flight();
        auto reply = env.install();
        ASSERT_TRUE(reply.ok) << reply.error;
        // The two checks bound the number from both sides: the gate was filled, so that many
        // requests did meet, and the highest count seen by the host is no greater.
        EXPECT_TRUE(gate.filled());
        // Only the download host is counted, so a request for the manifest cannot raise the
        // figure.
        EXPECT_EQ(env.server.log().max_in_flight(devserver::HostKind::Download), c.in_flight);
        EXPECT_EQ(env.differing_files(), std::vector<std::string>{});
    }
}

TEST(InstallE2E, ManifestSummaryAndDiskSpace) {
    InstallEnv env;
    auto summary = env.app->invoke("fetch_manifest");
    ASSERT_TRUE(summary.ok) << summary.error;
    auto release = env.server.release();
    // The summary is compared with the release the host serves, without an installation having
    // been made.
    EXPECT_EQ(summary.value["version"], "1.0.0");
    EXPECT_EQ(summary.value["total_size"], release->total_size());
    EXPECT_EQ(summary.value["file_count"], release->files.size());

    auto space = env.app->invoke("get_disk_space", {{"path", env.tmp.path().string()}});
    ASSERT_TRUE(space.ok) << space.error;
    // The free bytes come from the environment's disk and the required bytes from the release, so
    // one answer joins two sources. The doubled braces are how the format string writes single
    // ones.
    EXPECT_EQ(space.value.dump(),
              fmt::format(R"({{"available_bytes":123456789,"required_bytes":{}}})", release->total_size()));
    env.disk->set_failure("no such volume");
    auto failed = env.app->invoke("get_disk_space", {{"path", "/nowhere"}});
    // The reason given by the disk does not reach the caller; the reply carries the general text
    // alone.
    EXPECT_EQ(failed.error, "Failed to get disk space");
}

TEST(InstallE2E, InstallAndUpdateCheckRecords) {
    InstallEnv env;
    // Asks for more than the launcher allows, so the record of the start can show the number in
    // use, 8, and not the one configured.
    env.set_concurrency(20);
    auto release = env.server.release();
    // Counts each place a chunk is written to, shared ones included, because the log has a line
    // for each of them.
    std::size_t chunks = 0;
    for (const auto& [path, f] : release->files) chunks += f.chunks.size();
    const std::string dl = "app_lib::commands::download|";
    const std::string mf = "app_lib::commands::manifest|";
    {
        Records records;
        ASSERT_TRUE(env.install().ok);
        auto lines = records.with_prefix("[install]");
        ASSERT_EQ(lines.size(), 7 + chunks);
        EXPECT_EQ(lines[0], dl + "[install] start_install called with path: " + env.install_dir.string());
        EXPECT_EQ(lines[1], dl + "[install] Fetching manifest...");
        EXPECT_EQ(lines[2], dl + fmt::format("[install] Manifest fetched: {} files", release->files.size()));
        EXPECT_EQ(lines[3], dl + "[install] Patch state: 0 completed chunks");
        EXPECT_EQ(lines[4], dl + fmt::format("[install] compute_diff result: {} chunks to download", chunks));
        // Searching backwards from position 0 can match only at the start, so this is a test for a
        // prefix. The path that follows it depends on the order of the chunks and is not pinned.
        EXPECT_EQ(lines[5].rfind(dl + "[install]   chunk: ", 0), 0u) << lines[5];
        EXPECT_NE(lines[5].find(" (idx=0, hash="), std::string::npos) << lines[5];
        // After "hash=", which is 5 characters long, come 12 characters of the digest and the
        // closing bracket. A line with the whole digest would be longer and fail here.
        EXPECT_EQ(lines[5].size(), lines[5].find("hash=") + 5 + 12 + 1) << lines[5];
        EXPECT_EQ(lines[4 + chunks].rfind(dl + "[install]   chunk: ", 0), 0u);
        EXPECT_EQ(lines[5 + chunks], dl + fmt::format("[install] Starting download: {} chunks, concurrency=8", chunks));
        EXPECT_EQ(lines[6 + chunks], dl + "[install] Download complete");
    }
    {
        Records records;
        ASSERT_TRUE(env.install().ok);
        auto lines = records.with_prefix("[install]");
        // The same five opening lines, then a single one in place of the chunks, the start and the
        // end.
        ASSERT_EQ(lines.size(), 6u);
        EXPECT_EQ(lines[3], dl + fmt::format("[install] Patch state: {} completed chunks", chunks));
        EXPECT_EQ(lines[4], dl + "[install] compute_diff result: 0 chunks to download");
        EXPECT_EQ(lines[5], dl + "[install] No chunks to download \u2014 already up to date");
    }
    {
        Records records;
        // The first update check after the install still finds no recorded release, hence the
        // words "none -> 1.0.0" in its records. Finding the files current, it records the release,
        // which the next block relies on.
        ASSERT_TRUE(env.check_update().ok);
        EXPECT_EQ(records.with_prefix("[update]"),
                  (std::vector<std::string>{
                      mf + "[update] Install path: " + env.install_dir.string(),
                      mf + fmt::format("[update] Patch state: {} completed chunks", chunks),
                      mf + "[update] Fetching manifest from " + env.server.api_base() + "/manifest/latest",
                      mf + "[update] Manifest fetched, verifying signature...",
                      mf + "[update] Signature verified",
                      mf + fmt::format("[update] Manifest version: 1.0.0, {} files", release->files.size()),
                      mf + "[update] Manifest version changed (none -> 1.0.0)",
                      mf + "[update] No files need updating \u2014 game is current",
                  }));
    }
    // Reads the state from disk, so the recorded release is shown to outlast the check that found
    // it.
    EXPECT_EQ(services::install::load_patch_state(env.install_dir / ".launcher").manifest_version, "1.0.0");
    {
        // The recorded version is current now; a changed file is listed.
        fs::remove(env.file(sample::kOneByte));
        Records records;
        auto check = env.check_update();
        ASSERT_TRUE(check.ok);
        auto lines = records.with_prefix("[update]");
        // Eight lines as before, but made up differently: the line about a changed manifest is
        // gone and the list of outdated files has taken its room.
        ASSERT_EQ(lines.size(), 8u);
        EXPECT_EQ(lines[5], mf + fmt::format("[update] Manifest version: 1.0.0, {} files", release->files.size()));
        EXPECT_EQ(lines[6], mf + "[update] 1 files need updating (1 bytes)");
        // The sizes here are those of the file listed: the one-byte file counts 1 byte in 1 chunk.
        EXPECT_EQ(lines[7], mf + fmt::format("[update]   - {} (1 bytes, 1 chunks)", sample::kOneByte));
    }
}

TEST(InstallE2E, OneInstallOrVerifyRunPerInstallation) {
    InstallEnv env;
    ASSERT_TRUE(env.install().ok);
    // Gives the runs real work to do, so that a refusal cannot be confused with having nothing to
    // fetch.
    env.use_version(2);
    const auto state_file = env.install_dir / ".launcher" / "patch-state.json";
    const auto state_before = read_file(state_file);
    {
        // Another run, in this launcher or another, holds the installation.
        auto held = services::install::InstallLock::take(env.install_dir / ".launcher");
        ASSERT_TRUE(held) << held.error();
        env.server.log().clear();
        // Both commands run, in this order, before the loop looks at either reply; neither may
        // wait for the lock to come free.
        for (const auto& reply : {env.install(), env.verify()}) {
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.error, "Another install or verify is already running for this installation");
        }
        // The lock is tried before the manifest is asked for, so a refused run costs no request at
        // all.
        EXPECT_EQ(env.manifest_requests(), 0u);
        EXPECT_TRUE(env.chunk_requests().empty());
        // The update check still answers, but leaves the state to the run.
        auto check = env.check_update();
        ASSERT_TRUE(check.ok) << check.error;
        EXPECT_EQ(check.value["update_available"], true);
        // Compared byte for byte: a check that wrote the state now could undo what the running
        // install records.
        EXPECT_EQ(read_file(state_file), state_before);
    }
    // The lock has gone out of scope, and the same command now succeeds without any cleaning up.
    auto reply = env.install();
    ASSERT_TRUE(reply.ok) << reply.error;
    // The two files the player owns stay as the first release left them, so they may differ from
    // the second.
    EXPECT_EQ(env.differing_files({sample::kBootIni, sample::kStartupScript}), std::vector<std::string>{});
}

TEST(InstallE2E, TooLittleFreeSpaceFailsBeforeAnyDownload) {
    InstallEnv env;
    env.disk->set_available(1000);
    auto reply = env.install();
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.error.rfind("Not enough disk space: the download needs ", 0), 0u) << reply.error;
    EXPECT_NE(reply.error.find(" bytes, 1000 bytes are free"), std::string::npos) << reply.error;
    // The reading stops at the first character that is not a digit, so only the number after the
    // known beginning is taken.
    auto needed = std::stoull(reply.error.substr(std::string("Not enough disk space: the download needs ").size()));
    // A lower bound, since the run may ask for more room than the bare size of the files.
    EXPECT_GE(needed, env.server.release()->total_size());
    EXPECT_TRUE(env.chunk_requests().empty());

    // When the free space cannot be read, the run goes ahead.
    env.disk->set_failure("no such volume");
    // The failed run left nothing that hinders this one, which starts in the same environment. An
    // unreadable disk counts as unknown, not as full.
    reply = env.install();
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(env.differing_files(), std::vector<std::string>{});
}

TEST(InstallE2E, AManifestThatDoesNotAddUpIsRefusedBeforeAnyDownload) {
    const auto sample_release = devserver::make_sample_release({});
    // A genuine entry of the release, used where a case needs valid digests and only something
    // else in the entry is wrong.
    const auto one = sample_release.files.at(sample::kOneByte);
    struct Case {
        std::string path;
        devserver::ReleaseFile entry;
        std::string error;
    };
    // The first case claims 2^60 bytes with two digests; at 4194304 = 2^22 bytes a chunk, 2^38 =
    // 274877906944 digests would be needed. The second puts a path where a digest belongs, which
    // would otherwise end up in the request address. The third would let a game file replace the
    // launcher's own state.
    const Case cases[] = {
        {"Game/huge.dat", {1ull << 60, {one.chunks[0], one.chunks[0]}},
         "Failed to deserialize manifest: invalid chunks of `Game/huge.dat`: 2 digests for 1152921504606846976 bytes, "
         "expected 274877906944"},
        {"Game/odd.dat", {1, {"../../api/v1/account"}},
         "Failed to deserialize manifest: invalid digest of chunk 0 of `Game/odd.dat`: `../../api/v1/account`, "
         "expected 64 hexadecimal digits"},
        {".launcher/patch-state.json", one,
         "Failed to deserialize manifest: invalid path `.launcher/patch-state.json`: the launcher's own folder "
         ".launcher"},
    };
    for (const auto& c : cases) {
        InstallEnv env;
        // A fresh copy for each case, so that one bad entry does not carry over into the next.
        auto release = sample_release;
        release.files[c.path] = c.entry;
        // The changed release is served in the regular way, so the refusal comes from reading the
        // manifest and not from its signature.
        env.server.set_release(release);
        auto reply = env.install();
        ASSERT_FALSE(reply.ok) << c.path;
        EXPECT_EQ(reply.error, c.error);
        EXPECT_TRUE(env.chunk_requests().empty());
        // The failed install has already made the folder known, so all three commands reach the
        // manifest and must refuse it in the same words.
        EXPECT_EQ(env.check_update().error, c.error);
        EXPECT_EQ(env.verify().error, c.error);
        // Checked because a file set to its full length before its chunks arrive would here ask
        // for 2^60 bytes.
        EXPECT_FALSE(fs::exists(env.install_dir / "Game/huge.dat"));
    }
}

TEST(InstallE2E, ManifestPathsInAnySpellingAreInstalled) {
    InstallEnv env;
    auto release = devserver::make_sample_release({});
    // Renames an entry of the manifest only. Size and digests stay the same, so the content is
    // served as before.
    auto move_entry = [&](const std::string& from, const std::string& to) {
        release.files[to] = release.files.at(from);
        release.files.erase(from);
    };
    // Three spellings to be brought to one form: backslashes as separators, "." parts with a
    // doubled slash, and backslashes on a file the player owns, which must still be recognised as
    // such.
    move_entry(sample::kOneByte, "Game\\one_byte.dat");
    move_entry(sample::kExactChunk, "./Game//SquareEnix/FINAL FANTASY XI/./FFXiMain.dll");
    move_entry(sample::kBootIni, "Game\\config\\boot\\corvantis.ini");
    // This path leads out of the folder once its backslash is read as a separator. It is left out
    // with a record, while the rest of the release installs.
    release.files["..\\outside.dat"] = release.files.at(sample::kEmpty);
    env.server.set_release(release);
    write_file(env.file(sample::kBootIni), "the player's own ini");

    Records records;
    auto reply = env.install();
    ASSERT_TRUE(reply.ok) << reply.error;
    // Made anew because the served release no longer knows the usual names, under which the
    // content is looked up here.
    auto sample_content = devserver::make_sample_release({});
    EXPECT_EQ(read_file(env.file(sample::kOneByte)), sample_content.file_content(sample::kOneByte));
    EXPECT_EQ(read_file(env.file(sample::kExactChunk)), sample_content.file_content(sample::kExactChunk));
    EXPECT_EQ(read_file(env.file(sample::kBootIni)), "the player's own ini");
    // Looks at the exact place the entry pointed to, one level above the installation.
    EXPECT_FALSE(fs::exists(env.install_dir.parent_path() / "outside.dat"));
    // The chunk keys keep the manifest's spelling.
    EXPECT_TRUE(env.completed_keys().count("Game\\one_byte.dat:0"));
    EXPECT_FALSE(records.with_prefix("Leaving out manifest path outside the installation: ..\\outside.dat").empty());

    env.server.log().clear();
    ASSERT_TRUE(env.install().ok);
    // The recorded keys and the files on disk must be matched through the same spellings, or this
    // run would fetch the renamed files again.
    EXPECT_TRUE(env.chunk_requests().empty());
    auto check = env.check_update();
    ASSERT_TRUE(check.ok) << check.error;
    EXPECT_EQ(check.value["update_available"], false);
}

// A run that fails part-way: chunk 1 of three is written and recorded, chunks
// 0 and 2 are not. The file already has its full length, so the next run
// fetches the two missing chunks only.
TEST(InstallE2E, AfterAnInterruptedRunOnlyUnrecordedChunksAreFetched) {
    InstallEnv env;
    auto multi = env.digests(sample::kMultiChunk);
    // Stops the test if the sample changes shape, since chunk 2 is addressed below.
    ASSERT_EQ(multi.size(), 3u);
    env.server.faults().on_chunk(multi[0], Fault::respond(404), devserver::FaultScript::kAlways);
    env.server.faults().on_chunk(multi[2], Fault::respond(404), devserver::FaultScript::kAlways);
    ASSERT_FALSE(env.install().ok);
    EXPECT_TRUE(env.completed_keys().count(std::string(sample::kMultiChunk) + ":1"));
    // The file already has its full size with one chunk of three in it, so its length cannot tell
    // a finished file from an unfinished one; only the recorded keys can.
    EXPECT_EQ(fs::file_size(env.file(sample::kMultiChunk)), env.server.release()->files.at(sample::kMultiChunk).size);

    env.server.faults().clear();
    env.server.log().clear();
    auto reply = env.install();
    ASSERT_TRUE(reply.ok) << reply.error;
    // Chunk 1 must be missing from the map: its record from the failed run is trusted and its
    // bytes are kept.
    EXPECT_EQ(env.chunk_requests(), (std::map<std::string, int>{{multi[0], 1}, {multi[2], 1}}));
    EXPECT_EQ(env.differing_files(), std::vector<std::string>{});
}

TEST(InstallE2E, VerifyReplacesALinkToAFileOutsideInsteadOfWritingThroughIt) {
    InstallEnv env;
    ASSERT_TRUE(env.install().ok);
    // Each game file is replaced by a link to a file outside: a stranger's
    // file, or a copy damaged in its first chunk only, whose other chunks the
    // repair keeps.
    struct Case {
        // A symbolic link leads to the outside file by its path, a hard link is the same file
        // under a second name. The second kind looks like any regular file and shows only in its
        // link count.
        const char* game_file;
        bool hard;
        std::optional<std::string> stranger;  // none: a damaged copy
    };
    // Each kind of link is paired with both kinds of content, so replacing a file whole and
    // repairing a single chunk are each tried through both.
    const Case cases[] = {
        {sample::kOneByte, false, "not a game file"},
        {sample::kChunkPlusOne, false, std::nullopt},
        {sample::kEmpty, true, "not an empty file"},
        {sample::kMultiChunk, true, std::nullopt},
    };
    std::vector<std::pair<fs::path, std::string>> outside;
    for (const auto& c : cases) {
        // The game file is read here, before it is removed below, because the damaged copy is made
        // from it.
        std::string content = c.stranger.value_or(read_file(env.file(c.game_file)));
        // Byte 10 lies in chunk 0, so the later chunks still match their digests and only the
        // first needs fetching.
        if (!c.stranger) content[10] ^= 1;
        const fs::path target = env.tmp.path() / fmt::format("outside-{}", outside.size());
        write_file(target, content);
        fs::remove(env.file(c.game_file));
        if (c.hard) fs::create_hard_link(target, env.file(c.game_file));
        else fs::create_symlink(target, env.file(c.game_file));
        // Entries are added in the order of the cases, so the same index serves both lists below.
        outside.emplace_back(target, std::move(content));
    }

    auto reply = env.verify();
    ASSERT_TRUE(reply.ok) << reply.error;
    for (std::size_t i = 0; i < outside.size(); ++i) {
        SCOPED_TRACE(cases[i].game_file);
        // Compared whole, not printed: some are megabytes long.
        EXPECT_TRUE(read_file(outside[i].first) == outside[i].second) << "the file outside was written";
        EXPECT_FALSE(fs::is_symlink(env.file(cases[i].game_file)));
        // A count of 1 shows that the game file no longer shares its content with the file
        // outside.
        EXPECT_EQ(fs::hard_link_count(env.file(cases[i].game_file)), 1u);
    }
    EXPECT_EQ(env.differing_files(), std::vector<std::string>{});
}

TEST(InstallE2E, VerifyRepairsADamagedReadOnlyFile) {
    InstallEnv env;
    ASSERT_TRUE(env.install().ok);
    const auto path = env.file(sample::kExactChunk);
    auto content = read_file(path);
    content[1234] ^= 0x40;
    write_file(path, content);
    // The write protection is set last, because the damage above has to be written first.
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    auto reply = env.verify();
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(env.differing_files(), std::vector<std::string>{});
    // The owner may write the file again afterwards, so a later update does not meet the same
    // obstacle.
    EXPECT_NE(fs::status(path).permissions() & fs::perms::owner_write, fs::perms::none);
}

// Where a game file belongs stands something else: a named pipe, a socket,
// a device or an empty folder is removed and the file written in its place;
// a folder that holds anything is the player's, left as it is and named in
// the run's error. The update check reports the file meanwhile; nothing
// waits on a pipe, and no chunk is fetched twice (a write that fails is not
// mended by fetching the same bytes again).
TEST(InstallE2E, WhateverStandsWhereAGameFileBelongsIsReplacedOrNamed) {
    enum class Kind { Pipe, Socket, Device, EmptyFolder, FullFolder };
    struct Case {
        const char* name;
        Kind kind;
    };
    const Case cases[] = {
        {"a named pipe", Kind::Pipe},       {"a socket", Kind::Socket},
        {"a device", Kind::Device},         {"an empty folder", Kind::EmptyFolder},
        {"a folder that holds a file", Kind::FullFolder},
    };
    const std::string path = sample::kMultiChunk;
    for (const auto& c : cases) {
        // Both commands must cope, since they find the outdated file in different ways. Each pair
        // gets a new environment, so that what one repairs is not missing for the other.
        for (const char* command : {"start_install", "verify_files"}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, command));
            InstallEnv env;
            ASSERT_TRUE(env.install().ok);
            const fs::path place = env.file(path);
            fs::remove(place);
            switch (c.kind) {
            case Kind::Pipe:
                ASSERT_EQ(::mkfifo(place.c_str(), 0644), 0);
                break;
            case Kind::Socket: {
                // Made at a short path (a socket's name is short) and moved.
                const fs::path made = env.tmp / "s";
                int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                ASSERT_GE(fd, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                // The address holds a short, fixed number of characters; the bounded write ends
                // the name within it.
                std::snprintf(address.sun_path, sizeof address.sun_path, "%s", made.c_str());
                ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                ::close(fd);
                // Closing the descriptor leaves the socket's name on disk, and that name is what
                // gets moved to the game file's place.
                fs::rename(made, place);
                break;
            }
            case Kind::Device:
                // The numbers of /dev/null: whatever were written would go nowhere.
                if (::mknod(place.c_str(), S_IFCHR | 0644, ::makedev(1, 3)) != 0) {
                    std::cout << "no device can be made here (" << std::strerror(errno) << "): case left out\n";
                    // Goes on with the next command of the loop, not just out of the switch, so
                    // nothing below runs without a device in place.
                    continue;
                }
                break;
            case Kind::EmptyFolder:
                fs::create_directory(place);
                break;
            case Kind::FullFolder:
                write_file(place / "saved" / "mine.txt", "the player's");
                break;
            }
            auto check = env.check_update();
            // The check must answer, not hang: opening a named pipe for reading would wait for a
            // writer that never comes.
            ASSERT_TRUE(check.ok) << check.error;
            EXPECT_EQ(check.value["files_to_update"], 1);

            env.server.log().clear();
            auto reply = env.app->invoke(command, command == std::string("start_install")
                                                      ? json::Json{{"installPath", env.install_dir.string()}}
                                                      : json::Json::object());
            std::map<std::string, int> once;
            for (const auto& digest : env.digests(path)) once[digest] = 1;
            // Holds for the full folder too: its chunks are fetched once, the write fails, and the
            // failure does not lead to another download.
            EXPECT_EQ(env.chunk_requests(), once);
            if (c.kind == Kind::FullFolder) {
                ASSERT_FALSE(reply.ok);
                EXPECT_NE(reply.error.find(fmt::format("Failed to open {} for writing: a folder that is not empty is in "
                                                       "its place and is left as it is",
                                                       path)),
                          std::string::npos)
                    << reply.error;
                EXPECT_EQ(read_file(place / "saved" / "mine.txt"), "the player's");
                // Every file but the blocked one is as released, so one obstacle does not spoil
                // the rest.
                EXPECT_EQ(env.differing_files({path}), std::vector<std::string>{});
                continue;
            }
            ASSERT_TRUE(reply.ok) << reply.error;
            // Looks at the thing itself and does not follow a link, so a link to a regular file
            // would not pass.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(place)));
            EXPECT_EQ(env.differing_files(), std::vector<std::string>{});
        }
    }
}

// A file cut short in place once its chunks were recorded (a tool of the
// player's, a disk that lost its tail) is never called complete: the run
// measures every file it wrote at its end and fetches a short one again,
// or fails naming it when the host no longer serves it.
TEST(InstallE2E, AFileCutShortAfterItsChunksWereRecordedIsFetchedAgain) {
    for (bool served_again : {true, false}) {
        SCOPED_TRACE(served_again ? "served again" : "not served again");
        InstallEnv env;
        // With one worker the chunks are fetched one after another, so holding back a single
        // answer stops the whole run at a known point.
        env.set_concurrency(1);
        // The answer held below is never given up on as stalled.
        auto settings = env.settings();
        settings.download_stall_limit = std::chrono::minutes(10);
        env.rebuild(settings);
        auto release = env.server.release();
        const std::string cut = sample::kChunkPlusOne;
        const auto cut_digests = env.digests(cut);
        // The one worker fetches the files in path order, many after this one.
        // Once its chunks are served, the next chunk's answer waits until the
        // test has seen them recorded and has cut the file.
        struct Gate {
            // Shared by the host's handlers and the test's own thread; the mutex guards both the
            // count and the flag. The handlers hold it through a shared pointer, so it lives as
            // long as any of them.
            std::mutex mu;
            std::condition_variable cv;
            std::size_t served = 0;
            bool open = false;
        };
        auto gate = std::make_shared<Gate>();
        // A set, because the gate counts distinct digests: a chunk repeated within the file must
        // not raise the number to wait for.
        const std::set<std::string> of_cut(cut_digests.begin(), cut_digests.end());
        for (const auto& [p, f] : release->files)
            for (const auto& digest : f.chunks)
                env.server.download().add("GET", "/chunks/" + digest, [gate, release, digest, of_cut](const devserver::Request&) {
                    std::unique_lock lock(gate->mu);
                    if (of_cut.count(digest)) {
                        // Counts every answer for the file that is to be cut, with no waiting, so
                        // these chunks pass even when they are asked for again after the cut.
                        ++gate->served;
                    } else if (gate->served >= of_cut.size()) {
                        // A minute only keeps a broken test from hanging.
                        gate->cv.wait_for(lock, std::chrono::seconds(60), [&] { return gate->open; });
                    }
                    // Releases the gate before the answer is built, so other handlers and the test
                    // are not held up by it.
                    lock.unlock();
                    return devserver::Response::bytes(release->chunk(digest));
                });
        // The install has to run beside the test, which cuts the file meanwhile. If a check below
        // ends the test early, the future still waits for the install, and the limited wait in the
        // handler lets it finish.
        std::future<app::Reply> reply = std::async(std::launch::async, [&] { return env.install(); });
        // Asks the recorded state, not the request log: a chunk that was served may not have been
        // written and recorded yet.
        auto recorded = [&] {
            auto keys = env.completed_keys();
            for (std::size_t i = 0; i < cut_digests.size(); ++i)
                if (!keys.count(fmt::format("{}:{}", cut, i))) return false;
            return true;
        };
        ASSERT_TRUE(testing_support::eventually(recorded));
        // Every chunk of the file is recorded as complete by now while most of its bytes are gone,
        // which is the contradiction the run has to notice.
        fs::resize_file(env.file(cut), 1000);  // in place: the same file, shorter
        if (!served_again)
            for (const auto& d : cut_digests) env.server.faults().on_chunk(d, Fault::respond(404), devserver::FaultScript::kAlways);
        {
            // The flag is set under the mutex, so a handler about to wait cannot miss the change.
            // The faults above are in place by then, so the second fetch is sure to meet them.
            std::lock_guard lock(gate->mu);
            gate->open = true;
        }
        gate->cv.notify_all();
        auto done = reply.get();

        const auto requests = env.chunk_requests();
        if (served_again) {
            ASSERT_TRUE(done.ok) << done.error;
            EXPECT_EQ(env.differing_files(), std::vector<std::string>{});
            // Once in the regular course and once after the measuring at the end. A count of 1
            // would mean that the short file was accepted.
            for (const auto& d : cut_digests) EXPECT_EQ(requests.at(d), 2);
            continue;
        }
        ASSERT_FALSE(done.ok);
        // The chunks were served well the first time, so this failure can only stem from the
        // second fetch.
        EXPECT_NE(done.error.find(fmt::format("Failed to download chunk {} for {}", cut_digests[0], cut)), std::string::npos)
            << done.error;
        // Not recorded: the next run fetches it.
        for (std::size_t i = 0; i < cut_digests.size(); ++i)
            EXPECT_FALSE(env.completed_keys().count(fmt::format("{}:{}", cut, i)));
        env.server.faults().clear();
        // The record no longer claims the cut file, so an ordinary install is enough to complete
        // it.
        ASSERT_TRUE(env.install().ok);
        EXPECT_EQ(env.differing_files(), std::vector<std::string>{});
    }
}

TEST(InstallE2E, CommandsWithoutAnInstallation) {
    InstallEnv env;
    auto status = env.app->invoke("get_install_status");
    // Without an installation the status is a regular answer with a null path, while the commands
    // that need a folder fail with a text for the player.
    EXPECT_EQ(status.value.dump(), R"({"installed":false,"install_path":null,"files_verified":false})");
    EXPECT_EQ(env.verify().error, "No Corvantis installation found. Please run the installer first.");
    EXPECT_EQ(env.check_update().error, "No Corvantis installation found. Please run the installer first.");
    // A command refused for want of an installation must not send events, or a page would show a
    // run that never began.
    EXPECT_TRUE(env.app->handle().events().empty());
}

}  // namespace
}  // namespace cvx::install_test
