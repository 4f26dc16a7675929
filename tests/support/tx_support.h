// Keys, scripts and transactions shared by the ledger tests.
#pragma once

#include "core/transaction.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zelmor::test {

// A valid private key whose 32 bytes are all `fill` (1 to 0x7F are all in range).
std::vector<uint8_t> private_key(uint8_t fill);
std::vector<uint8_t> public_key(uint8_t fill);
std::vector<uint8_t> key_hash(uint8_t fill);
std::string address(uint8_t fill);

std::vector<uint8_t> bytes(const std::string& hex);
std::string hex(const std::vector<uint8_t>& bytes);

// A txid whose bytes are `fill` (for outpoints of made-up transactions).
uint256 txid_of(uint8_t fill);

// A spendable pay-to-public-key-hash output of `value` to the key `owner`, with its outpoint.
std::pair<OutPoint, TxOut> coin(uint8_t txid_fill, uint32_t index, int64_t value, uint8_t owner);

}  // namespace zelmor::test
