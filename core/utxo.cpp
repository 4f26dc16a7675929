#include "core/utxo.h"

#include "core/amount.h"
#include "core/serialize.h"
#include "platform/atomic_file.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace zelmor {

namespace {

int compare_keys(const UTXOSet::ByKeyHash::Key& a, const UTXOSet::ByKeyHash::Key& b) {
    if (a.size != b.size) return a.size < b.size ? -1 : 1;
    return a.size == 0 ? 0 : std::memcmp(a.data, b.data, a.size);
}

UTXOSet::ByKeyHash::Key probe(const std::vector<uint8_t>& pubkey_hash) {
    return {pubkey_hash.data(), pubkey_hash.size()};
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

// TxOut::get_pubkey_hash(output), without building the hash: every change to the set orders its output
// by it.
UTXOSet::ByKeyHash::Key UTXOSet::ByKeyHash::key_of(const TxOut& output) {
    const std::vector<uint8_t>& s = output.script_pubkey;
    if (s.size() == P2PKH_SCRIPT_SIZE && s[0] == OP_DUP && s[1] == OP_HASH160 && s[2] == 20 &&
        s[23] == OP_EQUALVERIFY && s[24] == OP_CHECKSIG) {
        return {s.data() + 3, 20};
    }
    return {output.pubkey_hash.data(), output.pubkey_hash.size()};
}

bool UTXOSet::ByKeyHash::operator()(const Stored* a, const Stored* b) const {
    const int c = compare_keys(key_of(a->second), key_of(b->second));
    return c != 0 ? c < 0 : a->first < b->first;
}

bool UTXOSet::ByKeyHash::operator()(const Stored* a, const Key& b) const {
    return compare_keys(key_of(a->second), b) < 0;
}

bool UTXOSet::ByKeyHash::operator()(const Key& a, const Stored* b) const {
    return compare_keys(a, key_of(b->second)) < 0;
}

void UTXOSet::put_locked(const OutPoint& outpoint, const TxOut& output) {
    const auto found = utxos.find(outpoint);
    if (found != utxos.end()) {
        TxOut copy = output;  // may throw; nothing has changed yet
        // The index entry is ordered by the old output: out while the output changes, back in after.
        auto held = by_key_hash.extract(&*found);
        found->second = std::move(copy);
        by_key_hash.insert(std::move(held));
        return;
    }
    const auto it = utxos.emplace_hint(found, outpoint, output);
    try {
        by_key_hash.insert(&*it);
    } catch (...) {
        utxos.erase(it);
        throw;
    }
}

void UTXOSet::erase_locked(const OutPoint& outpoint) {
    const auto it = utxos.find(outpoint);
    if (it == utxos.end()) return;
    by_key_hash.erase(&*it);
    utxos.erase(it);
}

void UTXOSet::clear_locked() {
    by_key_hash.clear();
    utxos.clear();
}

void UTXOSet::add_utxo(const OutPoint& outpoint, const TxOut& output) {
    std::lock_guard<std::mutex> lock(mutex);
    put_locked(outpoint, output);
}

void UTXOSet::remove_utxo(const OutPoint& outpoint) {
    std::lock_guard<std::mutex> lock(mutex);
    erase_locked(outpoint);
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
    prepared.index.resize(transactions.size());
    std::map<OutPoint, TxOut> staging;
    KeyIndex index_staging;
    size_t parked = 0;
    for (size_t t = 0; t < transactions.size(); ++t) {
        const Transaction& tx = transactions[t];
        const uint256 txid = tx.get_txid();
        prepared.outputs[t].reserve(tx.outputs.size());
        prepared.index[t].reserve(tx.outputs.size());
        for (size_t i = 0; i < tx.outputs.size(); ++i) {
            auto it = staging.emplace(OutPoint(txid, static_cast<uint32_t>(i)), tx.outputs[i]).first;
            // The node keeps its address when it moves into the set, so the index entry can point at it now.
            prepared.index[t].push_back(index_staging.extract(index_staging.insert(&*it).first));
            prepared.outputs[t].push_back(staging.extract(it));
        }
        // Each spent entry and each replaced output hands back at most one index entry.
        parked += tx.inputs.size() + tx.outputs.size();
    }
    prepared.unused_index.reserve(parked);
    return prepared;
}

void UTXOSet::apply_block(const std::vector<Transaction>& transactions, PreparedOutputs&& prepared,
                          std::vector<Entry>& released) {
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t t = 0; t < transactions.size(); ++t) {
        const Transaction& tx = transactions[t];
        if (t >= prepared.outputs.size() || prepared.outputs[t].size() != tx.outputs.size() ||
            t >= prepared.index.size() || prepared.index[t].size() != tx.outputs.size()) {
            apply_locked(tx);  // not prepared from these transactions
            continue;
        }
        for (const TxIn& in : tx.inputs) {
            if (in.prevout.is_null()) continue;
            const auto it = utxos.find(in.prevout);
            if (it == utxos.end()) continue;
            prepared.unused_index.push_back(by_key_hash.extract(&*it));
            released.push_back(utxos.extract(it));
        }
        for (size_t i = 0; i < tx.outputs.size(); ++i) {
            auto result = utxos.insert(std::move(prepared.outputs[t][i]));
            if (result.inserted) {
                by_key_hash.insert(std::move(prepared.index[t][i]));
                continue;
            }
            // As insert_or_assign: the newer output stands, in the node already in the set.
            auto held = by_key_hash.extract(&*result.position);
            std::swap(result.position->second, result.node.mapped());
            by_key_hash.insert(std::move(held));
            prepared.unused_index.push_back(std::move(prepared.index[t][i]));
            released.push_back(std::move(result.node));
        }
    }
}

void UTXOSet::apply_locked(const Transaction& tx) {
    for (const TxIn& in : tx.inputs) {
        // The distribution marker finds no entry and is passed over like any missing one.
        if (!in.prevout.is_null()) erase_locked(in.prevout);
    }
    const uint256 txid = tx.get_txid();
    for (size_t i = 0; i < tx.outputs.size(); ++i) put_locked(OutPoint(txid, static_cast<uint32_t>(i)), tx.outputs[i]);
}

void UTXOSet::unapply_transaction(const Transaction& tx) {
    std::lock_guard<std::mutex> lock(mutex);
    const uint256 txid = tx.get_txid();
    for (size_t i = 0; i < tx.outputs.size(); ++i) erase_locked(OutPoint(txid, static_cast<uint32_t>(i)));
}

int64_t UTXOSet::get_balance(const std::vector<uint8_t>& pubkey_hash) const {
    std::lock_guard<std::mutex> lock(mutex);
    SaturatingSum balance;
    const auto [first, last] = by_key_hash.equal_range(probe(pubkey_hash));
    for (auto it = first; it != last; ++it) balance.add((*it)->second.value);
    return balance.value();
}

std::vector<std::pair<OutPoint, TxOut>> UTXOSet::get_utxos_for_address(
    const std::vector<uint8_t>& pubkey_hash) const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::pair<OutPoint, TxOut>> result;
    // One key hash's entries lie together, in outpoint order.
    const auto [first, last] = by_key_hash.equal_range(probe(pubkey_hash));
    for (auto it = first; it != last; ++it) result.emplace_back(**it);
    return result;
}

uint64_t UTXOSet::count_for_address(const std::vector<uint8_t>& pubkey_hash) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto [first, last] = by_key_hash.equal_range(probe(pubkey_hash));
    return static_cast<uint64_t>(std::distance(first, last));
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
    clear_locked();
}

void UTXOSet::swap(UTXOSet& other) {
    if (this == &other) return;
    std::scoped_lock lock(mutex, other.mutex);
    // The index points into map nodes, which move with their map.
    utxos.swap(other.utxos);
    by_key_hash.swap(other.by_key_hash);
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

    clear_locked();
    uint32_t count = 0;
    if (left < 4 || !read_u32(in, count)) return false;
    left -= 4;

    std::vector<uint8_t> outpoint_bytes;
    std::vector<uint8_t> output_bytes;
    for (uint32_t n = 0; n < count; ++n) {
        if (!read_record(in, left, outpoint_bytes)) {
            clear_locked();
            return false;
        }
        size_t offset = 0;
        const OutPoint outpoint = OutPoint::deserialize(outpoint_bytes, offset);
        if (!read_record(in, left, output_bytes)) {
            clear_locked();
            return false;
        }
        offset = 0;
        put_locked(outpoint, TxOut::deserialize(output_bytes, offset));
    }
    return true;
}

}  // namespace zelmor
