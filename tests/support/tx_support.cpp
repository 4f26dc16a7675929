/*
 * Derives deterministic test keys from one fill byte, each step feeding the next: a 32-byte
 * private key, its public key, that key's hash160, then an address with version 0; also makes
 * made-up txids and coins.
 */
#include "support/tx_support.h"

#include "core/crypto.h"

namespace zelmor::test {

std::vector<uint8_t> private_key(uint8_t fill) { return std::vector<uint8_t>(32, fill); }

std::vector<uint8_t> public_key(uint8_t fill) {
    return crypto::derive_public_key(private_key(fill));
}

std::vector<uint8_t> key_hash(uint8_t fill) { return crypto::hash160(public_key(fill)); }

std::string address(uint8_t fill) { return crypto::hash160_to_address(key_hash(fill), 0); }

std::vector<uint8_t> bytes(const std::string& hex) { return crypto::hex_to_bytes(hex); }

std::string hex(const std::vector<uint8_t>& b) { return crypto::bytes_to_hex(b); }

uint256 txid_of(uint8_t fill) {
    uint256 v;
    v.data.fill(fill);
    return v;
}

// The txid fill and the owner fill are independent, so one owner can hold coins from several fake
// transactions.
std::pair<OutPoint, TxOut> coin(uint8_t txid_fill, uint32_t index, int64_t value, uint8_t owner) {
    return {OutPoint(txid_of(txid_fill), index), TxOut(value, key_hash(owner))};
}

}  // namespace zelmor::test
