// One pooled transaction: made from its wire form, decoded back, and what it is charged against the limit.
#include "chain/mempool_entry.h"

#include <algorithm>
#include <new>

namespace zelmor {

using namespace mempool_detail;

Transaction Mempool::Entry::decode(bool keep_wire) const {
    std::vector<uint8_t> wire(bytes(), bytes() + size);
    Transaction tx = Transaction::deserialize(wire);
    // The pool computed both from these very bytes.
    tx.cached_txid = txid;
    tx.cached_size = size;
    if (keep_wire) tx.cached_serialization = std::move(wire);
    return tx;
}

Mempool::Entry* Mempool::Entry::create(const std::vector<uint8_t>& wire, const TxWireLayout& layout,
                                       const uint256& txid) {
    const size_t inputs = layout.inputs.size();
    void* raw = ::operator new(sizeof(Entry) + inputs * sizeof(uint32_t) + wire.size());
    Entry* e = new (raw) Entry;
    e->txid = txid;
    e->size = static_cast<uint32_t>(wire.size());
    e->input_count = static_cast<uint32_t>(inputs);
    e->output_count = static_cast<uint32_t>(layout.output_spans.size());
    std::copy(layout.inputs.begin(), layout.inputs.end(), e->offsets());
    e->outputs_offset = layout.outputs;
    std::memcpy(e->bytes(), wire.data(), wire.size());
    return e;
}

namespace mempool_detail {

namespace {

// A heap block of glibc's allocator: the request and an 8-byte header, rounded up to 16 bytes, at least 32.
constexpr uint64_t heap_block(uint64_t request) { return std::max<uint64_t>(32, (request + 8 + 15) & ~uint64_t{15}); }
// A node of the standard library's ordered containers: colour and three links ahead of the value.
constexpr uint64_t kTreeNodeHeader = 32;

}  // namespace

// The charge of an entry of `wire` bytes against the pool's limit: what it holds, and its share of every
// index. The entry is one heap block (header, input offsets, wire form); the pool keeps no decoded copy of
// the transaction. The id and outpoint tables run between 3/8 and 3/4 full as they grow, so an entry's slot
// (txid) and each of its input's slots (spent outpoints) count twice; the two sorted orders keep one pointer each in runs that are
// between half full and full, counted twice; each pay-to-key-hash output is a node of the address index.
// The map of entry sizes is not charged: it holds one node per distinct size, under 7 MB even for every
// size a pooled transaction can have. bench/mempool_bench.cpp sets the charge against the resident memory
// the process really gains.
uint64_t charge_for(uint64_t wire, uint64_t inputs, uint64_t key_outputs) {
    return heap_block(sizeof(Entry) + inputs * sizeof(uint32_t) + wire) + 2 * sizeof(TxidSlot) +
           inputs * 2 * sizeof(SpentSlot) + 2 * 2 * sizeof(Entry*) +
           key_outputs * heap_block(kTreeNodeHeader + sizeof(AddressSlot));
}

uint64_t key_outputs_of(const Transaction& tx) {
    uint64_t n = 0;
    for (const TxOut& out : tx.outputs) n += is_p2pkh_script(out.script_pubkey);
    return n;
}

}  // namespace mempool_detail

uint64_t Mempool::entry_usage(const Transaction& tx) {
    // The size admission counts: the wire form written afresh, whatever the transaction has cached.
    return charge_for(tx.serialize().size(), tx.inputs.size(), key_outputs_of(tx));
}

void Mempool::release(Entry* entry) {
    if (entry->holds.fetch_sub(1, std::memory_order_acq_rel) == 1) Entry::destroy(entry);
}

}  // namespace zelmor
