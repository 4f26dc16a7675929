// The history call the wallet makes on every synchronisation: listtransactions for 200 entries, with
// each block read once per call, against the same history gathered with one chain query per entry
// and per input.
#include "chain/blockchain.h"
#include "chain/mempool.h"
#include "core/crypto.h"
#include "core/script.h"
#include "rpc/rpc_server.h"
#include "support/chain_access.h"
#include "support/history_chain.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace zelmor;

using bench::HistoryChain;
using bench::kEntries;

HistoryChain& history() {
    static HistoryChain chain;
    return chain;
}

void BM_ListTransactions200(benchmark::State& state) {
    HistoryChain& h = history();
    rpc::RpcRequest request;
    request.method = "listtransactions";
    request.params = rpc::JsonValue::parse("[\"" + h.address + "\"," + std::to_string(kEntries) + "]");
    std::string text;
    for (auto _ : state) {
        text.clear();
        h.server().write_rpc_reply(request, "127.0.0.1", text);
        benchmark::DoNotOptimize(text.data());
    }
    if (rpc::JsonValue::parse(text).get("result").array_items.size() != kEntries) {
        state.SkipWithError("wrong entry count");
    }
}
BENCHMARK(BM_ListTransactions200)->Unit(benchmark::kMillisecond);

// The same facts fetched with one chain query per entry and per input, each reading a whole block.
void BM_ListTransactions200_QueryPerEntry(benchmark::State& state) {
    HistoryChain& h = history();
    const std::vector<uint8_t> key_hash = crypto::address_to_hash160(h.address);
    for (auto _ : state) {
        int64_t total = 0;
        for (const uint256& txid : h.chain().get_address_txids(key_hash, kEntries)) {
            std::optional<Transaction> tx = h.chain().get_transaction(txid);
            if (!tx) continue;
            for (const TxIn& in : tx->inputs) {
                if (std::optional<Transaction> prev = h.chain().get_transaction(in.prevout.txid)) {
                    total += prev->outputs[in.prevout.index].value;
                }
            }
        }
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_ListTransactions200_QueryPerEntry)->Unit(benchmark::kMillisecond);

}  // namespace
