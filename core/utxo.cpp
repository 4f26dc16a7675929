#include "core/utxo.h"

#include "core/amount.h"
#include "core/serialize.h"
#include "platform/atomic_file.h"

#include <algorithm>
#include <fstream>

namespace zelmor {

namespace {

// TxOut::get_pubkey_hash(output) == pubkey_hash, without building the hash: address
// queries scan the whole set.
bool pays(const TxOut& output, const std::vector<uint8_t>& pubkey_hash) {
    const std::vector<uint8_t>& s = output.script_pubkey;
    if (s.size() == P2PKH_SCRIPT_SIZE && s[0] == OP_DUP && s[1] == OP_HASH160 && s[2] == 20 &&
        s[23] == OP_EQUALVERIFY && s[24] == OP_CHECKSIG) {
        return pubkey_hash.size() == 20 && std::equal(s.begin() + 3, s.begin() + 23, pubkey_hash.begin());
    }
    return output.pubkey_hash == pubkey_hash;
}

bool read_u32(std::istream& in, uint32_t& v) {
    uint8_t b[4];
    if (!in.read(reinterpret_cast<char*>(b), 4)) return false;
    v = read_u32_le(b);
    return true;
}

// Reads a length-prefixed record. The length comes from the file, so it is checked
// against what the file still holds before anything is allocated.
bool read_record(std::istream& in, uint64_t& left, std::vector<uint8_t>& out) {
    uint32_t length = 0;
    if (left < 4 || !read_u32(in, length)) return false;
    left -= 4;
    if (length > left) return false;
    out.resize(length);
    if (length > 0 && !in.read(reinterpret_cast<char*>(out.data()), length)) return false;
    left -= length;
    return true;
}

void write_record(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
    write_u32_le(out, static_cast<uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

void UTXOSet::add_utxo(const OutPoint& outpoint, const TxOut& output) {
    std::lock_guard<std::mutex> lock(mutex);
    utxos.insert_or_assign(outpoint, output);
}

void UTXOSet::remove_utxo(const OutPoint& outpoint) {
    std::lock_guard<std::mutex> lock(mutex);
    utxos.erase(outpoint);
}

bool UTXOSet::has_utxo(const OutPoint& outpoint) const {
    std::lock_guard<std::mutex> lock(mutex);
    return utxos.count(outpoint) != 0;
}

std::optional<TxOut> UTXOSet::get_utxo(const OutPoint& outpoint) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = utxos.find(outpoint);
    if (it == utxos.end()) return std::nullopt;
    return it->second;
}

void UTXOSet::apply_transaction(const Transaction& tx) {
    std::lock_guard<std::mutex> lock(mutex);
    apply_locked(tx);
}

void UTXOSet::apply_block(const std::vector<Transaction>& transactions) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const Transaction& tx : transactions) apply_locked(tx);
}

UTXOSet::PreparedOutputs UTXOSet::prepare_outputs(const std::vector<Transaction>& transactions) {
    PreparedOutputs prepared;
    prepared.outputs.resize(transactions.size());
    std::map<OutPoint, TxOut> staging;
    for (size_t t = 0; t < transactions.size(); ++t) {
        const Transaction& tx = transactions[t];
        const uint256 txid = tx.get_txid();
        prepared.outputs[t].reserve(tx.outputs.size());
        for (size_t i = 0; i < tx.outputs.size(); ++i) {
            auto it = staging.emplace(OutPoint(txid, static_cast<uint32_t>(i)), tx.outputs[i]).first;
            prepared.outputs[t].push_back(staging.extract(it));
        }
    }
    return prepared;
}

void UTXOSet::apply_block(const std::vector<Transaction>& transactions, PreparedOutputs&& prepared,
                          std::vector<Entry>& released) {
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t t = 0; t < transactions.size(); ++t) {
        const Transaction& tx = transactions[t];
        if (t >= prepared.outputs.size() || prepared.outputs[t].size() != tx.outputs.size()) {
            apply_locked(tx);  // not prepared from these transactions
            continue;
        }
        for (const TxIn& in : tx.inputs) {
            if (in.prevout.is_null()) continue;
            if (Entry spent = utxos.extract(in.prevout)) released.push_back(std::move(spent));
        }
        for (Entry& entry : prepared.outputs[t]) {
            auto result = utxos.insert(std::move(entry));
            if (!result.inserted) {
                // As insert_or_assign: the newer output stands.
                std::swap(result.position->second, result.node.mapped());
                released.push_back(std::move(result.node));
            }
        }
    }
}

void UTXOSet::apply_locked(const Transaction& tx) {
    for (const TxIn& in : tx.inputs) {
        // The distribution marker finds no entry and is passed over like any missing one.
        if (!in.prevout.is_null()) utxos.erase(in.prevout);
    }
    const uint256 txid = tx.get_txid();
    for (size_t i = 0; i < tx.outputs.size(); ++i) {
        utxos.insert_or_assign(OutPoint(txid, static_cast<uint32_t>(i)), tx.outputs[i]);
    }
}

void UTXOSet::unapply_transaction(const Transaction& tx) {
    std::lock_guard<std::mutex> lock(mutex);
    const uint256 txid = tx.get_txid();
    for (size_t i = 0; i < tx.outputs.size(); ++i) {
        utxos.erase(OutPoint(txid, static_cast<uint32_t>(i)));
    }
}

int64_t UTXOSet::get_balance(const std::vector<uint8_t>& pubkey_hash) const {
    std::lock_guard<std::mutex> lock(mutex);
    SaturatingSum balance;
    for (const auto& [outpoint, output] : utxos) {
        if (pays(output, pubkey_hash)) balance.add(output.value);
    }
    return balance.value();
}

std::vector<std::pair<OutPoint, TxOut>> UTXOSet::get_utxos_for_address(
    const std::vector<uint8_t>& pubkey_hash) const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::pair<OutPoint, TxOut>> result;
    for (const auto& entry : utxos) {
        if (pays(entry.second, pubkey_hash)) result.push_back(entry);
    }
    return result;
}

std::vector<std::pair<OutPoint, TxOut>> UTXOSet::get_all() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::pair<OutPoint, TxOut>> result;
    result.reserve(utxos.size());
    result.assign(utxos.begin(), utxos.end());
    return result;
}

uint64_t UTXOSet::size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return utxos.size();
}

void UTXOSet::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    utxos.clear();
}

void UTXOSet::swap(UTXOSet& other) {
    if (this == &other) return;
    std::scoped_lock lock(mutex, other.mutex);
    utxos.swap(other.utxos);
}

bool UTXOSet::save_to_file(const std::string& path) const {
    std::vector<uint8_t> data;
    {
        std::lock_guard<std::mutex> lock(mutex);
        write_u32_le(data, static_cast<uint32_t>(utxos.size()));
        for (const auto& [outpoint, output] : utxos) {
            write_record(data, outpoint.serialize());
            write_record(data, output.serialize());
        }
    }
    // Never rewritten in place: a crash or a full disk leaves the old set whole;
    // and never put in the place of a device or a directory.
    return platform::replaceable_path(path) && platform::write_file_atomically(path, data, 0644);
}

bool UTXOSet::load_from_file(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamoff file_size = in.tellg();
    in.seekg(0);
    uint64_t left = file_size > 0 ? static_cast<uint64_t>(file_size) : 0;

    utxos.clear();
    uint32_t count = 0;
    if (left < 4 || !read_u32(in, count)) return false;
    left -= 4;

    std::vector<uint8_t> outpoint_bytes;
    std::vector<uint8_t> output_bytes;
    for (uint32_t n = 0; n < count; ++n) {
        if (!read_record(in, left, outpoint_bytes)) {
            utxos.clear();
            return false;
        }
        size_t offset = 0;
        const OutPoint outpoint = OutPoint::deserialize(outpoint_bytes, offset);
        if (!read_record(in, left, output_bytes)) {
            utxos.clear();
            return false;
        }
        offset = 0;
        utxos.insert_or_assign(outpoint, TxOut::deserialize(output_bytes, offset));
    }
    return true;
}

}  // namespace zelmor
