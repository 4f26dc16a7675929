// A network manager with a real chain and memory pool, for relay and
// synchronisation tests and benchmarks.
#pragma once

#include "chain/blockchain.h"
#include "chain/mempool.h"
#include "support/chain_fixture.h"
#include "support/scripted_peer.h"

#include <string>
#include <vector>

namespace zelmor::testing {

// Members are declared so that the manager stops before the chain and the
// pool go away.
class ChainNode {
public:
    explicit ChainNode(const std::string& ip, uint64_t max_inbound = 16, uint64_t max_outbound = 8);

    // Adds blocks the way a miner's submission does: to the chain (which
    // takes their transactions out of the pool when they join the active
    // chain), announced to the peers.
    bool add_blocks(const std::vector<Block>& blocks);
    uint32_t height() const { return chain.get_chain_state().height; }
    uint256 tip() const { return chain.get_chain_state().best_hash; }
    bool pool_has(const uint256& txid) const { return pool.get_transaction(txid).has_value(); }

    testsupport::TempDir chain_dir;
    Mempool pool{64'000'000};
    Blockchain chain;
    TestNode node;
};

// Keeps moving the clocks of the given nodes by a maintenance interval until
// pred() holds or `limit` real time has passed.
bool drive_until(const std::vector<ChainNode*>& nodes, const std::function<bool()>& pred,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(60000));

}  // namespace zelmor::testing
