// Every peer-to-peer payload reader and the frame reader: entries read back as the bytes they came
// from, counts never exceed what the bytes hold, and nothing is allocated from a count alone.
#include "fuzz_support.h"
#include "net/message.h"

using namespace zelmor;
using namespace zelmor::network;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Bytes bytes(data, data + size);

    // INV and GETDATA: whole entries back to back.
    const std::vector<InvVector> inv = parse_inv_list(bytes);
    FUZZ_CHECK(inv.size() == size / kInvEntrySize);
    const fuzz::Bytes inv_again = serialize_inv_list(inv);
    FUZZ_CHECK(inv_again == fuzz::Bytes(bytes.begin(), bytes.begin() + inv.size() * kInvEntrySize));

    // ADDR: the count as announced, the entries that are there.
    if (std::optional<ParsedAddr> addr = parse_addr(bytes)) {
        FUZZ_CHECK(size >= 4);
        if (addr->too_many) {
            FUZZ_CHECK(addr->count > kMaxAddrEntries && addr->entries.empty());
        } else {
            FUZZ_CHECK(addr->entries.size() <= addr->count);
            FUZZ_CHECK(addr->entries.size() <= (size - 4) / kAddrEntrySize);
            const fuzz::Bytes again = serialize_addr(addr->entries);
            FUZZ_CHECK(std::equal(again.begin() + 4, again.end(), bytes.begin() + 4));
            for (const AddrEntry& e : addr->entries) e.ip_text();
        }
    } else {
        FUZZ_CHECK(size < 4);
    }

    // VERSION: what a receiver reads of it.
    if (std::optional<ReceivedVersion> v = parse_version(bytes)) {
        FUZZ_CHECK(size >= kVersionMinSize);
        FUZZ_CHECK(v->listen_port.has_value() == (size >= kVersionPortEnd));
    }

    // GETBLOCKS: two hashes, the rest ignored.
    if (std::optional<GetBlocksPayload> g = GetBlocksPayload::parse(bytes)) {
        FUZZ_CHECK(g->serialize() == fuzz::Bytes(bytes.begin(), bytes.begin() + kGetBlocksSize));
    }

    // A frame at the start of the bytes, under the receiver's limit and a small one.
    for (uint64_t limit : {kMaxPayload, uint64_t{64}}) {
        if (std::optional<Message> m = Message::deserialize(bytes, limit)) {
            FUZZ_CHECK(m->payload.size() <= limit);
            const fuzz::Bytes frame = m->serialize();
            FUZZ_CHECK(frame.size() == m->frame_size() && frame.size() <= size);
            FUZZ_CHECK(std::equal(frame.begin(), frame.end(), bytes.begin()));
        }
    }
    if (size >= kFrameHeaderSize) {
        const FrameHeader h = read_frame_header(bytes.data());
        if (h.magic_ok) FUZZ_CHECK(std::equal(kMagic.begin(), kMagic.end(), bytes.begin()));
    }
    return 0;
}
