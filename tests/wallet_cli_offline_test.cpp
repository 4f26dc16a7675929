// Screens that need the node, when the node is gone: the wallet says it is offline and how to
// connect before the first question, and asks nothing it could not act on. The connection
// screen offers the node that worked, not a port typed for an attempt that failed.

#include "support/loopback.h"
#include "support/text.h"
#include "support/wallet_console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zelmor;
using namespace zelmor::test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr int64_t kCoin = 100000000;

// A session whose journal holds a payment the node has pooled: every screen that sends looks
// at the journal, and so at the node, before its first question.
WalletApp& start_with_a_pending_payment(WalletSession& s) {
    s.node.set_utxos({{txid_of(1), 0, 5 * kCoin}});
    s.node.set_accept_transactions(true);
    s.node.track_places(WalletNode::Place::pool);
    WalletApp& app = s.start(pay_keys("1") + "0\n");
    app.run();
    return app;
}

// The node stops answering: the client now dials a port nobody listens on.
uint16_t stop_the_node(WalletApp& app) {
    const uint16_t dead = free_loopback_port();
    app.rpc = std::make_shared<rpc::RpcClient>("127.0.0.1", dead);
    app.rpc_port = dead;
    return dead;
}

// The menu over `typed`, from where the screen is now; without colours.
std::string run_again(WalletSession& s, const std::string& typed) {
    s.script->in.clear();
    s.script->in.str(typed);
    const size_t begin = s.script->out.str().size();
    s.app->run();
    return strip_ansi(s.script->out.str().substr(begin));
}

}  // namespace

TEST(WalletOffline, NodeLostBeforeAFormIsSaidBeforeItsFirstQuestion) {
    struct Case {
        const char* name;
        std::string typed;        // the menu choice, and what leaves again
        std::string first_asked;  // the screen's first question, which must not come
    };
    const Case cases[] = {
        {"send", "3\n\n0\n", "Destination: "},
        {"message", "4\n\n0\n", "SEND ENCRYPTED MESSAGE"},
        {"file", "13\n\n0\n", "Recipient address or contact information: "},
        {"HTLC create", "15\n1\n0\n0\n", "Amount to lock (ZMR): "},
        {"HTLC claim", "15\n2\n0\n0\n", "CLAIM HTLC OUTPUT"},
        {"HTLC refund", "15\n3\n0\n0\n", "REFUND HTLC (TIMEOUT)"},
    };
    // One session (unlocking is the slow part): the node comes back before each case.
    WalletSession s(kMe);
    WalletApp& app = start_with_a_pending_payment(s);
    ASSERT_EQ(s.node.sent_transactions().size(), 1u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.rpc = std::make_shared<rpc::RpcClient>("127.0.0.1", s.node.port());
        app.rpc_port = s.node.port();
        app.connected = true;
        const uint16_t dead = stop_the_node(app);
        const std::string screen = run_again(s, c.typed);
        const std::string lost = "[Error] The node 127.0.0.1:" + std::to_string(dead) +
                                 " is not answering; the wallet is now offline. Use option 7 to connect to a node.\n";
        EXPECT_EQ(test::count_of(screen, lost), 1u) << screen;
        EXPECT_THAT(screen, Not(HasSubstr(c.first_asked))) << screen;
        EXPECT_THAT(screen, Not(HasSubstr("requires a connection"))) << "said once";
        EXPECT_FALSE(app.connected);

        // Asked again, offline from the start: the refusal names option 7, and the form still does not come.
        const std::string again = run_again(s, c.typed);
        EXPECT_THAT(again, HasSubstr("option 7"));
        EXPECT_THAT(again, Not(HasSubstr(c.first_asked))) << again;
    }
}

// A port typed for an attempt that failed is not offered again: Enter takes the node that worked.
TEST(WalletOffline, ConnectionScreenOffersTheNodeThatWorkedAfterAFailedAttempt) {
    WalletSession s(kMe);
    s.node.set_transactions(array_of({}));
    const uint16_t dead = free_loopback_port();
    const std::string good = std::to_string(s.node.port());
    const std::string screen = s.run("7\ns\n\n" + std::to_string(dead) + "\n\n7\ns\n\n\n\n0\n", false);
    EXPECT_THAT(screen, HasSubstr("  Could not connect to 127.0.0.1:" + std::to_string(dead) + ".\n"));
    const size_t failed = screen.find("Could not connect");
    ASSERT_NE(failed, std::string::npos);
    EXPECT_THAT(screen.substr(failed), HasSubstr("Host RPC [127.0.0.1]: Port RPC [" + good + "]: \n  Trying to connect to 127.0.0.1:" +
                                                 good + "...\n  Connected to 127.0.0.1:" + good + "\n"));
    EXPECT_TRUE(s.app->connected);
    EXPECT_EQ(s.app->rpc_port, s.node.port());
}
