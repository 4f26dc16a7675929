// The heavy reads (history, transaction descriptions, blocks) answer with fixed bytes on a fixed chain: the
// digests below were taken from the replies before block reads were shared and cached, so any change to
// how these replies are gathered must leave every byte alone. (The listtransactions digests were taken
// again when each entry gained its units, "amount_satoshis".)
#include "core/crypto.h"
#include "rpc/json.h"
#include "rpc/rpc_server.h"
#include "support/history_chain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace zelmor;

bench::HistoryChain& history() {
    static bench::HistoryChain chain;
    return chain;
}

std::string q(const std::string& s) { return "\"" + s + "\""; }

std::string reply_text(const std::string& method, const std::string& params) {
    rpc::RpcRequest request;
    request.method = method;
    request.params = rpc::JsonValue::parse(params);
    request.id = "1";
    std::string text;
    history().server().handle_rpc_request(request, "127.0.0.1").write_json(text);
    return text;
}

std::string digest(const std::string& text) {
    return crypto::sha256(std::vector<uint8_t>(text.begin(), text.end())).to_hex();
}

struct Case {
    std::string method;
    std::string params;
    size_t bytes;
    std::string sha256;
};

TEST(RpcHeavyReads, RepliesKeepTheirBytes) {
    bench::HistoryChain& h = history();
    const std::string payment = h.first_payment_txid.to_hex();
    const std::string fan = h.fan_txid.to_hex();
    const std::string block2 = h.chain().get_block_hashes(2, 1).at(0).to_hex();
    const std::vector<Case> cases = {
        {"listtransactions", "[" + q(h.address) + ",200]", 140487,
         "1ff2b584e66a4f9db30dc6dc0c94c1067a12bf69884aa2f848033290554daeab"},
        {"listtransactions", "[" + q(h.address) + ",7]", 4948,
         "05f6663c6929ec885604911bcd825c5bd44af9e36794acaf44af00b05285e481"},
        {"listtransactions", "[" + q(h.funder_address) + ",0]", 165939,
         "17d27fa64f4bcf40ddf9cd95d45d0a0c551e7a62ef6c9faa9653b28aac65399f"},
        {"gettransaction", q(payment), 941,
         "62fba98cca0e42840989ff83460f4a77a990f642de5d8cb6a8a590d971f58dc5"},
        {"gettransaction", q(fan), 14868,
         "4007d5cd34c636ad241d93cafc215feb70882a57fd29cc7036caf0d02876ee0c"},
        {"getrawtransaction", "[" + q(payment) + ",1]", 941,
         "62fba98cca0e42840989ff83460f4a77a990f642de5d8cb6a8a590d971f58dc5"},
        {"getrawtransaction", "[" + q(fan) + ",0]", 14374,
         "277e3eb30a719012dcd8cca68fc2e9aff1aa7d4323ba59501e860b453d8b3baf"},
        {"getblockhash", "[2]", 102,
         "7b79223a3be91dc52362326eeb7d0017bf9f6c462fac4e4e1d8b8e3d799a52df"},
        {"getblock", q(block2), 527,
         "eaf21e1708d7e04bd323b67bc7d8eca583a96e0bf3fd91d106fd5d7a9252769c"},
    };
    for (const Case& c : cases) {
        const std::string text = reply_text(c.method, c.params);
        EXPECT_EQ(text.size(), c.bytes) << c.method << " " << c.params;
        EXPECT_EQ(digest(text), c.sha256) << c.method << " " << c.params;
    }
}

}  // namespace
