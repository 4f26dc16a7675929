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

struct OutPointHash {
    size_t operator()(const OutPoint& out) const {
        return std::hash<uint256>{}(out.txid) ^ (static_cast<size_t>(out.index) * 0x9E3779B97F4A7C15ULL);
    }
};

// The pool's choice for a block on the tip (of this height and header time) judged again, one candidate at a
// time in the pool's order (parents ahead of children), within `room` bytes of the block's serialisation.
// Each is judged against the published state of the chain and the outputs of the transactions chosen before
// it, so a template never offers what the block check would refuse, whatever happened since the pool admitted
// it; and without the chain's lock, so a replay or a snapshot never holds a template up. Candidates the pool
// adds to its choice later are judged the same way after the others, so a kept template grows exactly as a
// template made afresh from the whole choice would.
//
// The re-check is most of a template's cost, so it is kept to what the chain needs: each input is
// looked up once (the validation also gives the fee's input sum), scripts are not checked again when
// the outputs a transaction spends are those its admission checked them against (else signatures come
// from the cache the pool's admission filled), and a transaction is handed just the outputs of chosen
// parents it spends, found through the candidates judged so far rather than a copy of every output.
// What a selection knows of a candidate it judged.
struct Judged {
    SharedTransaction tx;
    bool chosen = false;
    // Spends no output of an earlier candidate and reached the chain's re-check: `valid` and `input_total`
    // are then the tip's verdict on the transaction alone, the same for any later selection on that tip.
    bool alone = false;
    bool valid = false;
    int64_t input_total = 0;
    // Where its member of "tx_data" lies in the entries text it was written to (chosen ones only).
    size_t text_at = 0;
    size_t text_size = 0;
};

class TemplateSelection {
public:
    TemplateSelection(uint32_t tip_height, uint64_t tip_time, uint64_t room)
        : tip_height_(tip_height), tip_time_(tip_time), room_(room) {}

    // Judges the next candidate; its record says whether it joins the template. `earlier`, a selection on the
    // same tip, lends the verdicts it reached on transactions alone.
    Judged& consider(const Blockchain& chain, const Mempool::BlockCandidate& candidate,
                     const TemplateSelection* earlier) {
        const Transaction& tx = *candidate.tx;
        Judged& judged = judged_.try_emplace(tx.get_txid()).first->second;
        judged.tx = candidate.tx;
        // The pool counts transaction bytes only; the length fields are added here.
        const uint64_t cost = tx.size() + kTxLengthField;
        bool take = cost <= room_ - used_;
        bool alone = true;
        // One outpoint spent twice in a block makes the whole block invalid; the outpoints are claimed as
        // they are checked and given back if the transaction is left out. The descendants of a left-out
        // candidate cannot be placed either.
        claimed_.clear();
        parents_.clear();
        for (const TxIn& in : tx.inputs) {
            if (!take) break;
            if (const auto it = judged_.find(in.prevout.txid); it != judged_.end() && &it->second != &judged) {
                const Judged& parent = it->second;
                alone = false;
                take = parent.chosen;
                if (parent.chosen && in.prevout.index < parent.tx->outputs.size())
                    parents_.emplace(in.prevout, parent.tx->outputs[in.prevout.index]);
            }
            take = take && spent_.insert(in.prevout).second;
            if (take) claimed_.push_back(in.prevout);
        }
        // The fee as the block check computes it: inputs from the unspent set, else from an earlier chosen
        // transaction.
        int64_t input_total = 0;
        if (take) {
            const Judged* before = earlier && alone ? earlier->find(tx.get_txid()) : nullptr;
            if (before && before->alone) {
                take = before->valid;
                input_total = before->input_total;
            } else {
                // Scripts the pool's admission checked are checked again only if the outputs they spend changed.
                const std::optional<uint256>& checked = candidate.scripts_checked;
                take = chain.validate_transaction_published(tx, parents_, tip_height_, tip_time_, input_total, why_,
                                                            checked ? &*checked : nullptr);
            }
            judged.alone = alone;
            judged.valid = take;
            judged.input_total = input_total;
        }
        judged.chosen = take;
        if (!take) {
            for (const OutPoint& out : claimed_) spent_.erase(out);
            return judged;
        }
        int64_t fee = 0;
        if (checked_sub(input_total, tx.total_output_value(), fee) && fee > 0 &&
            !checked_add(total_fees_, fee, total_fees_)) {
            total_fees_ = std::numeric_limits<int64_t>::max();
        }
        used_ += cost;
        ++count_;
        return judged;
    }

    const Judged* find(const uint256& txid) const {
        const auto it = judged_.find(txid);
        return it == judged_.end() ? nullptr : &it->second;
    }
    int64_t total_fees() const { return total_fees_; }
    uint32_t count() const { return count_; }

private:
    uint32_t tip_height_;
    uint64_t tip_time_;
    uint64_t room_;
    uint64_t used_ = 0;
    int64_t total_fees_ = 0;
    uint32_t count_ = 0;
    std::unordered_map<uint256, Judged> judged_;        // every candidate judged, by txid
    std::unordered_set<OutPoint, OutPointHash> spent_;  // outpoints spent by chosen transactions
    std::map<OutPoint, TxOut> parents_;                 // the chosen parents' outputs the current candidate spends
    std::vector<OutPoint> claimed_;
    Refusal why_;
};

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

// The last template made, as text in pieces around what changes: the two members that differ per call
// ("curtime", "miningaddress") and the totals that follow the pool. While the tip stays, the template is
// brought up to date with the pool's changes (a transaction the pool's choice now takes after the others is
// judged and its entry appended; anything else makes the choice again, borrowing from the template before
// what still holds on the same tip: decoded transactions, verdicts on transactions alone, entry texts), and an
// unchanged tip and pool are answered with a copy of these bytes. The pieces are rewritten in place (the
// entries alternate between two buffers), so their buffers keep their pages from one template to the next. The mutex is held while a template is made, brought up to date or copied
// out: concurrent callers wait for that one instead of each making their own.
struct RpcServer::KeptTemplate {
    std::mutex mutex;
    bool valid = false;  // describes `tip` of `chain` and the pool `pool_id` at choice.version
    const Blockchain* chain = nullptr;
    uint64_t pool_id = 0;
    uint256 tip;
    uint32_t height = 0;  // of the tip
    uint64_t tip_time = 0;
    uint64_t room = 0;
    Mempool::KeptChoice choice;
    std::optional<TemplateSelection> selection;
    uint64_t chosen_afresh = 0;  // templates chosen from the whole pool

    std::string head;     // from "{" up to the value of "curtime"
    std::string middle;   // from after "curtime" up to the value of "miningaddress"
    std::string parent;   // "prevblocktime" and "previousblockhash"
    std::string totals;   // "total_fees" to "treasury_value"
    std::string entries;  // the members of "tx_data", the distribution first when one is due
    std::string earlier;  // the entries of the template made before, while the next is written on its tip
};

std::shared_ptr<RpcServer::KeptTemplate> RpcServer::make_kept_template() { return std::make_shared<KeptTemplate>(); }

uint64_t RpcServer::templates_chosen() const {
    std::lock_guard<std::mutex> lock(kept_template->mutex);
    return kept_template->chosen_afresh;
}

namespace {

void write_totals(const TemplateSelection& selection, std::string& totals) {
    totals.clear();
    totals.append(R"(,"total_fees":)");
    out::write_units(selection.total_fees(), totals);
    totals.append(R"(,"transactions":)");
    out::write_i32(selection.count(), totals);
    totals.append(R"(,"treasury_address":)");
    write_json_string(treasury::get_address(), totals);
    totals.append(R"(,"treasury_value":)");
    out::write_units(selection.total_fees() / 2, totals);
}

// Appends the transaction's member of "tx_data" to entries: copied from `earlier` where an earlier template on
// the same tip wrote it (`before`), else written; the record says where it lies now.
void append_entry(Judged& judged, const Judged* before, const std::string& earlier, std::string& entries) {
    if (!entries.empty()) entries.push_back(',');
    judged.text_at = entries.size();
    if (before && before->text_size != 0) {
        entries.append(earlier, before->text_at, before->text_size);
    } else {
        write_tx_entry_start(*judged.tx, entries);
        entries.push_back('}');
    }
    judged.text_size = entries.size() - judged.text_at;
}

}  // namespace

void RpcServer::write_getblocktemplate(const JsonValue& p, std::string& text) {
    Blockchain& chain = need(blockchain, kNoChain);
    Mempool& pool = need(mempool, kNoMempool);
    // The template names it back to the miner, which pays its coinbase to it.
    const std::string address = params::address(
        params::require(p, {"address", params::kMember | params::kElement}, "Mining address required"), "address");

    KeptTemplate& kept = *kept_template;
    std::lock_guard<std::mutex> lock(kept.mutex);
    for (int attempt = 1;; ++attempt) {
        bool followed = false;
        if (kept.valid && kept.chain == &chain && kept.pool_id == pool.id()) {
            // Tip and pool read as one pair: the chain publishes the pool that follows each block with it.
            std::vector<Mempool::BlockCandidate> added;
            followed = chain.read([&](const Blockchain::View& v) {
                return v.tip().best_hash == kept.tip && v.tip().height == kept.height &&
                       pool.follow_choice(kept.choice, added);
            });
            if (followed && !added.empty()) {
                // Not kept should the judging fail half-way.
                kept.valid = false;
                bool grew = false;
                for (const Mempool::BlockCandidate& c : added) {
                    Judged& judged = kept.selection->consider(chain, c, nullptr);
                    if (!judged.chosen) continue;
                    append_entry(judged, nullptr, kept.earlier, kept.entries);
                    grew = true;
                }
                if (grew) write_totals(*kept.selection, kept.totals);
                kept.valid = true;
            }
        }
        if (!followed) {
            ++kept.chosen_afresh;
            // Parent, height, bits, distribution and candidates all come from one published state, read
            // without the chain's lock.
            struct Basis {
                ChainState state;
                std::optional<uint64_t> best_time;
                uint32_t bits = 0;
                std::optional<Transaction> distribution;
                uint64_t room = 0;
                std::vector<Mempool::BlockCandidate> candidates;
            };
            kept.valid = false;
            // A template made before on the same tip lends its decoded transactions, its verdicts on
            // transactions alone and its entries' text.
            std::optional<TemplateSelection> before;
            Basis b = chain.read([&](const Blockchain::View& v) {
                Basis basis;
                basis.state = v.tip();
                if (kept.selection && kept.chain == &chain && kept.tip == basis.state.best_hash &&
                    kept.height == basis.state.height) {
                    before = std::move(kept.selection);
                    std::swap(kept.entries, kept.earlier);
                }
                kept.selection.reset();
                basis.best_time = v.tip_time();
                basis.bits = v.next_bits();
                basis.distribution = v.distribution_tx(basis.state.height + 1);
                uint64_t reserved = kEmptyBlockSize + kCoinbaseReserve;
                if (basis.distribution) reserved += kTxLengthField + basis.distribution->size();
                basis.room = reserved < kMaxBlockSize ? kMaxBlockSize - reserved : 0;
                basis.candidates = pool.choose_for_block(basis.room, kept.choice, [&](const uint256& txid) {
                    const Judged* j = before ? before->find(txid) : nullptr;
                    return j ? j->tx : SharedTransaction();
                });
                return basis;
            });
            if (!b.best_time) throw std::runtime_error("No best block found");
            const uint32_t height = b.state.height + 1;
            kept.chain = &chain;
            kept.pool_id = pool.id();
            kept.tip = b.state.best_hash;
            kept.height = b.state.height;
            kept.tip_time = *b.best_time;
            kept.room = b.room;

            // The members in key order, as a JSON object lists them.
            const int64_t reward = block_subsidy(height);
            kept.head.clear();
            kept.head.append(R"({"bits":)");
            out::write_i32(b.bits, kept.head);
            kept.head.append(R"(,"coinbasevalue":)");
            out::write_units(reward, kept.head);
            kept.head.append(R"(,"curtime":)");

            kept.middle.clear();
            kept.middle.append(R"(,"height":)");
            out::write_i32(height, kept.middle);
            kept.middle.append(R"(,"miner_reward":)");
            out::write_units(reward, kept.middle);
            kept.middle.append(R"(,"miningaddress":)");

            kept.parent.clear();
            kept.parent.append(R"(,"prevblocktime":)");
            out::write_i64(*b.best_time, kept.parent);
            kept.parent.append(R"(,"previousblockhash":)");
            out::write_hash(b.state.best_hash, kept.parent);

            // Each entry's hex is twice its wire form, beside a 64-digit id and the punctuation.
            size_t tx_text = 0;
            if (b.distribution) tx_text += 2 * wire_size(*b.distribution) + 128;
            for (const Mempool::BlockCandidate& c : b.candidates) tx_text += 2 * wire_size(*c.tx) + 96;
            kept.entries.clear();
            kept.entries.reserve(tx_text);
            if (b.distribution) {
                write_tx_entry_start(*b.distribution, kept.entries);
                kept.entries.append(R"(,"type":"treasury_distribution"})");
            }
            kept.selection.emplace(b.state.height, *b.best_time, b.room);
            const TemplateSelection* earlier = before ? &*before : nullptr;
            for (const Mempool::BlockCandidate& c : b.candidates) {
                Judged& judged = kept.selection->consider(chain, c, earlier);
                if (judged.chosen)
                    append_entry(judged, earlier ? earlier->find(c.tx->get_txid()) : nullptr, kept.earlier,
                                 kept.entries);
            }
            before.reset();
            write_totals(*kept.selection, kept.totals);
            kept.valid = true;
        }
        // A block connected meanwhile leaves this template describing a tip that is gone. After a few tries
        // it is given as it is, and made again for the next caller.
        if (chain.get_chain_state().best_hash != kept.tip) {
            kept.valid = false;
            if (attempt < kTemplateAttempts) continue;
        }
        break;
    }

    text.reserve(text.size() + kept.head.size() + kept.middle.size() + kept.parent.size() + kept.totals.size() +
                 kept.entries.size() + address.size() + 64);
    text.append(kept.head);
    out::write_i64(static_cast<uint64_t>(unix_now()), text);
    text.append(kept.middle);
    write_json_string(address, text);
    text.append(kept.parent);
    text.append(kept.totals);
    text.append(R"(,"tx_data":[)");
    text.append(kept.entries);
    text.append(R"(],"version":1})");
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
