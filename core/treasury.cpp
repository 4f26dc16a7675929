/*
 * Derives a fixed treasury key hash and address from a constant seed text, divides a treasury
 * amount among miners in proportion to their counts, and builds and checks the transaction that
 * pays it out. The builder and the validator both call calculate_distribution, so with the same
 * amount and miner map the validator recomputes what the builder paid. The distribution
 * transaction has one marker input whose signature field carries the height as four little-endian
 * bytes. The coinbase builder reaches the same key hash through get_pubkey_hash.
 */
#include "core/treasury.h"

#include "core/crypto.h"
#include "core/log_line.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <iostream>
#include <optional>

namespace zelmor::treasury {
namespace {

const char kSeedText[] = "ZelmorNetworkTreasury_v1_Autonomous_NoPrivKey_2024";

struct TreasuryKey {
    std::vector<uint8_t> pubkey_hash;
    std::string address;
};

// A function-local static: the chain's validation and the RPC threads may both make the first call.
const TreasuryKey& treasury_key() {
    static const TreasuryKey key = [] {
        TreasuryKey k;
        // The trailing null is excluded by `sizeof - 1`. Changing any byte of the seed moves the
        // treasury to a different key hash and address.
        k.pubkey_hash = crypto::hash160(std::vector<uint8_t>(kSeedText, kSeedText + sizeof(kSeedText) - 1));
        // The address is encoded with version byte 0.
        k.address = crypto::hash160_to_address(k.pubkey_hash, 0);
        return k;
    }();
    return key;
}

using KeyHash = std::array<uint8_t, 20>;

// Only 20-byte hashes can name a recipient; any other length (a hash-time-locked output's) matches none.
std::optional<KeyHash> to_key_hash(const std::vector<uint8_t>& bytes) {
    if (bytes.size() != 20) return std::nullopt;
    KeyHash hash;
    std::copy(bytes.begin(), bytes.end(), hash.begin());
    return hash;
}

// std::to_string has no overload for __int128, so the digits are produced here from least to most
// significant. Each remainder is made non-negative individually rather than negating `v`, which
// keeps the most negative value from overflowing. For example, -123 yields 3, 2, 1, and then the
// sign, giving "-123".
std::string to_decimal(__int128 v) {
    if (v == 0) return "0";
    const bool negative = v < 0;
    std::string digits;
    while (v != 0) {
        const int d = static_cast<int>(v % 10);
        digits.insert(digits.begin(), static_cast<char>('0' + (d < 0 ? -d : d)));
        v /= 10;
    }
    if (negative) digits.insert(digits.begin(), '-');
    return digits;
}

uint64_t now_seconds() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

}  // namespace

const std::vector<uint8_t>& get_pubkey_hash() { return treasury_key().pubkey_hash; }

const std::string& get_address() { return treasury_key().address; }

// Each miner's share is floor(amount * count / total). For example, amount 100 with a:1 and b:2
// gives a 33 and b 66; the remaining 1 goes to b, making 67. An empty map means nothing is paid.
std::map<std::string, int64_t> calculate_distribution(int64_t amount, const std::map<std::string, uint32_t>& miners) {
    std::map<std::string, int64_t> distribution;
    if (amount <= 0 || miners.empty()) return distribution;
    uint64_t total = 0;
    for (const auto& [address, count] : miners) total += count;
    // This covers a non-empty miner map whose counts are all zero.
    if (total == 0) return distribution;

    int64_t distributed = 0;
    const std::string* top_miner = nullptr;
    uint32_t best_count = 0;
    for (const auto& [address, count] : miners) {
        // Exact product: amount * count can exceed 64 bits; the share itself never exceeds amount.
        const int64_t share = static_cast<int64_t>(static_cast<__int128>(amount) * count / total);
        // A skipped share is not lost. Its value stays in `amount - distributed` and goes to the
        // top miner.
        if (share < kMinimumShare) continue;
        distribution[address] = share;
        distributed += share;
        // The comparison is strict, so among paid miners with equal counts the first in map order
        // keeps the remainder.
        if (count > best_count) {
            top_miner = &address;
            best_count = count;
        }
    }
    const int64_t remainder = amount - distributed;
    // When no share reaches the minimum, `top_miner` stays null and the map stays empty.
    if (remainder > 0 && top_miner != nullptr) distribution[*top_miner] += remainder;
    return distribution;
}

// Outputs follow the map's address order. Each output pays a miner's computed share to that
// address's key hash.
Transaction create_distribution_tx(int64_t amount, const std::map<std::string, uint32_t>& miners, uint32_t height) {
    Transaction tx;
    tx.type = TREASURY_DISTRIBUTION;
    tx.version = 1;
    tx.locktime = 0;
    tx.timestamp = now_seconds();

    TxIn input;
    input.prevout.txid = uint256();
    input.prevout.index = DISTRIBUTION_MARKER_INDEX;
    input.signature = {static_cast<uint8_t>(height), static_cast<uint8_t>(height >> 8),
                       static_cast<uint8_t>(height >> 16), static_cast<uint8_t>(height >> 24)};
    input.sequence = SEQUENCE_FINAL;
    tx.inputs.push_back(std::move(input));

    for (const auto& [address, value] : calculate_distribution(amount, miners)) {
        try {
            // A skipped address's share is not reassigned, so the outputs can total less than
            // `amount`.
            tx.outputs.emplace_back(value, crypto::address_to_hash160(address));
        } catch (const std::exception& e) {
            log_line(std::cerr, "[Treasury] Skipping invalid miner address '", address, "': ", e.what());
        }
    }
    return tx;
}

bool validate_distribution_tx(const Transaction& tx, int64_t amount, const std::map<std::string, uint32_t>& miners,
                              uint32_t height, std::string& error) {
    if (tx.type != TREASURY_DISTRIBUTION) {
        error = "Distribution tx has wrong type";
        return false;
    }
    if (tx.inputs.size() != 1) {
        error = "Distribution tx must have exactly one input";
        return false;
    }
    const TxIn& input = tx.inputs[0];
    if (!input.prevout.is_distribution_marker()) {
        error = "Distribution tx input has invalid prevout";
        return false;
    }
    // Longer fields are accepted; only the first four bytes are read as the height.
    if (input.signature.size() < 4) {
        error = "Distribution tx signature too short";
        return false;
    }
    const uint32_t encoded = static_cast<uint32_t>(input.signature[0]) |
                             static_cast<uint32_t>(input.signature[1]) << 8 |
                             static_cast<uint32_t>(input.signature[2]) << 16 |
                             static_cast<uint32_t>(input.signature[3]) << 24;
    if (encoded != height) {
        error = "Distribution tx encodes wrong height (" + std::to_string(encoded) + " vs expected " +
                std::to_string(height) + ")";
        return false;
    }

    const std::map<std::string, int64_t> distribution = calculate_distribution(amount, miners);
    // Nothing to pay out: the period settles without a distribution transaction, so none may be carried.
    if (distribution.empty()) {
        error = "Distribution tx not expected (distribution is empty)";
        return false;
    }
    // Outputs carry key hashes rather than addresses, so the expected payments are keyed by the
    // decoded 20-byte hash.
    std::map<KeyHash, int64_t> expected;
    for (const auto& [address, value] : distribution) {
        try {
            if (std::optional<KeyHash> hash = to_key_hash(crypto::address_to_hash160(address))) {
                expected[*hash] = value;
            }
        } catch (const std::exception&) {
            // An address that does not decode got no output from the builder either.
        }
    }

    // Exact sum: duplicate outputs to one recipient are allowed and could wrap a 64-bit total.
    __int128 sum = 0;
    for (const TxOut& out : tx.outputs) {
        const std::optional<KeyHash> hash = to_key_hash(out.get_pubkey_hash());
        const auto found = hash ? expected.find(*hash) : expected.end();
        if (found == expected.end()) {
            error = "Distribution tx contains unexpected output address";
            return false;
        }
        const __int128 difference = static_cast<__int128>(out.value) - found->second;
        // Each output may differ from its recipient's computed share by at most 1 in either
        // direction.
        if (difference > 1 || difference < -1) {
            error = "Distribution tx output amount mismatch (expected " + std::to_string(found->second) +
                    ", got " + std::to_string(out.value) + ")";
            return false;
        }
        sum += out.value;
    }
    // The tolerance of 1 per output cannot raise the total above `amount`.
    if (sum > amount) {
        error = "Distribution tx total outputs exceed treasury balance (" + to_decimal(sum) + " > " +
                std::to_string(amount) + ")";
        return false;
    }
    // With no outputs, the loop above accepted everything and the sum is 0. This refuses that case
    // whenever the amount is above 9,999 and miners exist.
    if (tx.outputs.empty() && amount > 9'999 && !miners.empty()) {
        error = "Distribution tx has no outputs but treasury has distributable balance";
        return false;
    }
    return true;
}

}  // namespace zelmor::treasury
