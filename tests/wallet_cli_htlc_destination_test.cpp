// The destination typed at an HTLC claim or refund is the address the spend pays: the other tests of
// the menu leave it blank (this wallet's own address), where paying the signing key looks the same.

#include "core/crypto.h"
#include "core/script.h"
#include "support/wallet_console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

using namespace zelmor;
using namespace zelmor::test;
using Record = WalletApp::HtlcRecord;
using ::testing::HasSubstr;

namespace {

constexpr uint8_t kElsewhere = 0x55;  // neither side of the contract

// From the main menu: open the HTLC menu, run `keys`, leave both menus.
std::string in_htlc_menu(const std::string& keys) { return "15\n" + keys + "0\n\n\n0\n"; }

// Keystrokes of one "Create" of 0.001 ZMR for kFriend, due in `hours`, confirmed.
std::string create_keys(const std::string& hours) {
    return "1\n0.001\n" + address(kFriend) + "\n" + hours + "\nswap\ns\n";
}

void expect_pays(const Transaction& tx, uint8_t key, int64_t value) {
    ASSERT_EQ(tx.outputs.size(), 1u);
    EXPECT_EQ(tx.outputs[0].value, value);
    EXPECT_EQ(tx.outputs[0].get_pubkey_hash(), key_hash(key));
    EXPECT_EQ(tx.outputs[0].script_pubkey, Script::create_p2pkh_output(key_hash(key)).bytes);
}

}  // namespace

TEST(HtlcDestination, ClaimPaysTheTypedAddress) {
    for (const uint8_t to : {kFriend, kElsewhere}) {
        SCOPED_TRACE(static_cast<int>(to));
        WalletSession s(kMe);
        s.node.set_utxos({{txid_of(1), 0, 1000000}});
        s.node.set_accept_transactions(true);
        s.node.track_places(WalletNode::Place::chain);  // mined at once: the spend reads the funding's value there
        s.run(in_htlc_menu(create_keys("2") + "2\n1\n" + address(to) + "\ns\n"));
        const auto sent = s.node.sent_transactions();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].inputs.at(0).prevout.txid, sent[0].get_txid());
        expect_pays(sent[1], to, 100000 - 40000);
        EXPECT_THAT(strip_ansi(s.screen()), HasSubstr("Claim TXID: " + sent[1].get_txid().to_hex() + "\n"));
    }
}

TEST(HtlcDestination, RefundPaysTheTypedAddress) {
    for (const uint8_t to : {kFriend, kElsewhere}) {
        SCOPED_TRACE(static_cast<int>(to));
        WalletSession s(kMe);
        s.node.set_utxos({{txid_of(1), 0, 1000000}});
        s.node.set_accept_transactions(true);
        s.node.track_places(WalletNode::Place::chain);  // mined at once: the spend reads the funding's value there
        WalletApp& app = s.start("", true);
        s.script->in.str(in_htlc_menu(create_keys("1")));
        app.run();
        // The contract is due now.
        Record made = app.load_htlc_records().at(0);
        std::filesystem::remove(app.htlc_records_file);
        made.expiry = static_cast<uint32_t>(s.script->now);
        ASSERT_TRUE(app.save_htlc_record(made));

        s.script->in.clear();
        s.script->in.str(in_htlc_menu("3\n1\n" + address(to) + "\ns\n"));
        app.run();
        const auto sent = s.node.sent_transactions();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].inputs.at(0).prevout.txid, sent[0].get_txid());
        EXPECT_EQ(sent[1].locktime, made.expiry);
        expect_pays(sent[1], to, 100000 - 40000);
        EXPECT_THAT(strip_ansi(s.screen()), HasSubstr("Refund TXID: " + sent[1].get_txid().to_hex() + "\n"));
    }
}
