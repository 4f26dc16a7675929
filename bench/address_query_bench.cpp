// The address index's two questions (the newest 10 transactions of a key, and its count) for a key of 10
// transactions and one of 1,000,000, in an index that holds both: the cost should not follow the key's list.
//
// The calls a wallet makes on every synchronisation, for an address that holds 100 unspent outputs while the
// whole unspent set holds 10,000, 200,000 or 2,000,000 entries (a synthetic set: random outpoints, each paying
// a key hash of its own), with 2,000 payments to other addresses in the pool. getblockcount, which reads only
// the tip, is the reference measured in the same run: the three address calls should stay the same multiple
// of it at every size.
#include "chain/blockchain.h"
#include "chain/mempool.h"
#include "chain/transaction_index.h"
#include "core/crypto.h"
#include "rpc/rpc_server.h"
#include "support/chain_fixture.h"

#include "bench_support.h"
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

namespace {

using namespace zelmor;
using zelmor::benchsupport::Quiet;

constexpr int kAddressOutputs = 100;
constexpr int kPooled = 2'000;
const char* const kMethods[] = {"getblockcount", "getbalance", "getutxos", "getaddressinfo"};

uint256 random_id(std::mt19937_64& rng) {
    uint256 v;
    for (auto& b : v.data) b = static_cast<uint8_t>(rng());
    return v;
}

std::vector<uint8_t> random_key_hash(std::mt19937_64& rng) {
    std::vector<uint8_t> h(20);
    for (auto& b : h) b = static_cast<uint8_t>(rng());
    return h;
}

class SyntheticSet {
public:
    explicit SyntheticSet(uint64_t entries) : entries(entries), pool_(300ull << 20), server_(0, "127.0.0.1") {
        Quiet quiet;
        chain_ = std::make_unique<Blockchain>(dir_.path(), &pool_);
        chain_->initialize(testsupport::kGenesisMessage);
        std::mt19937_64 rng(entries);
        const std::vector<uint8_t> mine = crypto::hash160(std::vector<uint8_t>(33, 0x02));
        address = crypto::hash160_to_address(mine, 0);
        for (uint64_t i = 0; i < entries; ++i) {
            const bool ours = i % (entries / kAddressOutputs) == 0 && i / (entries / kAddressOutputs) < kAddressOutputs;
            chain_->utxo_set.add_utxo(OutPoint(random_id(rng), static_cast<uint32_t>(rng() % 4)),
                                      TxOut(1'000 + static_cast<int64_t>(rng() % 1'000'000),
                                            ours ? mine : random_key_hash(rng)));
        }
        Refusal why;
        for (int i = 0; i < kPooled; ++i) {
            Transaction tx;
            tx.timestamp = static_cast<uint64_t>(i);
            TxIn in;
            in.prevout = OutPoint(random_id(rng), 0);
            in.signature.assign(72, 0x30);
            in.pubkey.assign(33, 0x02);
            tx.inputs.push_back(in);
            tx.outputs.emplace_back(100'000, random_key_hash(rng));
            tx.outputs.emplace_back(50'000, random_key_hash(rng));
            pool_.add_transaction(tx, 1'000, why);
        }
        server_.blockchain = chain_.get();
        server_.mempool = &pool_;
    }
    ~SyntheticSet() {
        server_.blockchain = nullptr;
        chain_.reset();
    }

    rpc::RpcServer& server() { return server_; }
    uint64_t size() const { return chain_->utxo_set.size(); }
    const uint64_t entries;  // as asked for; the genesis block adds its own
    std::string address;

private:
    testsupport::TempDir dir_;
    Mempool pool_;
    std::unique_ptr<Blockchain> chain_;
    rpc::RpcServer server_;
};

// One set at a time: the largest takes about a gigabyte.
SyntheticSet& set_of(uint64_t entries) {
    static std::unique_ptr<SyntheticSet> held;
    if (!held || held->entries != entries) {
        held.reset();
        held = std::make_unique<SyntheticSet>(entries);
    }
    return *held;
}

void BM_AddressCall(benchmark::State& state) {
    SyntheticSet& set = set_of(static_cast<uint64_t>(state.range(0)));
    const char* method = kMethods[state.range(1)];
    rpc::RpcRequest request;
    request.method = method;
    request.params = rpc::JsonValue::parse(state.range(1) == 0 ? "[]" : "[\"" + set.address + "\"]");
    std::string text;
    for (auto _ : state) {
        text.clear();
        set.server().write_rpc_reply(request, "127.0.0.1", text);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetLabel(method);
    const rpc::JsonValue reply = rpc::JsonValue::parse(text);
    if (!reply.get("error").is_null()) state.SkipWithError(text.c_str());
    if (state.range(1) == 2 && reply.get("result").array_items.size() != kAddressOutputs)
        state.SkipWithError("wrong output count");
    state.counters["unspent"] = static_cast<double>(set.size());
}
// All four calls at one size before the next size, so that each set is built once.
BENCHMARK(BM_AddressCall)
    ->Apply([](benchmark::internal::Benchmark* b) {
        for (int64_t size : {10'000, 200'000, 2'000'000})
            for (int64_t method = 0; method < 4; ++method) b->Args({size, method});
    })
    ->Unit(benchmark::kMicrosecond);

// One index: a busy key touched by 1,000,000 transactions and a quiet one by 10, the quiet one's among the
// busy one's, each transaction also paying a key of its own.
const TransactionIndex& busy_index() {
    static const TransactionIndex index = [] {
        TransactionIndex built;
        std::mt19937_64 rng(3);
        for (uint32_t h = 0; h < 1'000; ++h) {
            TransactionIndex::BlockEntries block;
            block.height = h;
            for (uint32_t i = 0; i < 1'000; ++i) {
                block.txids.push_back(random_id(rng));
                block.touches.emplace_back(std::vector<uint8_t>(20, 0xbb), i);
                if (h % 100 == 0 && i == 0) block.touches.emplace_back(std::vector<uint8_t>(20, 0x11), i);
                block.touches.emplace_back(random_key_hash(rng), i);
            }
            built.connect(block);
        }
        return built;
    }();
    return index;
}

void BM_IndexNewestTen(benchmark::State& state) {
    const TransactionIndex& index = busy_index();
    const std::vector<uint8_t> key(20, state.range(0) == 10 ? 0x11 : 0xbb);
    if (index.address_tx_count(key) != static_cast<uint64_t>(state.range(0))) state.SkipWithError("wrong list size");
    for (auto _ : state) benchmark::DoNotOptimize(index.address_txids(key, 10));
}
BENCHMARK(BM_IndexNewestTen)->Arg(10)->Arg(1'000'000)->Unit(benchmark::kNanosecond);

void BM_IndexCount(benchmark::State& state) {
    const TransactionIndex& index = busy_index();
    const std::vector<uint8_t> key(20, state.range(0) == 10 ? 0x11 : 0xbb);
    for (auto _ : state) benchmark::DoNotOptimize(index.address_tx_count(key));
}
BENCHMARK(BM_IndexCount)->Arg(10)->Arg(1'000'000)->Unit(benchmark::kNanosecond);

}  // namespace
