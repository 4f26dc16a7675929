// The console wallet's start-up, Sync and History with 50 failed journal entries against a node whose pool
// holds 20,000 transactions, as ratios to the same key restored fresh (no journal) in the same run. The node
// is the tests' scripted one on loopback; a second configuration is a node without getmempooltransactions,
// which the wallet asks for its whole pool (once per look).
//
//   build-rel/zelmor_bench --benchmark_filter=WalletJournal

#include "core/crypto.h"
#include "support/wallet_console.h"
#include "wallet/wallet.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace {

using namespace zelmor;
using namespace zelmor::test;
using rpc::JsonValue;

constexpr int kFailedEntries = 50;
constexpr int kPoolSize = 20'000;
constexpr int32_t kSpendDepth = 5;

JsonValue listed(const Transaction& tx, int64_t units) {
    JsonValue item;
    item.set("hex", JsonValue(crypto::bytes_to_hex(tx.serialize())));
    item.set("amount_satoshis", JsonValue(static_cast<double>(units)));
    item.set("amount", JsonValue(static_cast<double>(units) / 1e8));
    item.set("confirmations", JsonValue(static_cast<double>(kSpendDepth)));
    item.set("blockheight", JsonValue(40.0));
    item.set("time", JsonValue(1'600'000'000.0));
    return item;
}

Transaction payment(const OutPoint& coin, int64_t value, int64_t amount) {
    std::string error;
    Transaction tx = Transaction::create_standard_tx(private_key(kMe), public_key(kMe), address(kMe), amount,
                                                     {{coin, TxOut(value, crypto::hash160(public_key(kMe)))}}, 10'000,
                                                     std::nullopt, std::nullopt, error);
    if (tx.inputs.empty()) throw std::runtime_error(error);
    return tx;
}

// The node: 50 coins of this wallet on its chain, each spent there by a transaction the wallet's journal
// does not hold; 20,000 other transactions in its pool.
void prepare_node(WalletNode& node, std::vector<std::pair<OutPoint, int64_t>>& coins) {
    node.track_places(WalletNode::Place::pool);
    std::vector<JsonValue> history;
    for (int i = 0; i < kFailedEntries; ++i) {
        const UtxoEntry coin = node.coin_on_chain(address(kMe), 100'000'000 + i);
        coins.emplace_back(OutPoint(coin.txid, coin.vout), coin.value);
        const Transaction spend = payment(coins.back().first, coin.value, 50'000'000);
        node.know(spend);
        node.put(spend.get_txid(), WalletNode::Place::chain);
        history.push_back(listed(spend, -10'000));
    }
    node.set_transactions(array_of(std::move(history)));
    node.set_utxos({});
    node.set_balance(0);
    std::mt19937_64 random(7);
    for (int i = 0; i < kPoolSize; ++i) {
        std::vector<uint8_t> id(32);
        for (uint8_t& b : id) b = static_cast<uint8_t>(random());
        node.put(uint256(id), WalletNode::Place::pool);
    }
}

// The same key's wallet file, with the 50 payments the chain failed (each spent its coin, which the chain
// spends in another transaction) when `journal`.
void write_wallet(const std::vector<std::pair<OutPoint, int64_t>>& coins, bool journal) {
    Wallet w;
    if (!w.import_from_private_key(private_key(kMe), "Bench wallet")) throw std::runtime_error("key");
    if (journal) {
        for (const auto& [coin, value] : coins) {
            const Transaction tx = payment(coin, value, 40'000'000);
            JournalEntry e;
            e.counterparty = address(kMe);
            e.input_values = {value};
            e.ancestry_recorded = true;
            if (!w.journal_add(tx, e, 1'700'000'000)) throw std::runtime_error("journal");
            w.journal_set_state(tx.get_txid(), JournalState::accepted, 1'700'000'000);
            w.journal_set_state(tx.get_txid(), JournalState::failed, 1'700'000'000, kSpendDepth,
                                "its input was spent on the chain by another transaction");
        }
    }
    if (!w.save_to_file(kTestWalletFile, kTestPassword)) throw std::runtime_error("save");
}

double seconds_of(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Times {
    double startup = 0, sync = 0, history = 0;
};

// One console session: start-up (password, the start-up's look), then Sync, then History, each timed.
Times session(WalletSession& s) {
    Times t;
    t.startup = seconds_of([&] {
        WalletApp& app = s.start("");
        app.run();
    });
    auto screen = [&](const std::string& keys) {
        s.script->in.clear();
        s.script->in.str(keys);
        return seconds_of([&] { s.app->run(); });
    };
    t.sync = screen("7\n\n");
    t.history = screen("5\n\n0\n");
    return t;
}

void BM_WalletJournalAgainstALargePool(benchmark::State& state) {
    const bool by_id = state.range(0) != 0;
    Times fresh_total, journal_total;
    for (auto _ : state) {
        for (const bool journal : {false, true}) {
            WalletSession s(kMe);
            std::vector<std::pair<OutPoint, int64_t>> coins;
            prepare_node(s.node, coins);
            if (!by_id) {
                s.node.on("getmempooltransactions",
                          [](const JsonValue&) -> JsonValue { throw std::runtime_error("Method not found"); });
            }
            write_wallet(coins, journal);
            const Times t = session(s);
            Times& total = journal ? journal_total : fresh_total;
            total.startup += t.startup;
            total.sync += t.sync;
            total.history += t.history;
            if (journal) {
                const auto entries = s.app->wallet.get_journal();
                if (entries.size() != static_cast<size_t>(kFailedEntries)) state.SkipWithError("journal lost");
                for (const JournalEntry& e : entries) {
                    if (e.state != JournalState::failed) state.SkipWithError("an entry left failed");
                }
            }
        }
    }
    state.counters["startup_ratio"] = journal_total.startup / fresh_total.startup;
    state.counters["sync_ratio"] = journal_total.sync / fresh_total.sync;
    state.counters["history_ratio"] = journal_total.history / fresh_total.history;
    state.counters["fresh_startup_s"] = fresh_total.startup / static_cast<double>(state.iterations());
    state.counters["fresh_sync_s"] = fresh_total.sync / static_cast<double>(state.iterations());
    state.counters["fresh_history_s"] = fresh_total.history / static_cast<double>(state.iterations());
}
// 1: a node that answers pool membership by id; 0: one that only lists its whole pool.
BENCHMARK(BM_WalletJournalAgainstALargePool)->Arg(1)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
