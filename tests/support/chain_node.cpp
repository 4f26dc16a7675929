/*
 * Connects a chain and memory pool, kept in a temporary directory, to a test network node, and
 * advances node clocks until a test's condition holds.
 */
#include "support/chain_node.h"

#include <thread>

namespace zelmor::testing {

ChainNode::ChainNode(const std::string& ip, uint64_t max_inbound, uint64_t max_outbound)
    : chain(chain_dir.path(), &pool), node(ip, max_inbound, max_outbound) {
    if (!chain.initialize(testsupport::kGenesisMessage)) throw std::runtime_error("chain did not start");
    node.net.set_blockchain(&chain);
    node.net.set_mempool(&pool);
}

bool ChainNode::add_blocks(const std::vector<Block>& blocks) {
    for (const Block& b : blocks) {
        std::string err;
        // Stops at the first rejected block; the blocks before it stay added and announced.
        if (!chain.add_block(b, err)) return false;
        node.net.broadcast_block(b);
    }
    return true;
}

bool drive_until(const std::vector<ChainNode*>& nodes, const std::function<bool()>& pred,
                 std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // Waits up to 300 ms of real time for pred, then advances each node by 10 so their
        // maintenance runs; the check after the deadline catches a state reached during the last
        // step.
        if (wait_for(pred, std::chrono::milliseconds(300))) return true;
        for (ChainNode* n : nodes) n->node.advance(10);
    }
    return pred();
}

}  // namespace zelmor::testing
