// The self-updater against the stand-in's feed: what a check finds, what a
// download reports, and that nothing is written or started before the
// package's signature holds.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "app/app_config.hpp"
#include "devserver/sample_update.hpp"
#include "platform/fake/processes.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_folder.hpp"
#include "support/transfer_clocks.hpp"
#include "support/waiting.hpp"
#include "update/update_env.hpp"

namespace cvx::update_test {
namespace {

namespace fs = std::filesystem;
using devserver::Fault;
using devserver::SampleUpdate;
using services::update::Limits;
using services::update::UpdateOffer;

// Tab-separated text handed to sign_base64 along with the data in the download tests below.
constexpr const char* kComment = "timestamp:1736942400\tfile:corvantis-launcher-setup\thashed";

// Each row sets the feed's reply and then lets an updater running `current` check it. Three
// outcomes are kept apart: an error, an offer, and a successful check that found nothing to
// install.
TEST(UpdateCheck, WhatTheFeedOffers) {
    struct Case {
        const char* name;
        std::function<void(UpdateStandIn&)> feed;
        const char* current;
        const char* offered;  // nullptr: no update, unless `error`
        const char* error = nullptr;
    };
    auto reply = [](int status, std::string body) {
        return [status, body](UpdateStandIn& s) { s.updates.set_feed_reply(status, body); };
    };
    auto publish = [](SampleUpdate sample) { return [sample](UpdateStandIn& s) { s.updates.publish(sample); }; };
    // The url and the signature only fill their fields: a check offers the release without
    // fetching the package or verifying it, so nothing has to listen at that address.
    auto release = [](const char* version) {
        return [version](UpdateStandIn& s) {
            s.updates.set_feed_reply(200, devserver::release_json(version, "http://127.0.0.1:9/p", "c2ln"));
        };
    };
    // The order is that of semantic versioning: rc.10 is above rc.9 because numeric identifiers
    // compare as numbers, a pre-release is below its release, and build metadata such as +2 does
    // not count. A leading v is accepted, but the offer names the version without it.
    const std::vector<Case> cases = {
        {"204 No Content", publish(SampleUpdate::None), "1.0.45", nullptr},
        {"the same version", publish(SampleUpdate::Equal), "1.0.45", nullptr},
        {"a newer version", publish(SampleUpdate::Newer), "1.0.45", "1.0.46"},
        {"an older version", release("1.0.44"), "1.0.45", nullptr},
        {"newer by build metadata only", release("1.0.45+2"), "1.0.45", nullptr},
        {"a release after its pre-release", release("1.0.46"), "1.0.46-beta.1", "1.0.46"},
        {"a pre-release of the running version", release("1.0.46-rc.1"), "1.0.46", nullptr},
        {"a pre-release of the next version", release("1.0.46-rc.1"), "1.0.45", "1.0.46-rc.1"},
        {"a later pre-release", release("1.0.46-rc.2"), "1.0.46-rc.1", "1.0.46-rc.2"},
        {"numeric pre-release identifiers", release("1.0.46-rc.10"), "1.0.46-rc.9", "1.0.46-rc.10"},
        {"a leading v", release("v1.0.47"), "1.0.45", "1.0.47"},
        {"per platform", reply(200, R"({"version":"1.0.46","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})"),
         "1.0.45", "1.0.46"},
        {"no package for this platform",
         reply(200, R"({"version":"1.0.46","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})"), "1.0.45",
         nullptr, "the update feed has no package for linux-x86_64"},
        {"404", reply(404, R"({"error":"Not Found"})"), "1.0.45", nullptr, "the update feed answered 404 Not Found"},
        {"503", reply(503, ""), "1.0.45", nullptr, "the update feed answered 503 Service Unavailable"},
        {"not JSON", reply(200, "<html>"), "1.0.45", nullptr, "the update feed's reply cannot be read"},
        {"no url", reply(200, R"({"version":"1.0.46","signature":"s"})"), "1.0.45", nullptr, "missing field `url`"},
        {"an unparsable version", reply(200, R"({"version":"latest","url":"u","signature":"s"})"), "1.0.45", nullptr,
         "is not major.minor.patch"},
    };
    UpdateStandIn s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.feed(s);
        // The running version is fixed when an updater is set up, so each row needs a new one.
        auto found = s.updater(c.current).check();
        if (c.error) {
            ASSERT_FALSE(found);
            // Only a part of the text is compared: the row names the cause and leaves out the
            // wording around it.
            EXPECT_NE(found.error().find(c.error), std::string::npos) << found.error();
        } else if (c.offered) {
            ASSERT_TRUE(found) << found.error();
            // The result is in two layers: the outer one tells whether the check worked, the
            // optional inside it whether there is something to install.
            ASSERT_TRUE(found->has_value());
            EXPECT_EQ((*found)->version, c.offered);
            EXPECT_EQ((*found)->current_version, c.current);
            // The replies written out in the table name no install mode, so it has to come from
            // the updater's own configuration. The install step later turns it into the argument
            // `--passive`.
            EXPECT_EQ((*found)->install_mode, "passive");
        } else {
            ASSERT_TRUE(found) << found.error();
            EXPECT_FALSE(found->has_value());
        }
    }
}

TEST(UpdateCheck, AsksTheConfiguredPathForJson) {
    UpdateStandIn s;
    s.updates.publish(SampleUpdate::Newer);
    auto found = s.updater("1.0.45").check();
    ASSERT_TRUE(found && found->has_value());
    EXPECT_EQ((*found)->notes, "Corvantis launcher 1.0.46: a sample release of the stand-in.");
    EXPECT_EQ((*found)->date, "2025-01-15T12:00:00Z");
    auto entries = s.server.log().entries();
    // One entry means that the check asks once and leaves the package alone, even when it finds a
    // newer version.
    ASSERT_EQ(entries.size(), 1u);
    // The target, architecture and version given to the updater each become a part of the path, in
    // this order.
    EXPECT_EQ(entries[0].target, "/api/v1/launcher/update/linux/x86_64/1.0.45");
    EXPECT_EQ(entries[0].header("accept"), "application/json");
}

// These rows need an endpoint of their own, which UpdateStandIn::updater does not take, so the
// test changes the configuration entry and calls setup itself. Setup must succeed in each row;
// only the check may fail.
TEST(UpdateCheck, TransportFailuresAndLimits) {
    struct Case {
        const char* name;
        std::function<std::string(UpdateStandIn&)> endpoint;  // sets the fault, returns the endpoint
        Limits limits;
        const char* error;
    };
    auto closed_port = [](UpdateStandIn&) {
        // A port that was just free: nothing listens on it.
        devserver::ServerConfig c;
        // The address is copied out of the inner block, whose end destroys the server and so frees
        // the port before anyone connects.
        std::string base;
        { devserver::Server gone(c); base = gone.api_base(); }
        return base + "/launcher/update/{{target}}/{{arch}}/{{current_version}}";
    };
    // The answer is held back, so this row relies on its one-second stall limit to end the check;
    // with the guarded limits it would take minutes.
    auto stall = [](UpdateStandIn& s) {
        s.server.faults().on_prefix("/api/v1/launcher/update/", Fault::stall(devserver::kMaxStall));
        return s.endpoint();
    };
    auto large = [](UpdateStandIn& s) {
        // The url alone is 5000 characters, well over the 1000 bytes allowed, while the JSON stays
        // well formed: only the size can be the reason for the refusal.
        s.updates.set_feed_reply(200, R"({"version":"1.0.46","url":")" + std::string(5000, 'u') + R"(","signature":"s"})");
        return s.endpoint();
    };
    Limits small = guarded_limits();
    small.max_feed_bytes = 1000;
    const std::vector<Case> cases = {
        {"nothing listens", closed_port, guarded_limits(), "the update feed request failed"},
        {"the feed stalls", stall, short_stall_limits(), "the update feed request failed"},
        {"a reply over the size limit", large, small, "the update feed's reply is larger than 1000 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateStandIn s;
        services::update::UpdaterEnvironment env;
        env.target = {"linux", "x86_64", *semver::Version::parse("1.0.45")};
        env.request.limits = c.limits;
        json::Json entry = app::updater_entry(s.settings());
        entry["endpoints"] = json::Json::array({c.endpoint(s)});
        auto updater = services::update::Updater::setup(entry, env);
        ASSERT_TRUE(updater) << updater.error();
        auto found = updater->check();
        ASSERT_FALSE(found);
        EXPECT_NE(found.error().find(c.error), std::string::npos) << found.error();
    }
}

// Starts from an entry that works and spoils one field in each row, so a refusal can only come
// from that field.
TEST(UpdaterSetup, RefusesWhatCannotWork) {
    UpdateStandIn s;
    auto good = app::updater_entry(s.settings());
    struct Case {
        const char* name;
        std::function<void(json::Json&)> change;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"no endpoints", [](json::Json& e) { e["endpoints"] = json::Json::array(); }, "no update endpoint is configured"},
        {"no key", [](json::Json& e) { e["pubkey"] = ""; }, "no update public key is configured"},
        {"a key that is no minisign key", [](json::Json& e) { e["pubkey"] = "dW50cnVzdGVkIGNvbW1lbnQ="; },
         "the update public key is unusable"},
        {"an unknown install mode", [](json::Json& e) { e["windows"]["installMode"] = "loud"; },
         "unknown install mode `loud`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy for each row keeps one row's change out of the next.
        json::Json entry = good;
        c.change(entry);
        auto u = services::update::Updater::setup(entry, {});
        ASSERT_FALSE(u);
        EXPECT_NE(u.error().find(c.error), std::string::npos) << u.error();
    }
    // The unchanged entry must be accepted, or the refusals above could have had another cause.
    EXPECT_TRUE(services::update::Updater::setup(good, {}));
}

// What a download reported, in order.
struct Reports {
    // A download may report from a thread of its own while the test polls, so the callbacks and
    // the two query methods take this lock. Tests read `events` and `bytes` directly only after
    // the download has returned.
    std::mutex mu;
    std::vector<std::string> events;
    std::uint64_t bytes = 0;

    // The event holds the stated total, not the fragment's own size: with a total of 1000 each
    // block adds "fragment of 1000". The sizes are summed in `bytes`. The callback keeps a pointer
    // to this object, which must outlive the download.
    services::update::FragmentCallback fragment() {
        return [this](std::uint64_t n, std::optional<std::uint64_t> total) {
            std::lock_guard lock(mu);
            events.push_back(total ? "fragment of " + std::to_string(*total) : "fragment of unknown");
            bytes += n;
        };
    }
    services::update::FinishCallback finish() {
        return [this] {
            std::lock_guard lock(mu);
            events.push_back("finished");
        };
    }
    // True only if the end was the last thing reported; a fragment after it would make this false.
    bool finished() {
        std::lock_guard lock(mu);
        return !events.empty() && events.back() == "finished";
    }
    std::size_t fragments() {
        std::lock_guard lock(mu);
        return static_cast<std::size_t>(std::count_if(events.begin(), events.end(),
                                                      [](const std::string& e) { return e != "finished"; }));
    }
};

// Makes an offer without asking the feed, so that a test can choose the signature, the limits and
// whether the length is stated. Tests that expect the download itself to fail pass an empty
// signature, as it plays no part in their result.
UpdateOffer offer_for(UpdateStandIn& s, const std::string& name, std::string bytes, std::string signature,
                      bool content_length = true, Limits limits = guarded_limits()) {
    UpdateOffer o;
    o.version = "1.0.46";
    o.download_url = s.updates.serve_package(name, std::move(bytes), content_length);
    o.signature = std::move(signature);
    o.public_key = s.updates.public_key_base64();
    o.install_mode = "passive";
    o.request.limits = limits;
    return o;
}

TEST(UpdateDownload, ReportsEveryFragmentAndTheEnd) {
    UpdateStandIn s;
    const std::string installer = devserver::sample_installer("1.0.46", 300 * 1024);
    const std::string signature = s.updates.key().sign_base64(installer, kComment);
    // Both passes send the same bytes; only the total given to the fragment callback may differ,
    // being unknown when the server states no length.
    for (bool content_length : {true, false}) {
        SCOPED_TRACE(content_length ? "with Content-Length" : "without Content-Length");
        Reports r;
        auto offer = offer_for(s, content_length ? "sized" : "unsized", installer, signature, content_length);
        auto package = services::update::download_package(offer, r.fragment(), r.finish());
        ASSERT_TRUE(package) << package.error();
        EXPECT_EQ(*package, installer);
        EXPECT_EQ(r.bytes, installer.size());
        // One fragment and the end are the least that a package with content can report. How many
        // blocks the data arrives in is not fixed, so no exact count is expected.
        ASSERT_GE(r.events.size(), 2u);
        EXPECT_EQ(r.events.back(), "finished");
        const std::string each = content_length ? "fragment of " + std::to_string(installer.size()) : "fragment of unknown";
        // Stops before the last event, which is the end and was checked above: of four events, the
        // first three are compared.
        for (std::size_t i = 0; i + 1 < r.events.size(); ++i) EXPECT_EQ(r.events[i], each);
        EXPECT_TRUE(services::update::verify_package(offer, *package));
        auto logged = s.server.log().entries().back();
        EXPECT_EQ(logged.header("accept"), "application/octet-stream");
    }
    // An empty package: no fragment, only the end.
    Reports r;
    // The signature is made over no bytes at all, and an empty body still counts as a complete
    // download.
    auto empty = offer_for(s, "empty", "", s.updates.key().sign_base64("", kComment));
    auto package = services::update::download_package(empty, r.fragment(), r.finish());
    ASSERT_TRUE(package) << package.error();
    EXPECT_EQ(r.events, std::vector<std::string>{"finished"});
}

// A failed download must return its error and never report the end, whatever had arrived by then.
// The download runs on a second thread so that the test can move its stall clock meanwhile.
TEST(UpdateDownload, FailuresEndTheRunBeforeItsEnd) {
    struct Case {
        const char* name;
        std::function<UpdateOffer(UpdateStandIn&)> offer;
        const char* error;
        std::optional<bool> some_fragments;  // none: as the blocks happen to arrive
        // The stand-in holds the answer for good after some bytes: once they
        // have come, the test moves the transfer's time past its stall limit.
        bool held_after_bytes = false;
    };
    const std::string installer = devserver::sample_installer("1.0.46", 64 * 1024);
    Limits small = guarded_limits();
    // Less than the installer's size, so the same limit can be passed in two ways: by the stated
    // length before any data, or by counting the bytes as they come.
    small.max_package_bytes = 10000;
    const std::vector<Case> cases = {
        {"404", [&](UpdateStandIn& s) {
             auto o = offer_for(s, "x", installer, "");
             // No package is served under the changed name, so the server answers 404.
             o.download_url += "-missing";
             return o;
         },
         "Download request failed with status: 404 Not Found", false},
        {"a stated size over the limit", [&](UpdateStandIn& s) { return offer_for(s, "big", installer, "", true, small); },
         "the package is larger than the 10000 bytes allowed", false},
        {"an unstated size over the limit",
         [&](UpdateStandIn& s) { return offer_for(s, "big", installer, "", false, small); },
         "the package is larger than the 10000 bytes allowed", std::nullopt},
        {"the connection is cut", [&](UpdateStandIn& s) {
             auto o = offer_for(s, "cut", installer, "");
             // The first 20000 bytes arrive before the connection closes, so fragments are
             // reported although the package is incomplete.
             s.server.faults().on_path("/api/v1/launcher/package/cut", Fault::cut(20000));
             return o;
         },
         "the package download failed", true},
        {"the body stalls", [&](UpdateStandIn& s) {
             auto o = offer_for(s, "stall", installer, "");
             // Sends 20000 bytes and then goes silent. The offer keeps the two-minute stall limit,
             // which the test reaches by moving the clock rather than by waiting.
             s.server.faults().on_path("/api/v1/launcher/package/stall", Fault::stall_mid_body(20000, devserver::kMaxStall));
             return o;
         },
         "the package download failed", true, true},
        {"nothing answers", [&](UpdateStandIn& s) {
             // No byte ever arrives here, so the test does not move the clock; the one-second
             // limit runs out in real time.
             auto o = offer_for(s, "x", installer, "", true, short_stall_limits());
             s.server.faults().on_path("/api/v1/launcher/package/x", Fault::stall(devserver::kMaxStall));
             return o;
         },
         "the package download failed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateStandIn s;
        Reports r;
        auto offer = c.offer(s);
        testing_support::TransferClocks clocks;
        // Has to be set before the download starts, since the other thread reads the offer from
        // then on.
        if (c.held_after_bytes) offer.request.limits.stall_clocks = clocks.maker();
        auto download = std::async(std::launch::async,
                                   [&] { return services::update::download_package(offer, r.fragment(), r.finish()); });
        // The clock is moved only once data has come, so that the failure falls in the middle of
        // the body. It then moves by a whole stall limit again and again until the download ends,
        // because a single step might come before the last bytes had arrived.
        if (c.held_after_bytes) {
            // Waits up to 20 ms for the result, which also paces the loop that moves the clock.
            auto ended = [&] { return download.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready; };
            // A download that ends without any fragment stops the wait too, so the checks below
            // can report its error instead of a timeout here.
            ASSERT_TRUE(testing_support::eventually([&] { return r.fragments() > 0 || ended(); }));
            while (!ended()) clocks.advance_first(1, offer.request.limits.stall_limit);
        }
        auto package = download.get();
        // Comes after the result, because a held answer let go sooner could still complete the
        // download, and before the assertions, so that it happens even if one of them fails.
        s.server.faults().end_stalls();
        ASSERT_FALSE(package);
        EXPECT_NE(package.error().find(c.error), std::string::npos) << package.error();
        EXPECT_FALSE(r.finished());
        // Without a value either outcome passes: when the size is unstated, the first block may or
        // may not already exceed the 10000 bytes allowed.
        if (c.some_fragments) {
            EXPECT_EQ(r.fragments() > 0, *c.some_fragments);
        }
        // No row lets more through: the cut and the stall stop at 20000 bytes, and the size limit
        // is lower still.
        EXPECT_LE(r.bytes, 20000u);
    }
}

// A host that sends a little now and then is never silent long enough for
// the stall limit, so the whole download has a time limit of its own: the
// hidden update run cannot be kept alive by a trickle.
TEST(UpdateDownload, ATrickleEndsAtTheDownloadsTimeLimit) {
    test::HttpTestServer host;
    host.on("/package", [](const test::HttpExchange&) {
        test::HttpReply r;
        // 128 pieces of 512 bytes make 64 KB, and at 300 ms before each they take 38.4 seconds in
        // all, far longer than the download is allowed.
        r.pieces.assign(128, std::string(512, 'p'));
        r.before_piece = [](std::size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
        return r;
    });
    // Version, key and signature stay unset: the download needs only the address and the limits.
    UpdateOffer offer;
    offer.download_url = host.url("/package");
    offer.request.limits = guarded_limits();
    // A piece comes every 300 ms: far inside the stall limit however busy
    // the machine, so only the download's own limit can end it. The limit
    // falls between two pieces: curl, which counts whole milliseconds, may
    // end a transfer a fraction of one early when a piece wakes it just
    // before its limit, and the download would then not know its limit came.
    offer.request.limits.package_timeout = std::chrono::milliseconds(3100);
    Reports r;
    const auto started = std::chrono::steady_clock::now();
    auto package = services::update::download_package(offer, r.fragment(), r.finish());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(package);
    EXPECT_NE(package.error().find("the package download did not finish within the 3100 ms allowed ("),
              std::string::npos)
        << package.error();
    // About ten pieces can arrive within 3100 ms, so the time limit ended a transfer that was
    // under way, not one that never began.
    EXPECT_GT(r.fragments(), 0u);
    EXPECT_FALSE(r.finished());
    EXPECT_LT(took, std::chrono::seconds(25));  // the trickle alone would take 38 s
    // The short limit above belongs to this test alone; this checks the default that applies where
    // the caller sets none.
    EXPECT_EQ(Limits{}.package_timeout, std::chrono::minutes(30));
}

// The folders under the temporary root, and the end requests.
struct InstallRecorder {
    testing_support::TempFolder temp;
    std::shared_ptr<platform::FakeProcesses> processes = std::make_shared<platform::FakeProcesses>();
    std::vector<int> ends;
    // The end request is only recorded, so the test goes on where a launcher would stop. The step
    // holds pointers to this object and its processes, so the recorder must outlive the install.
    services::update::InstallStep step() {
        return {processes.get(), temp.path(), [this](int code) {
                    ends.push_back(code);
                    // The installer was started before the end.
                    EXPECT_EQ(processes->calls().size(), 1u);
                }};
    }
    // Directory order is unspecified, so callers may rely on the number of folders but not on
    // their order.
    std::vector<fs::path> folders() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(temp.path())) out.push_back(e.path());
        return out;
    }
};

// Goes the whole way from the feed's offer to the installer's start. The two bad samples pass the
// check and the download like the good ones, so the signature is the only thing that can stop
// them.
TEST(UpdateInstall, NothingIsWrittenOrStartedUnlessTheSignatureHolds) {
    struct Case {
        SampleUpdate sample;
        const char* error;  // nullptr: installs
    };
    const Case cases[] = {
        {SampleUpdate::Newer, nullptr},
        {SampleUpdate::NoContentLength, nullptr},
        {SampleUpdate::BadSignature, "the package signature is not valid: the signature does not match the data"},
        {SampleUpdate::WrongKeyId, "the package signature is not valid: the signature's key id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.sample));
        UpdateStandIn s;
        s.updates.publish(c.sample);
        auto found = s.updater().check();
        ASSERT_TRUE(found && found->has_value());
        InstallRecorder rec;
        Reports r;
        // The first star opens the check's result, the second the optional offer inside it.
        auto done = services::update::download_and_install(**found, r.fragment(), r.finish(), rec.step());
        // The whole package arrived either way.
        EXPECT_TRUE(r.finished());
        // The bad samples are exactly as long as the good installer, so their length gives nothing
        // away. The finish report tells that the bytes arrived, not that the package was accepted.
        EXPECT_EQ(r.bytes, devserver::sample_installer("1.0.46").size());
        if (c.error) {
            ASSERT_FALSE(done);
            EXPECT_NE(done.error().find(c.error), std::string::npos) << done.error();
            // The folder would be made in this root, so an empty listing shows that the signature
            // was checked before even the folder was created.
            EXPECT_TRUE(rec.folders().empty());
            EXPECT_TRUE(rec.processes->calls().empty());
            EXPECT_TRUE(rec.ends.empty());
            continue;
        }
        ASSERT_TRUE(done) << done.error();
        auto folders = rec.folders();
        // One install makes one folder, and the installer lies in it under a fixed name.
        ASSERT_EQ(folders.size(), 1u);
        EXPECT_TRUE(folders[0].filename().string().starts_with("corvantis-update-"));
        const fs::path installer = folders[0] / "corvantis-launcher-setup";
        EXPECT_EQ(testing_support::read_file(installer), devserver::sample_installer("1.0.46"));
        struct stat folder_stat {}, file_stat {};
        ASSERT_EQ(::stat(folders[0].c_str(), &folder_stat), 0);
        ASSERT_EQ(::stat(installer.c_str(), &file_stat), 0);
        // The mask drops the file type but keeps the special bits, so this demands exactly
        // owner-only access. The installer needs the execute bit as well, or it could not be
        // started.
        EXPECT_EQ(folder_stat.st_mode & 07777, 0700u);
        EXPECT_EQ(file_stat.st_mode & 07777, 0700u);
        auto calls = rec.processes->calls();
        ASSERT_EQ(calls.size(), 1u);
        // The installer must be started detached, since it has to go on running after the launcher
        // has ended.
        EXPECT_EQ(calls[0].kind, platform::FakeProcesses::Kind::Detached);
        EXPECT_EQ(calls[0].command.program, installer);
        EXPECT_EQ(calls[0].command.args, std::vector<std::string>{"--passive"});
        EXPECT_EQ(calls[0].command.working_dir, folders[0]);
        // The end is requested once, with code 0, and only on this path: after a bad signature the
        // launcher is not asked to stop.
        EXPECT_EQ(rec.ends, std::vector<int>{0});
    }
}

}  // namespace
}  // namespace cvx::update_test
