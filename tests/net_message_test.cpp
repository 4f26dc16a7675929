// Frame and payload layouts of the peer-to-peer protocol.
#include "net/message.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace zelmor;
using namespace zelmor::network;

namespace {

// Builds a 9-byte frame header: the 4 magic bytes, one type byte, then the length as 4 bytes with
// the least significant first. For example, length 8 gives 08 00 00 00.
std::vector<uint8_t> header(uint8_t type, uint32_t length, const char* magic = "ZLMR") {
    std::vector<uint8_t> h(magic, magic + 4);
    h.push_back(type);
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(length >> (8 * i)));
    return h;
}

// Takes the first vector by value so it can append to it and return it without changing the
// caller's copy.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A hash whose 32 bytes all equal the fill byte, so entries built from different fills are easy to
// tell apart.
uint256 hash_of(uint8_t fill) { return uint256(std::vector<uint8_t>(32, fill)); }

}  // namespace

TEST(Frame, SerialisesHeaderThenPayload) {
    Message empty{MessageType::VERACK, {}};
    // A VERACK (type 2) with no payload serialises to the bare 9-byte header with length 0.
    EXPECT_EQ(empty.serialize(), header(2, 0));

    Message ping{MessageType::PING, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(ping.serialize(), cat(header(3, 8), ping.payload));
    // The frame size is the 9-byte header plus the 8 payload bytes, which is 17.
    EXPECT_EQ(ping.frame_size(), 17u);
}

TEST(Frame, DeserialiseCases) {
    struct Case {
        const char* name;
        std::vector<uint8_t> buffer;
        bool present;
        uint8_t type;
        size_t payload_size;
    };
    // A declared length one byte above 4,194,304, the largest payload accepted in the "exactly at
    // the limit" case. The whole oversize payload is present, so only the limit can cause the
    // refusal.
    std::vector<uint8_t> big_header = header(8, 4'194'305);
    std::vector<uint8_t> big = cat(big_header, std::vector<uint8_t>(4'194'305, 0xAA));
    std::vector<uint8_t> max = cat(header(8, 4'194'304), std::vector<uint8_t>(4'194'304, 0xAA));
    // An 8-byte buffer is one byte short of a header, so nothing is returned. The
    // incomplete-payload case declares 8 bytes but supplies 3. With two frames, only the first is
    // returned. Type 6 is returned as it stands.
    std::vector<Case> cases = {
        {"empty buffer", {}, false, 0, 0},
        {"8 bytes starting with the magic", {'Z', 'L', 'M', 'R', 2, 0, 0, 0}, false, 0, 0},
        {"9-byte header, length 0", header(2, 0), true, 2, 0},
        {"wrong magic", header(2, 0, "ZLMX"), false, 0, 0},
        {"incomplete payload", cat(header(3, 8), {1, 2, 3}), false, 0, 0},
        {"length above the limit, whole frame present", big, false, 0, 0},
        {"length exactly at the limit", max, true, 8, 4'194'304},
        {"two frames: the first only", cat(cat(header(3, 2), {7, 7}), header(4, 0)), true, 3, 2},
        {"type without meaning travels", header(6, 0), true, 6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Returns no message unless the buffer starts with a whole, valid frame whose length is
        // within kMaxPayload.
        std::optional<Message> m = Message::deserialize(c.buffer, kMaxPayload);
        ASSERT_EQ(m.has_value(), c.present);
        // A missing message has no fields to compare.
        if (!m) continue;
        EXPECT_EQ(static_cast<uint8_t>(m->type), c.type);
        EXPECT_EQ(m->payload.size(), c.payload_size);
    }
}

TEST(Frame, HeaderFields) {
    // The length 0x01020304 has a different value in each byte, so a byte put in the wrong place
    // would show. read_frame_header reads 9 bytes straight from the pointer.
    std::vector<uint8_t> h = header(14, 0x01020304);
    FrameHeader f = read_frame_header(h.data());
    EXPECT_TRUE(f.magic_ok);
    EXPECT_EQ(f.type, 14);
    EXPECT_EQ(f.length, 0x01020304u);
    // The magic is compared byte for byte, so the lowercase "zlmr" is rejected.
    EXPECT_FALSE(read_frame_header(header(14, 0, "zlmr").data()).magic_ok);
}

TEST(Inventory, EntryLayoutAndRoundTrip) {
    // Only the last hex byte is nonzero. In the serialised entry it appears right after the type
    // byte, and byte 32 holds the first hex byte.
    uint256 h = uint256::from_hex("00000000000000000000000000000000000000000000000000000000000000ff");
    InvVector inv{INV_BLOCK, h};
    std::vector<uint8_t> bytes = inv.serialize();
    // An entry is one type byte followed by the 32 hash bytes.
    ASSERT_EQ(bytes.size(), kInvEntrySize);
    EXPECT_EQ(bytes[0], INV_BLOCK);
    EXPECT_EQ(bytes[1], 0xff);  // least significant byte first
    EXPECT_EQ(bytes[32], 0x00);
    // The offset is read and written by deserialize, which advances it past each entry it reads.
    uint64_t offset = 0;
    InvVector back = InvVector::deserialize(bytes, offset);
    EXPECT_EQ(offset, kInvEntrySize);
    EXPECT_EQ(back.type, INV_BLOCK);
    EXPECT_EQ(back.hash, h);
}

TEST(Inventory, DeserialiseErrors) {
    std::vector<uint8_t> bytes = InvVector{INV_TX, hash_of(1)}.serialize();
    // With the offset at the end, not even the type byte is left, which gives the entry's own
    // error rather than the hash error.
    uint64_t at_end = bytes.size();
    try {
        InvVector::deserialize(bytes, at_end);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "InvVector: not enough data");
    }
    // With 1 to 32 bytes left, the type byte can be read but at most 31 of the 32 hash bytes
    // remain. One byte left holds only the type.
    for (size_t left : {1u, 2u, 17u, 32u}) {
        SCOPED_TRACE(left);
        uint64_t offset = bytes.size() - left;
        try {
            InvVector::deserialize(bytes, offset);
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Not enough bytes to deserialize uint256");
        }
        EXPECT_EQ(offset, bytes.size() - left + 1);  // the type byte stays consumed
    }
}

TEST(Inventory, ListReadsWholeEntriesOnly) {
    std::vector<InvVector> two = {{INV_TX, hash_of(1)}, {7, hash_of(2)}};
    std::vector<uint8_t> payload = serialize_inv_list(two);
    // Two entries of 33 bytes each make 66.
    ASSERT_EQ(payload.size(), 66u);
    struct Case {
        size_t size;
        size_t entries;
    };
    // One stray byte is added, so the 67-byte prefix ends in a fragment.
    std::vector<uint8_t> longer = payload;
    longer.push_back(INV_BLOCK);
    // The number of entries read is the prefix size divided by 33, rounded down: 32 gives 0, 65
    // gives 1, and 67 gives 2.
    for (Case c : std::vector<Case>{{0, 0}, {32, 0}, {33, 1}, {65, 1}, {66, 2}, {67, 2}}) {
        SCOPED_TRACE(c.size);
        std::vector<uint8_t> p(longer.begin(), longer.begin() + static_cast<std::ptrdiff_t>(c.size));
        std::vector<InvVector> read = parse_inv_list(p);
        ASSERT_EQ(read.size(), c.entries);
        for (size_t i = 0; i < read.size(); ++i) {
            EXPECT_EQ(read[i].type, two[i].type);  // unknown types are carried
            EXPECT_EQ(read[i].hash, two[i].hash);
        }
    }
}

TEST(Version, LayoutAsSent) {
    VersionPayload v{70015, 1, 0x0102030405060708, 1234, 8333, "ZelmorNode/v10.1.0"};
    std::vector<uint8_t> p = v.serialize();
    // The layout is 4 + 8 + 8 + 4 + 2 bytes of fixed fields, 1 length byte and the 18-byte string,
    // which makes 45.
    ASSERT_EQ(p.size(), 45u);
    // 70015 is 0x0001117F, written with the least significant byte first.
    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 4), (std::vector<uint8_t>{0x7F, 0x11, 0x01, 0x00}));
    EXPECT_EQ(p[4], 1);
    // The third field takes bytes 12 to 19, with its low byte 0x08 at 12 and its high byte 0x01 at
    // 19.
    EXPECT_EQ(p[12], 0x08);
    EXPECT_EQ(p[19], 0x01);
    EXPECT_EQ(p[20], 1234 & 0xFF);
    EXPECT_EQ(p[21], 1234 >> 8);
    EXPECT_EQ(p[24], 8333 & 0xFF);
    EXPECT_EQ(p[25], 8333 >> 8);
    // The string's length is one byte at offset 26, and the text follows from 27.
    EXPECT_EQ(p[26], 18);
    EXPECT_EQ(std::string(p.begin() + 27, p.end()), "ZelmorNode/v10.1.0");
}

TEST(Version, ReceiverNeeds24BytesAndReadsThePortFrom26) {
    std::vector<uint8_t> full = VersionPayload{70015, 1, 0, 77, 18333, "x"}.serialize();
    struct Case {
        size_t size;
        bool accepted;
        bool has_port;
    };
    for (Case c : std::vector<Case>{{0, false, false}, {23, false, false}, {24, true, false},
                                    {25, true, false}, {26, true, true}, {28, true, true}}) {
        SCOPED_TRACE(c.size);
        std::vector<uint8_t> p(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.size));
        // Accepting the payload needs the 24 bytes of the first four fields. The listen port, at
        // bytes 24 and 25, is reported only when all 26 bytes are present.
        std::optional<ReceivedVersion> r = parse_version(p);
        ASSERT_EQ(r.has_value(), c.accepted);
        if (!r) continue;
        EXPECT_EQ(r->protocol_version, 70015);
        EXPECT_EQ(r->best_height, 77u);
        EXPECT_EQ(r->listen_port.has_value(), c.has_port);
        if (c.has_port) {
            EXPECT_EQ(*r->listen_port, 18333);
        }
    }
}

TEST(Ping, NonceIsLittleEndian) {
    // The 8-byte nonce is written least significant byte first.
    EXPECT_EQ(ping_payload(0x0102030405060708), (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(GetBlocks, SixtyFourBytesAndNoLess) {
    // The start hash is filled with 3 and the stop hash is all zero; the two 32-byte hashes make
    // 64 bytes.
    GetBlocksPayload g{hash_of(3), uint256()};
    std::vector<uint8_t> p = g.serialize();
    ASSERT_EQ(p.size(), 64u);
    EXPECT_EQ(p[0], 3);
    EXPECT_EQ(p[63], 0);
    std::vector<uint8_t> longer = p;
    longer.push_back(9);
    // Bytes beyond the 64 are ignored, while 63 bytes are refused below.
    auto back = GetBlocksPayload::parse(longer);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->start, hash_of(3));
    EXPECT_TRUE(back->stop.is_zero());
    p.pop_back();
    EXPECT_FALSE(GetBlocksPayload::parse(p));
}

TEST(Addr, LayoutAndRoundTrip) {
    AddrEntry e{{203, 0, 113, 7}, 8333, 1'700'000'000, 1};
    std::vector<uint8_t> p = serialize_addr({e});
    // A 4-byte count followed by one 18-byte entry.
    ASSERT_EQ(p.size(), 4u + 18u);
    // The count 1 is little-endian, and the four IP bytes follow in dotted order.
    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 8), (std::vector<uint8_t>{1, 0, 0, 0, 203, 0, 113, 7}));
    EXPECT_EQ(p[8], 8333 & 0xFF);
    EXPECT_EQ(p[9], 8333 >> 8);
    EXPECT_EQ(e.ip_text(), "203.0.113.7");
    // The remaining 12 bytes of the entry carry last_seen and services, as the round trip below
    // shows.
    auto back = parse_addr(p);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->entries.size(), 1u);
    EXPECT_EQ(back->entries[0].ip, e.ip);
    EXPECT_EQ(back->entries[0].port, 8333);
    EXPECT_EQ(back->entries[0].last_seen, 1'700'000'000u);
    EXPECT_EQ(back->entries[0].services, 1u);
}

TEST(Addr, CountsAndShortPayloads) {
    // Writes the count independently of the entries that follow. Each entry is taken from a
    // one-entry serialisation with its 4-byte count removed.
    auto with_count = [](uint32_t count, size_t whole_entries, size_t extra_bytes) {
        std::vector<uint8_t> p;
        for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(count >> (8 * i)));
        for (size_t i = 0; i < whole_entries; ++i) {
            std::vector<uint8_t> one = serialize_addr({AddrEntry{{10, 0, 0, static_cast<uint8_t>(i)}, 1, 0, 0}});
            p.insert(p.end(), one.begin() + 4, one.end());
        }
        p.insert(p.end(), extra_bytes, 0xEE);
        return p;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        bool present;
        bool too_many;
        size_t entries;
    };
    // Entries read are the smaller of the count and the whole 18-byte entries present, so 17
    // trailing bytes are not an entry. A count above 1000 sets too_many and yields no entries,
    // even though the payload is present.
    std::vector<Case> cases = {
        {"under 4 bytes", {1, 0, 0}, false, false, 0},
        {"count 0", with_count(0, 0, 0), true, false, 0},
        {"count 5, three whole entries", with_count(5, 3, 0), true, false, 3},
        {"count 2, three entries", with_count(2, 3, 0), true, false, 2},
        {"count 3, trailing fragment", with_count(3, 2, 17), true, false, 2},
        {"count 1000 is read", with_count(1000, 1000, 0), true, false, 1000},
        {"count 1001 is refused whole", with_count(1001, 1001, 0), true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_addr(c.payload);
        ASSERT_EQ(r.has_value(), c.present);
        if (!r) continue;
        EXPECT_EQ(r->too_many, c.too_many);
        EXPECT_EQ(r->entries.size(), c.entries);
    }
}
