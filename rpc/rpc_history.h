// One entry of an address's history as listtransactions writes it. Internal to rpc/ (and its tests).
#pragma once

#include "core/transaction.h"
#include "core/uint256.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zelmor::rpc {

// The facts of one entry; `tx` and `txid` point into a block the caller keeps alive while it writes.
struct HistoryEntry {
    const Transaction* tx = nullptr;
    const uint256* txid = nullptr;
    uint256 block_hash;
    uint32_t block_height = 0;
    uint32_t confirmations = 0;
    int64_t amount = 0;  // base units, negative for a send
    bool has_message = false;
    const char* category = "";
};

// Appends the entry's JSON object, members in key order, byte for byte as the JsonValue of the same
// fields would be written. `wire` is scratch room for the transaction's wire form, reused across calls.
void write_history_entry(const HistoryEntry& entry, std::string& out, std::vector<uint8_t>& wire);

}  // namespace zelmor::rpc
