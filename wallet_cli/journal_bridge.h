// The journal of outgoing transactions as the console drives it against a node: everything signed
// leaves through `send`, every look at the node settles the journal through `settle`, and History
// shows the journal's entries through `mirror`. The rule itself (which evidence moves an entry to
// which state) is the wallet library's; this class is the node I/O around it.
//
// Ownership: the wallet, the node client slot and the stream are borrowed and must outlive the
// bridge; the slot may be refilled (a new connection) between calls. The hooks are called on the
// caller's thread. Not copied or moved: it holds references.
#pragma once

#include "rpc/rpc_client.h"
#include "wallet/wallet.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace wallet_cli {

class JournalBridge {
public:
    // What the bridge borrows from the program around it.
    struct Hooks {
        // Whether node calls are made at all (the program is connected).
        std::function<bool()> connected;
        // A node call that started at this time got no answer: the program decides whether the node
        // is gone.
        std::function<void(std::chrono::steady_clock::time_point started)> call_failed;
        // Saves the wallet file; false (after saying so) when it could not be written.
        std::function<bool()> save;
        std::function<int64_t()> now;  // seconds since 1970
    };

    JournalBridge(zelmor::Wallet& wallet, std::shared_ptr<zelmor::rpc::RpcClient>& rpc, std::ostream& out,
                  Hooks hooks);
    JournalBridge(const JournalBridge&) = delete;
    JournalBridge& operator=(const JournalBridge&) = delete;

    // The node as the journal's rule asks it. Spends are cached for the life of the returned value:
    // take a fresh one for every look.
    zelmor::JournalNode node();
    // The one way anything signed leaves: written down in the journal, the wallet saved, then sent
    // (and what it stands on recorded). Empty (after saying why) when it could not be written down:
    // then nothing was sent.
    std::optional<zelmor::JournalState> send(const zelmor::Transaction& tx, zelmor::JournalEntry entry);
    // Brings every unresolved entry to what the node says (sending each again as the same bytes,
    // parents first), tells what changed, and shows them in the history.
    bool settle();
    // History records for the journal's entries, marked with their state.
    void mirror();
    // The node's last refusal of an entry, or why no answer came.
    std::string refusal(const zelmor::uint256& txid) const;
    // The words for an entry's state, telling a conflict in the node's pool and an older file's send
    // apart from a plain missing answer.
    std::string entry_words(const zelmor::uint256& txid) const;
    // Words for a journal state, as every screen shows it.
    static const char* state_words(zelmor::JournalState state);
    // The node's gettransaction for a transaction on its chain, without a line on the screen: empty
    // when the node could not be asked, an empty value when it holds no such transaction.
    std::optional<std::optional<zelmor::rpc::JsonValue>> chain_transaction(const zelmor::uint256& txid);

    // Every call to the node goes through here to the node: none while the program is offline, and a failure handed to the hook.
    template <class Call>
    auto node_call(Call&& call) {
        using Result = std::invoke_result_t<Call&, zelmor::rpc::RpcClient&>;
        if (!hooks_.connected() || !rpc_) return Result{};
        const auto started = std::chrono::steady_clock::now();
        Result result = call(*rpc_);
        if (!result) hooks_.call_failed(started);
        return result;
    }

    // Finished journal entries are kept this deep (or this long, when failed) for the screens.
    static constexpr int32_t kKeepDepth = zelmor::kJournalSettledDepth;  // no reorganisation reaches deeper
    static constexpr int64_t kKeepFailedSeconds = 7 * 86400;

private:
    // Node answers cached for one look at the journal: each address's list of the active chain's
    // transactions, what the pool holds of the ids asked, and the chain's answer for each id.
    struct LookCache;

    // The node's gettransaction answer, once per look.
    std::optional<std::optional<zelmor::rpc::JsonValue>> chain_transaction(const zelmor::uint256& txid,
                                                                           LookCache& cache);
    // Whether the node's pool holds a transaction (and its bytes); the look's first question asks for
    // every id the journal may need at once.
    std::optional<zelmor::rpc::PoolTx> in_pool(const zelmor::uint256& txid, LookCache& cache);
    // Where the node holds a transaction: its pool, else its active chain.
    std::optional<zelmor::JournalPlace> place(const zelmor::uint256& txid, LookCache& cache);
    // Whether the active chain spends an output, and by which transaction.
    std::optional<zelmor::JournalSpend> chain_spender(const zelmor::OutPoint& outpoint, LookCache& cache);
    // A transaction on the node's chain or in its pool.
    std::optional<zelmor::JournalNode::Found> lookup(const zelmor::uint256& txid, LookCache& cache);
    // What an entry moves for this wallet's balance: what it pays here less this wallet's coins it
    // spends (a claim or refund spends none: what it pays here arrived).
    int64_t net_amount(const zelmor::JournalEntry& e, const zelmor::Transaction& tx) const;

    zelmor::Wallet& wallet_;
    std::shared_ptr<zelmor::rpc::RpcClient>& rpc_;
    std::ostream& out_;
    Hooks hooks_;
};

}  // namespace wallet_cli
