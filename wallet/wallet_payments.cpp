// Fees, input selection, reserved inputs, and the building of payments and messages.

#include "wallet/wallet.h"

#include <algorithm>
#include <limits>

#include "core/amount.h"
#include "core/crypto.h"

namespace zelmor {
namespace {

constexpr int64_t kFeePerByte = 100;         // base units per estimated byte
constexpr int64_t kBaseSize = 100;           // estimated bytes of a transaction without inputs or outputs
constexpr int64_t kInputSize = 150;          // estimated bytes per input
constexpr int64_t kOutputSize = 50;          // estimated bytes per output
constexpr int64_t kMessageOverhead = 100;    // estimated bytes of an encrypted-message record
constexpr int64_t kMessageSurcharge = 10000; // flat price of carrying a message
constexpr int64_t kMinFee = 10000;           // no estimate is below this
constexpr size_t kMaxMessageBytes = 512;     // longest text of a message-only transaction

const char* const kNeedRecipientKey =
    "Recipient public key required for encrypted messages. The recipient must send at least one "
    "transaction first to reveal their public key.";

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// Saturating arithmetic on non-negative terms of the fee estimate: an absurd count gives
// the largest fee, never a wrapped (possibly small or negative) one.
int64_t sat_mul(int64_t a, int64_t b) {
    int64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? kInt64Max : r;
}

int64_t sat_add(int64_t a, int64_t b) {
    int64_t r = 0;
    return checked_add(a, b, r) ? r : kInt64Max;
}

int64_t count_to_int64(uint64_t v) {
    return v > static_cast<uint64_t>(kInt64Max) ? kInt64Max : static_cast<int64_t>(v);
}

using Candidates = std::vector<std::pair<OutPoint, TxOut>>;

// Takes candidates in their order (outpoint order) until their sum reaches `target`.
// False when they run out first or a sum would overflow.
bool select_inputs(const Candidates& candidates, int64_t target, Candidates& selection) {
    int64_t sum = 0;
    for (const auto& candidate : candidates) {
        if (!checked_add(sum, candidate.second.value, sum)) return false;
        selection.push_back(candidate);
        if (sum >= target) return true;
    }
    return false;
}

// The builder reports its own refusals as a transaction with no inputs and no outputs.
bool builder_failed(const Transaction& tx) {
    return tx.inputs.empty() && tx.outputs.empty();
}

}  // namespace

int64_t Wallet::estimate_transaction_fee(uint64_t inputs, uint64_t outputs, bool has_message,
                                         uint64_t message_len) const {
    const int64_t size = sat_add(sat_add(kBaseSize, sat_mul(kInputSize, count_to_int64(inputs))),
                                 sat_mul(kOutputSize, count_to_int64(outputs)));
    int64_t fee = 0;
    if (!has_message) {
        fee = sat_mul(kFeePerByte, size);
    } else {
        const int64_t len = count_to_int64(message_len);
        const int64_t bytes = sat_add(sat_add(size, kMessageOverhead), len);
        fee = sat_add(sat_add(sat_mul(kFeePerByte, bytes), sat_mul(kFeePerByte, len)), kMessageSurcharge);
    }
    return fee < kMinFee ? kMinFee : fee;
}

std::vector<std::pair<OutPoint, TxOut>> Wallet::get_spendable_utxos(const UTXOSet& utxo_set) const {
    std::lock_guard<std::mutex> lock(mutex);
    Candidates all = utxo_set.get_utxos_for_address(crypto::hash160(public_key));
    // Inputs of journal entries that may still confirm: spending one again could pay twice.
    std::set<OutPoint> reserved;
    for (const JournalEntry& e : journal) {
        if (e.state != JournalState::failed) reserved.insert(e.inputs.begin(), e.inputs.end());
    }
    Candidates spendable;
    spendable.reserve(all.size());
    for (auto& candidate : all) {
        if (pending_inputs.count(candidate.first) == 0 && reserved.count(candidate.first) == 0) {
            spendable.push_back(std::move(candidate));
        }
    }
    return spendable;
}

void Wallet::add_pending_input(const OutPoint& outpoint) {
    std::lock_guard<std::mutex> lock(mutex);
    pending_inputs.insert(outpoint);
}

void Wallet::remove_pending_input(const OutPoint& outpoint) {
    std::lock_guard<std::mutex> lock(mutex);
    pending_inputs.erase(outpoint);
}

void Wallet::clear_pending_inputs() {
    std::lock_guard<std::mutex> lock(mutex);
    pending_inputs.clear();
}

std::set<OutPoint> Wallet::get_pending_inputs() const {
    std::lock_guard<std::mutex> lock(mutex);
    return pending_inputs;
}

std::optional<Transaction> Wallet::create_transaction(const std::string& to, int64_t amount, int64_t fee,
                                                      const UTXOSet& utxo_set,
                                                      const std::optional<std::string>& message,
                                                      const std::optional<std::vector<uint8_t>>& recipient_pubkey,
                                                      std::string& error) {
    const Candidates candidates = get_spendable_utxos(utxo_set);
    if (candidates.empty()) {
        error = "No spendable UTXOs";
        return std::nullopt;
    }
    if (message && !message->empty() && !recipient_pubkey) {
        error = kNeedRecipientKey;
        return std::nullopt;
    }
    int64_t target = 0;
    Candidates selection;
    if (!checked_add(amount, fee, target) || !select_inputs(candidates, target, selection)) {
        error = "Insufficient funds";
        return std::nullopt;
    }
    Transaction tx = Transaction::create_standard_tx(private_key, public_key, to, amount, selection, fee,
                                                     message, recipient_pubkey, error);
    if (builder_failed(tx)) return std::nullopt;
    return tx;
}

// The price of a message: its bytes plus the flat surcharge (the text is at most kMaxMessageBytes
// when it is used).
int64_t Wallet::message_price(size_t text_bytes) {
    return sat_add(sat_mul(kFeePerByte, static_cast<int64_t>(std::min<size_t>(text_bytes, kInt64Max / kFeePerByte))),
                   kMessageSurcharge);
}

std::optional<Transaction> Wallet::create_message_transaction(const std::string& to, const std::string& text,
                                                              int64_t extra_fee, const UTXOSet& utxo_set,
                                                              const std::optional<std::vector<uint8_t>>& recipient_pubkey,
                                                              std::string& error) {
    if (text.empty()) {
        error = "Message cannot be empty";
        return std::nullopt;
    }
    if (text.size() > kMaxMessageBytes) {
        error = "Message too long (max 512 characters)";
        return std::nullopt;
    }
    if (!recipient_pubkey) {
        error = kNeedRecipientKey;
        return std::nullopt;
    }
    const Candidates candidates = get_spendable_utxos(utxo_set);
    if (candidates.empty()) {
        error = "No spendable UTXOs";
        return std::nullopt;
    }
    int64_t fee = 0;
    Candidates selection;
    if (!checked_add(extra_fee, message_price(text.size()), fee) ||
        !select_inputs(candidates, fee, selection)) {
        error = "Insufficient funds for fees";
        return std::nullopt;
    }
    Transaction tx = Transaction::create_standard_tx(private_key, public_key, to, 0, selection, fee,
                                                     std::optional<std::string>(text), recipient_pubkey, error);
    if (builder_failed(tx)) return std::nullopt;
    return tx;
}

}  // namespace zelmor
