// Mining methods: the block template, block submission, and the mining summary.
#include "chain/blockchain.h"
#include "chain/mempool.h"
#include "core/amount.h"
#include "core/block.h"
#include "core/consensus.h"
#include "core/crypto.h"
#include "core/treasury.h"
#include "net/network.h"
#include "rpc/rpc_params.h"
#include "rpc/rpc_server.h"

#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zelmor::rpc {

using params::kNoChain;
using params::kNoMempool;
using params::kNoNetwork;
using params::need;

namespace {

// Bytes of a block's serialisation kept free for the coinbase the miner adds, its 4-byte length
// included. The miner's coinbase (one input carrying the height and a short text, at most two
// pay-to-key-hash outputs) takes well under half of it.
constexpr uint64_t kCoinbaseReserve = 1'000;
// Each transaction of a block is preceded by its 4-byte length.
constexpr uint64_t kTxLengthField = 4;

// How often a template is made again when blocks arrive while it is being put together.
constexpr int kTemplateAttempts = 3;

struct Selection {
    std::vector<SharedTransaction> txs;
    int64_t total_fees = 0;
};

struct OutPointHash {
    size_t operator()(const OutPoint& out) const {
        return std::hash<uint256>{}(out.txid) ^ (static_cast<size_t>(out.index) * 0x9E3779B97F4A7C15ULL);
    }
};

// Pooled transactions for a block on the tip (of this height and header time), in the pool's order
// (parents ahead of children), taking at most `room` bytes of the block's serialisation. Each is judged
// again against the published state of the chain and the outputs of the transactions chosen before it, so
// a template never offers what the block check would refuse, whatever happened since the pool admitted it;
// and without the chain's lock, so a replay or a snapshot never holds a template up.
//
// The re-check is most of a template's cost, so it is kept to what the chain needs: each input is
// looked up once (the validation also gives the fee's input sum), scripts are not checked again when
// the outputs a transaction spends are those its admission checked them against (else signatures come
// from the cache the pool's admission filled), and a transaction is handed just the outputs of chosen parents it spends,
// found through the candidates' own list rather than a copy of every output.
Selection select_transactions(const Blockchain& chain, const std::vector<Mempool::BlockCandidate>& candidates,
                              uint32_t tip_height, uint64_t tip_time, uint64_t room) {
    enum class Verdict : uint8_t { pending, chosen, left_out };
    std::vector<Verdict> verdicts(candidates.size(), Verdict::pending);
    std::unordered_map<uint256, size_t> position;  // candidate txid -> index in candidates
    position.reserve(candidates.size());
    size_t input_count = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
        position.emplace(candidates[i].tx->get_txid(), i);
        input_count += candidates[i].tx->inputs.size();
    }

    Selection selection;
    selection.txs.reserve(candidates.size());
    std::unordered_set<OutPoint, OutPointHash> spent;  // outpoints spent by chosen transactions
    spent.reserve(input_count);
    std::map<OutPoint, TxOut> parents;  // the chosen parents' outputs the current candidate spends
    std::vector<OutPoint> claimed;
    std::string err;
    uint64_t used = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const Transaction& tx = *candidates[i].tx;
        // The pool counts transaction bytes only; the length fields are added here.
        const uint64_t cost = tx.size() + kTxLengthField;
        bool take = cost <= room - used;
        // One outpoint spent twice in a block makes the whole block invalid; the outpoints are claimed as
        // they are checked and given back if the transaction is left out. The descendants of a left-out
        // candidate cannot be placed either.
        claimed.clear();
        parents.clear();
        for (const TxIn& in : tx.inputs) {
            if (!take) break;
            if (const auto it = position.find(in.prevout.txid); it != position.end()) {
                const Transaction& parent = *candidates[it->second].tx;
                const Verdict v = verdicts[it->second];
                take = v != Verdict::left_out;
                if (v == Verdict::chosen && in.prevout.index < parent.outputs.size())
                    parents.emplace(in.prevout, parent.outputs[in.prevout.index]);
            }
            take = take && spent.insert(in.prevout).second;
            if (take) claimed.push_back(in.prevout);
        }
        // The fee as the block check computes it: inputs from the unspent set, else from an earlier chosen
        // transaction.
        int64_t input_total = 0;
        // Scripts the pool's admission checked are checked again only if the outputs they spend changed.
        const std::optional<uint256>& checked = candidates[i].scripts_checked;
        if (take)
            take = chain.validate_transaction_published(tx, parents, tip_height, tip_time, input_total, err,
                                                        checked ? &*checked : nullptr);
        if (!take) {
            for (const OutPoint& out : claimed) spent.erase(out);
            verdicts[i] = Verdict::left_out;
            continue;
        }

        int64_t fee = 0;
        if (checked_sub(input_total, tx.total_output_value(), fee) && fee > 0 &&
            !checked_add(selection.total_fees, fee, selection.total_fees)) {
            selection.total_fees = std::numeric_limits<int64_t>::max();
        }
        verdicts[i] = Verdict::chosen;
        used += cost;
        selection.txs.push_back(candidates[i].tx);
    }
    return selection;
}

// The last template made, as text split around the two members that differ per call ("curtime",
// "miningaddress"). An unchanged chain tip and pool give the same template, so a miner (or a flood of
// callers) polling an idle node is answered with a copy of these bytes. The mutex is also held while a
// template is made: concurrent callers wait for that one instead of each making their own.
struct TemplateText {
    std::string head;    // from "{" up to the value of "curtime"
    std::string middle;  // from after "curtime" up to the value of "miningaddress"
    std::string tail;    // the rest, "tx_data" with every transaction included
};

struct TemplateCache {
    std::mutex mutex;
    bool valid = false;
    const Blockchain* chain = nullptr;
    uint64_t pool_id = 0;
    uint64_t pool_version = 0;
    uint256 tip;
    uint32_t height = 0;  // of the tip
    // Shared with callers still copying it out, so the copy is made without the mutex.
    std::shared_ptr<const TemplateText> text;
};

TemplateCache& template_cache() {
    static TemplateCache cache;
    return cache;
}

// {"data":"<wire form>","txid":"<id>" - the entry's closing brace is the caller's.
void write_tx_entry_start(const Transaction& tx, std::string& out) {
    out.append(R"({"data":)");
    // Pooled transactions arrive with the bytes they were decoded from.
    if (tx.cached_serialization) {
        write_json_hex(tx.cached_serialization->data(), tx.cached_serialization->size(), out);
    } else {
        const std::vector<uint8_t> wire = tx.serialize();
        write_json_hex(wire.data(), wire.size(), out);
    }
    out.append(R"(,"txid":)");
    out::write_hash(tx.get_txid(), out);
}

size_t wire_size(const Transaction& tx) {
    return tx.cached_serialization ? tx.cached_serialization->size() : tx.size();
}

int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void RpcServer::write_getblocktemplate(const JsonValue& p, std::string& text) {
    Blockchain& chain = need(blockchain, kNoChain);
    Mempool& pool = need(mempool, kNoMempool);
    // The template names it back to the miner, which pays its coinbase to it.
    const std::string address = params::address(
        params::require(p, {"address", params::kMember | params::kElement}, "Mining address required"), "address");

    std::shared_ptr<const TemplateText> made;
    {
        TemplateCache& cache = template_cache();
        std::lock_guard<std::mutex> lock(cache.mutex);
        // Tip and pool read as one pair: the chain publishes the pool that follows each block with it.
        const auto [tip, version] = chain.read([&](const Blockchain::View& v) {
            return std::make_pair(v.tip(), pool.contents_version());
        });
        if (cache.valid && cache.chain == &chain && cache.pool_id == pool.id() && cache.pool_version == version &&
            cache.tip == tip.best_hash && cache.height == tip.height) {
            made = cache.text;
        } else {
            for (int attempt = 1;; ++attempt) {
                // Parent, height, bits, distribution and candidates all come from one published state, read
                // without the chain's lock.
                struct Basis {
                    ChainState state;
                    std::optional<uint64_t> best_time;
                    uint32_t bits = 0;
                    std::optional<Transaction> distribution;
                    uint64_t room = 0;
                    std::vector<Mempool::BlockCandidate> candidates;
                    uint64_t pool_version = 0;
                };
                Basis b = chain.read([&](const Blockchain::View& v) {
                    Basis basis;
                    basis.state = v.tip();
                    basis.best_time = v.tip_time();
                    basis.bits = v.next_bits();
                    basis.distribution = v.distribution_tx(basis.state.height + 1);
                    uint64_t reserved = kEmptyBlockSize + kCoinbaseReserve;
                    if (basis.distribution) reserved += kTxLengthField + basis.distribution->size();
                    basis.room = reserved < kMaxBlockSize ? kMaxBlockSize - reserved : 0;
                    basis.candidates = pool.get_candidates_for_block(basis.room, &basis.pool_version);
                    return basis;
                });
                if (!b.best_time) throw std::runtime_error("No best block found");
                const uint32_t height = b.state.height + 1;
                const Selection selection =
                    select_transactions(chain, b.candidates, b.state.height, *b.best_time, b.room);
                b.candidates.clear();
                // A block connected meanwhile leaves this template describing a tip that is gone.
                const bool current = chain.get_chain_state().best_hash == b.state.best_hash;
                if (!current && attempt < kTemplateAttempts) continue;

                // The members in key order, as a JSON object lists them.
                const int64_t reward = block_subsidy(height);
                auto t = std::make_shared<TemplateText>();
                t->head.append(R"({"bits":)");
                out::write_i32(b.bits, t->head);
                t->head.append(R"(,"coinbasevalue":)");
                out::write_units(reward, t->head);
                t->head.append(R"(,"curtime":)");

                t->middle.append(R"(,"height":)");
                out::write_i32(height, t->middle);
                t->middle.append(R"(,"miner_reward":)");
                out::write_units(reward, t->middle);
                t->middle.append(R"(,"miningaddress":)");

                // Each entry's hex is twice its wire form, beside a 64-digit id and the punctuation.
                size_t tx_text = 0;
                if (b.distribution) tx_text += 2 * wire_size(*b.distribution) + 128;
                for (const SharedTransaction& tx : selection.txs) tx_text += 2 * wire_size(*tx) + 96;
                std::string& tail = t->tail;
                tail.reserve(tx_text + 512);
                tail.append(R"(,"prevblocktime":)");
                out::write_i64(*b.best_time, tail);
                tail.append(R"(,"previousblockhash":)");
                out::write_hash(b.state.best_hash, tail);
                tail.append(R"(,"total_fees":)");
                out::write_units(selection.total_fees, tail);
                tail.append(R"(,"transactions":)");
                out::write_i32(static_cast<uint32_t>(selection.txs.size()), tail);
                tail.append(R"(,"treasury_address":)");
                write_json_string(treasury::get_address(), tail);
                tail.append(R"(,"treasury_value":)");
                out::write_units(selection.total_fees / 2, tail);
                tail.append(R"(,"tx_data":[)");
                bool first = true;
                if (b.distribution) {
                    write_tx_entry_start(*b.distribution, tail);
                    tail.append(R"(,"type":"treasury_distribution"})");
                    first = false;
                }
                for (const SharedTransaction& tx : selection.txs) {
                    if (!first) tail.push_back(',');
                    first = false;
                    write_tx_entry_start(*tx, tail);
                    tail.push_back('}');
                }
                tail.append(R"(],"version":1})");
                made = std::move(t);

                // Only a template judged wholly on its own tip is kept for the next caller.
                cache.valid = current;
                cache.chain = &chain;
                cache.pool_id = pool.id();
                cache.pool_version = b.pool_version;
                cache.tip = b.state.best_hash;
                cache.height = b.state.height;
                cache.text = current ? made : nullptr;
                break;
            }
        }
    }
    text.reserve(text.size() + made->head.size() + made->middle.size() + made->tail.size() + address.size() + 32);
    text.append(made->head);
    out::write_i64(static_cast<uint64_t>(unix_now()), text);
    text.append(made->middle);
    write_json_string(address, text);
    text.append(made->tail);
}

JsonValue RpcServer::handle_submitblock(const JsonValue& p) {
    Blockchain& chain = need(blockchain, kNoChain);
    network::NetworkManager& net = need(network, kNoNetwork);
    Mempool& pool = need(mempool, kNoMempool);
    const Block block = params::decoded<Block>(
        params::hex_bytes(params::require(p, {"data", params::kMember | params::kElement}, "Block data required"),
                          "data"),
        "data", "block", [](const std::vector<uint8_t>& bytes) { return Block::deserialize(bytes); });
    block.get_hash();  // computed once, before the block is handed to other components

    std::string err;
    if (!chain.add_block(block, err)) throw std::runtime_error("Block rejected: " + err);
    // Also for a block stored on a side branch: its transactions are known to the network now.
    pool.remove_block_transactions(block);
    net.broadcast_block(block);
    // A block stored beside the active chain is accepted but earns its miner nothing unless that
    // branch overtakes; "stale" tells the miner so, instead of letting it count the block as found.
    const std::vector<uint256> at_height = chain.get_block_hashes(block.height, 1);
    const bool stale = at_height.empty() || at_height.front() != block.get_hash();

    JsonValue result;
    result.set("accepted", JsonValue(true));
    result.set("hash", JsonValue(block.get_hash().to_hex()));
    result.set("height", out::i32(block.height));
    result.set("stale", JsonValue(stale));
    return result;
}

JsonValue RpcServer::handle_getmininginfo(const JsonValue&) {
    const ChainStatistics stats = need(blockchain, kNoChain).get_statistics();
    JsonValue result;
    result.set("blocks", out::i32(stats.height));
    result.set("difficulty", JsonValue(difficulty::get_difficulty(stats.bits)));
    result.set("networkhashps", JsonValue(stats.hashrate));
    return result;
}

}  // namespace zelmor::rpc
