// The stand-in's pace and its control commands, with which browser tests
// change the service under a launcher that is using it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>

#include "devserver/accounts.hpp"
#include "devserver/control.hpp"
#include "devserver/sample_release.hpp"
#include "devserver/server.hpp"
#include "helpers.hpp"
#include "support/waiting.hpp"

namespace cvx::devserver {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;

class ControlTest : public ::testing::Test {
protected:
    // Takes the first chunk of the multi-chunk sample file and keeps its digest and contents, so a
    // test can request it and compare the reply byte for byte.
    void SetUp() override {
        server.set_release(make_sample_release({}));
        digest = server.release()->files.at(sample::kMultiChunk).chunks.at(0);
        bytes = *server.release()->chunk(digest);
    }
    // A timeout shows up in the reply's code, along with whatever part of the body had arrived.
    testing::HttpReply get_chunk(HttpClient& client, long timeout_ms) {
        return client.get(server.chunk_base() + "/" + digest, {testing::launcher_key_header(server)}, timeout_ms);
    }
    // Feeds one line to the control loop, which returns when the input ends. The output must match
    // exactly, so this suits only commands that succeed.
    void command(const std::string& line) {
        std::istringstream in(line + "\n");
        std::ostringstream out;
        run_control(server, in, out);
        EXPECT_EQ(out.str(), "control: " + line + " done\n");
    }

    Server server;
    std::string digest, bytes;
};

TEST_F(ControlTest, AStoppedDownloadHostSendsNothingUntilItStartsAgain) {
    // A chunk under way when the host stops gets no byte more: at this pace
    // it would be whole in 4 s, well within the client's 10 s.
    server.pace().set_rate(1024 * 1024);
    HttpClient a;
    // Runs on another thread so that the test can stop the host in the middle of the transfer.
    auto cut_short = std::async(std::launch::async, [&] { return get_chunk(a, 10000); });
    // Without this wait the stop could come before the first byte, and the partial body would be
    // empty.
    ASSERT_TRUE(cvx::testing_support::eventually([&] { return a.received() > 0; }, 30s));
    command("stop-downloads");
    auto partial = cut_short.get();
    // A timeout, not a closed connection: the stopped host goes silent but stays connected.
    EXPECT_EQ(partial.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_GT(partial.body.size(), 0u);
    EXPECT_LT(partial.body.size(), bytes.size());

    HttpClient b;
    auto waiting = std::async(std::launch::async, [&] { return get_chunk(b, 30000); });
    // A request made while the host is stopped is held, not refused.
    EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout);
    // A rate of 0 does not mean a standstill, since the whole chunk is expected once downloads
    // start.
    server.pace().set_rate(0);
    command("start-downloads");
    auto whole = waiting.get();
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, bytes);
}

TEST_F(ControlTest, TheRateHoldsOverTheAnswers) {
    server.pace().set_rate(8 * 1024 * 1024);
    HttpClient client;
    const auto start = std::chrono::steady_clock::now();
    auto reply = get_chunk(client, 30000);
    ASSERT_EQ(reply.body, bytes);
    // 4 MiB at 8 MiB/s.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
}

TEST_F(ControlTest, ForgottenSessionsCannotBeRenewed) {
    auto dir = accounts(server);
    auto login = dir->login(kSampleEmail, kSamplePassword);
    ASSERT_EQ(login.outcome, AccountDirectory::LoginOutcome::Ok);
    // Shows the token works first, so its refusal afterwards is the command's doing.
    ASSERT_TRUE(dir->user_of(login.tokens.access_token));
    command("forget-sessions");
    EXPECT_FALSE(dir->user_of(login.tokens.access_token));
    EXPECT_FALSE(dir->refresh(login.tokens.refresh_token));

    // Calls run_control directly because command() expects "done", while an unknown line is
    // answered with "unknown".
    std::istringstream in("nonsense\n");
    std::ostringstream out;
    run_control(server, in, out);
    EXPECT_EQ(out.str(), "control: nonsense unknown\n");
}

}  // namespace
}  // namespace cvx::devserver
