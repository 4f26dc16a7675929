// The treasury: half of every block's fees go to a key hash that no private key controls, and at each
// distribution height the frozen balance is paid out to the period's miners in proportion to their blocks.
//
// An empty distribution (amount of 1 to 9,999 units, or every miner's share below 10,000 units) requires no
// distribution transaction: the period settles and its balance rolls over. Then:
//   - calculate_distribution returns an empty map;
//   - create_distribution_tx returns a transaction without outputs, which callers treat as "no transaction";
//   - validate_distribution_tx refuses every transaction, with "Distribution tx not expected (distribution
//     is empty)", so a block at that height must carry none.
// So a block at a pending distribution height needs a distribution transaction exactly when
// calculate_distribution(pending_amount, miners) is not empty, and whenever it carries one, that transaction
// must pass validate_distribution_tx.
#pragma once

#include "core/transaction.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zelmor::treasury {

// Shares below this many units are dropped; the top miner receives them through the remainder.
inline constexpr int64_t kMinimumShare = 10'000;

// HASH160 of the 50 ASCII bytes "ZelmorNetworkTreasury_v1_Autonomous_NoPrivKey_2024" (20 bytes), and its
// version-0 address. Computed once per process, safely on first use from any thread.
const std::vector<uint8_t>& get_pubkey_hash();
const std::string& get_address();

// Miner address -> blocks found in the period; the map's order is the order of every walk.
std::map<std::string, int64_t> calculate_distribution(int64_t amount, const std::map<std::string, uint32_t>& miners);

// The type-3 transaction paying calculate_distribution(amount, miners) for the block at height. A miner
// address that does not decode is logged to standard error and left out.
Transaction create_distribution_tx(int64_t amount, const std::map<std::string, uint32_t>& miners, uint32_t height);

// On failure sets error to one message and returns false; on success leaves error untouched.
bool validate_distribution_tx(const Transaction& tx, int64_t amount, const std::map<std::string, uint32_t>& miners,
                              uint32_t height, std::string& error);

}  // namespace zelmor::treasury
