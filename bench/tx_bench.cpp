// Signature checking and signature hashing of transactions.
#include "core/crypto.h"
#include "core/signature_cache.h"
#include "core/signature_hasher.h"
#include "core/transaction.h"

#include <benchmark/benchmark.h>

#include <map>

namespace {

using namespace zelmor;

std::vector<uint8_t> key(uint8_t fill) { return std::vector<uint8_t>(32, fill); }

std::vector<uint8_t> key_hash(uint8_t fill) {
    return crypto::hash160(crypto::derive_public_key(key(fill)));
}

// A transaction with `n` inputs, each spending an output of key 1, and two outputs.
Transaction many_inputs(size_t n, std::map<OutPoint, TxOut>* spent = nullptr) {
    Transaction tx;
    tx.timestamp = 1'700'000'000;
    const TxOut funding(50'000, key_hash(1));
    for (size_t i = 0; i < n; ++i) {
        uint256 txid;
        txid.data[0] = static_cast<uint8_t>(i);
        txid.data[1] = static_cast<uint8_t>(i >> 8);
        TxIn in;
        in.prevout = OutPoint(txid, static_cast<uint32_t>(i % 3));
        tx.inputs.push_back(in);
        if (spent) (*spent)[in.prevout] = funding;
    }
    tx.outputs = {TxOut(40'000 * static_cast<int64_t>(n), key_hash(2)), TxOut(5'000, key_hash(1))};
    return tx;
}

Transaction signed_two_inputs(std::map<OutPoint, TxOut>& spent) {
    Transaction tx = many_inputs(2, &spent);
    const Script code = Script::create_p2pkh_output(key_hash(1));
    tx.sign_input(0, key(1), code);
    tx.sign_input(1, key(1), code);
    return tx;
}

// Cold: the signature cache is emptied before every verification, as for a transaction
// seen for the first time.
void BM_VerifyAllSignatures_TwoInputs(benchmark::State& state) {
    std::map<OutPoint, TxOut> spent;
    const Transaction tx = signed_two_inputs(spent);
    for (auto _ : state) {
        SignatureCache::shared().clear();
        benchmark::DoNotOptimize(tx.verify_all_signatures(spent));
    }
}
BENCHMARK(BM_VerifyAllSignatures_TwoInputs)->Unit(benchmark::kMicrosecond);

// Warm: verified before (at pool admission), as a block template or the confirming block
// verifies it again. The signature hashes are still computed; only the curve checks go.
void BM_VerifyAllSignatures_TwoInputs_Cached(benchmark::State& state) {
    std::map<OutPoint, TxOut> spent;
    const Transaction tx = signed_two_inputs(spent);
    SignatureCache::shared().clear();
    tx.verify_all_signatures(spent);
    for (auto _ : state) benchmark::DoNotOptimize(tx.verify_all_signatures(spent));
}
BENCHMARK(BM_VerifyAllSignatures_TwoInputs_Cached)->Unit(benchmark::kMicrosecond);

// What a block template re-validates: N pooled one-input transactions, first as they
// arrive (cold), then again with every signature checked at admission (warm).
void verify_pooled(benchmark::State& state, bool warm) {
    const size_t n = static_cast<size_t>(state.range(0));
    const Script code = Script::create_p2pkh_output(key_hash(1));
    std::vector<Transaction> txs;
    std::map<OutPoint, TxOut> spent;
    for (size_t i = 0; i < n; ++i) {
        Transaction tx;
        tx.timestamp = 1'700'000'000;
        TxIn in;
        in.prevout.txid = uint256(uint64_t{i + 1});
        in.prevout.index = 0;
        tx.inputs.push_back(in);
        tx.outputs = {TxOut(40'000, key_hash(2))};
        spent[in.prevout] = TxOut(50'000, key_hash(1));
        tx.sign_input(0, key(1), code);
        txs.push_back(std::move(tx));
    }
    SignatureCache::shared().clear();
    if (warm) {
        for (const Transaction& tx : txs) tx.verify_all_signatures(spent);
    }
    for (auto _ : state) {
        if (!warm) SignatureCache::shared().clear();
        for (const Transaction& tx : txs) benchmark::DoNotOptimize(tx.verify_all_signatures(spent));
    }
}
void BM_VerifyPooledTransactions_Cold(benchmark::State& state) { verify_pooled(state, false); }
void BM_VerifyPooledTransactions_Warm(benchmark::State& state) { verify_pooled(state, true); }
BENCHMARK(BM_VerifyPooledTransactions_Cold)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyPooledTransactions_Warm)->Arg(1000)->Unit(benchmark::kMillisecond);

// The hash of every input, as signing or verifying a whole transaction needs it: the fixed
// part of the preimage is built once and each input costs one pass over it.
void BM_SignatureHashEveryInput(benchmark::State& state) {
    const Transaction tx = many_inputs(static_cast<size_t>(state.range(0)));
    const Script code = Script::create_p2pkh_output(key_hash(1));
    size_t preimage_bytes = 0;
    for (auto _ : state) {
        const PrecomputedSignatureHash sighash(tx);
        for (size_t i = 0; i < tx.inputs.size(); ++i) {
            benchmark::DoNotOptimize(sighash.hash(i, code, SIGHASH_ALL));
        }
    }
    preimage_bytes = SignatureHasher::serialize_for_signature(tx, 0, code, SIGHASH_ALL).size() + 4;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tx.inputs.size() * preimage_bytes));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SignatureHashEveryInput)
    ->Arg(250)->Arg(500)->Arg(1000)->Arg(2000)
    ->Complexity(benchmark::oNSquared)
    ->Unit(benchmark::kMillisecond);

// The same through the one-shot interface, which builds the preimage from the transaction
// for every input: what the precomputation saves.
void BM_SignatureHashEveryInput_OneShot(benchmark::State& state) {
    const Transaction tx = many_inputs(static_cast<size_t>(state.range(0)));
    const Script code = Script::create_p2pkh_output(key_hash(1));
    for (auto _ : state) {
        for (size_t i = 0; i < tx.inputs.size(); ++i) {
            benchmark::DoNotOptimize(SignatureHasher::compute_signature_hash(tx, i, code, SIGHASH_ALL));
        }
    }
}
BENCHMARK(BM_SignatureHashEveryInput_OneShot)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
