/*
 * Pins down the wire format of Transaction, TxIn, TxOut and OutPoint. serialize and deserialize
 * must round-trip every field, and serialize_to must report offsets that a parser of the same
 * bytes agrees with. A truncated buffer must fail with the message of the field that was cut.
 * message_carrying_tx builds one transaction touching every variable-length case, expect_same
 * compares two transactions field by field, and layout_of rebuilds the expected field sizes
 * without using the parser. Further tests cover txid caching, counts and lengths that
 * serialization refuses, amount range checks, and the ordering and encoding of outpoints.
 */
#include "core/transaction.h"

#include "core/amount.h"
#include "core/crypto.h"
#include "support/tx_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace zelmor {
namespace {

using test::bytes;
using test::hex;
using test::key_hash;

// Runs f and returns the exception text, or "(no error)" so that a call that does not throw shows
// up as a mismatch.
template <typename F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// A transaction exercising every field of the wire form: two inputs (one with a long
// signature), a pay-to-key-hash output with an encrypted message, an output whose script
// needs a 3-byte compact size, and a hash-time-locked output.
Transaction message_carrying_tx() {
    Transaction tx;
    tx.type = MESSAGE;
    tx.version = 7;
    tx.timestamp = 0x0102030405060708ULL;
    tx.locktime = 0xA1B2C3D4;

    TxIn a;
    a.prevout = OutPoint(test::txid_of(0x11), 3);
    // Both signature lengths fit the 2-byte length field, while the 300 bytes of the next input
    // exceed what a single length byte could hold.
    a.signature = std::vector<uint8_t>(72, 0x30);
    a.pubkey = test::public_key(1);
    a.sequence = 5;
    TxIn b;
    b.prevout = OutPoint(test::txid_of(0x22), 0);
    b.signature = std::vector<uint8_t>(300, 0x31);
    // The "HTLC" marker pubkey travels as ordinary pubkey bytes on the wire.
    b.pubkey = {'H', 'T', 'L', 'C'};
    tx.inputs = {a, b};

    TxOut paid(123456, key_hash(2));
    paid.message = crypto::encrypt_message("hello there", test::public_key(2));
    TxOut odd;
    odd.value = 9;
    // A 300-byte script is at least 253 bytes long, so its length takes the two extra bytes that
    // layout_of counts.
    odd.script_pubkey = std::vector<uint8_t>(300, 0x51);
    TxOut locked;
    locked.value = 77;
    locked.script_pubkey =
        Script::create_htlc_output(key_hash(2), key_hash(1), std::vector<uint8_t>(32, 7), 1000).bytes;
    tx.outputs = {paid, odd, locked};
    return tx;
}

void expect_same(const Transaction& a, const Transaction& b) {
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.timestamp, b.timestamp);
    EXPECT_EQ(a.locktime, b.locktime);
    ASSERT_EQ(a.inputs.size(), b.inputs.size());
    for (size_t i = 0; i < a.inputs.size(); ++i) {
        EXPECT_EQ(a.inputs[i].prevout, b.inputs[i].prevout);
        EXPECT_EQ(a.inputs[i].signature, b.inputs[i].signature);
        EXPECT_EQ(a.inputs[i].pubkey, b.inputs[i].pubkey);
        EXPECT_EQ(a.inputs[i].sequence, b.inputs[i].sequence);
    }
    ASSERT_EQ(a.outputs.size(), b.outputs.size());
    for (size_t i = 0; i < a.outputs.size(); ++i) {
        EXPECT_EQ(a.outputs[i].value, b.outputs[i].value);
        EXPECT_EQ(a.outputs[i].script_pubkey, b.outputs[i].script_pubkey);
        // get_pubkey_hash is compared as well because parsing derives pubkey_hash from the script;
        // the wire form carries no separate hash.
        EXPECT_EQ(a.outputs[i].get_pubkey_hash(), b.outputs[i].get_pubkey_hash());
        ASSERT_EQ(a.outputs[i].message.has_value(), b.outputs[i].message.has_value());
        if (a.outputs[i].message) {
            EXPECT_EQ(a.outputs[i].message->serialize(), b.outputs[i].message->serialize());
        }
    }
    // The final byte comparison catches any field that the checks above do not list.
    EXPECT_EQ(a.serialize(), b.serialize());
}

TEST(Transaction, EmptyTransactionIsTwentyOneBytes) {
    const Transaction tx;
    const std::vector<uint8_t> wire = tx.serialize();
    // Type 01, version 1 in four little-endian bytes, an eight-byte timestamp, two-byte input and
    // output counts, and a four-byte lock time: 1+4+8+2+2+4 = 21.
    EXPECT_EQ(hex(wire), "01" "01000000" "0000000000000000" "0000" "0000" "00000000");
    EXPECT_EQ(tx.size(), 21u);
    const Transaction back = Transaction::deserialize(wire);
    expect_same(tx, back);
    // Parsing does not fill the txid cache.
    EXPECT_FALSE(back.cached_txid.has_value());
}

TEST(Transaction, RoundTripsEveryType) {
    std::string error;
    Transaction payment = Transaction::create_standard_tx(
        test::private_key(1), test::public_key(1), test::address(2), 50'000,
        {test::coin(9, 0, 100'000, 1)}, 1'000, std::string("hi"), test::public_key(2), error);
    ASSERT_TRUE(error.empty()) << error;
    Transaction coinbase =
        Transaction::create_coinbase_tx(test::address(3), 5'000'000'000, 40'000, 17, "mined");
    Transaction lock = Transaction::create_htlc_tx(test::private_key(1), test::public_key(1), 60'000,
                                                   key_hash(2), std::vector<uint8_t>(32, 5), 900,
                                                   {test::coin(8, 1, 100'000, 1)}, 500, error);
    ASSERT_TRUE(error.empty()) << error;
    Transaction distribution;
    distribution.type = TREASURY_DISTRIBUTION;
    TxIn marker;
    marker.prevout = OutPoint(uint256(), DISTRIBUTION_MARKER_INDEX);
    marker.signature = bytes("80f40300");
    distribution.inputs = {marker};
    distribution.outputs = {TxOut(30'000, key_hash(4))};
    Transaction unknown_type;
    // 0x42 matches no named type, yet it round-trips unchanged.
    unknown_type.type = 0x42;

    for (const Transaction& tx :
         {payment, coinbase, lock, distribution, unknown_type, message_carrying_tx()}) {
        SCOPED_TRACE(static_cast<int>(tx.type));
        const std::vector<uint8_t> wire = tx.serialize();
        // For every type, size() agrees with the serialized length, and the txid is hash256 of
        // exactly those bytes.
        EXPECT_EQ(tx.size(), wire.size());
        const Transaction back = Transaction::deserialize(wire);
        expect_same(tx, back);
        EXPECT_EQ(back.get_txid(), tx.get_txid());
        EXPECT_EQ(back.get_txid(), crypto::hash256(wire));
    }
}

// The layout the writer reports is where a parser of the same bytes finds each input and output, counted
// from the transaction's own first byte even when it is appended after other bytes.
TEST(Transaction, ReportedLayoutIsWhereTheParserFindsEachField) {
    TxOut derived;  // no script but a 20-byte hash: the writer makes the template
    derived.value = 4;
    derived.pubkey_hash = key_hash(3);
    TxOut empty;
    empty.value = 1;
    Transaction mixed = message_carrying_tx();
    mixed.outputs.push_back(derived);
    mixed.outputs.push_back(empty);
    Transaction no_outputs = message_carrying_tx();
    no_outputs.outputs.clear();
    // The cases cover no inputs or outputs, both script length forms, a derived script, an empty
    // script, and inputs followed by no outputs.
    const Transaction cases[] = {Transaction{}, message_carrying_tx(), mixed, no_outputs};
    for (const Transaction& tx : cases) {
        SCOPED_TRACE(tx.outputs.size());
        // Three prefix bytes show that offsets count from the transaction's own first byte: the
        // prefix is sliced off and the layout offsets are used on the slice directly.
        std::vector<uint8_t> out = bytes("aabbcc");
        TxWireLayout layout;
        layout.inputs = {99};  // a layout reused from another transaction is replaced
        tx.serialize_to(out, layout);
        const std::vector<uint8_t> wire(out.begin() + 3, out.end());
        ASSERT_EQ(wire, tx.serialize());
        ASSERT_EQ(layout.inputs.size(), tx.inputs.size());
        for (size_t i = 0; i < tx.inputs.size(); ++i) {
            size_t at = layout.inputs[i];
            const TxIn in = TxIn::deserialize(wire, at);
            EXPECT_EQ(in.prevout, tx.inputs[i].prevout);
            EXPECT_EQ(in.signature, tx.inputs[i].signature);
            // Each input's parse ends where the next one begins. The last ends two bytes before
            // layout.outputs, where the 2-byte output count sits.
            EXPECT_EQ(at, i + 1 < tx.inputs.size() ? layout.inputs[i + 1] : layout.outputs - 2);
        }
        ASSERT_EQ(layout.output_spans.size(), tx.outputs.size());
        size_t next = layout.outputs;
        for (size_t j = 0; j < tx.outputs.size(); ++j) {
            const TxOutSpan& span = layout.output_spans[j];
            EXPECT_EQ(span.start, next);
            size_t at = span.start;
            const TxOut back = TxOut::deserialize(wire, at);
            EXPECT_EQ(at, span.end);
            // span.script and script_size must select exactly the script bytes the parser returns.
            EXPECT_EQ(std::vector<uint8_t>(wire.begin() + span.script, wire.begin() + span.script + span.script_size),
                      back.script_pubkey);
            // The reader of the same bytes finds the same span, and none in bytes that end early.
            TxOutSpan read;
            ASSERT_TRUE(read_txout_span(wire.data(), wire.size(), span.start, read));
            EXPECT_EQ(read.start, span.start);
            EXPECT_EQ(read.script, span.script);
            EXPECT_EQ(read.script_size, span.script_size);
            EXPECT_EQ(read.end, span.end);
            // Every length that stops inside the output, from its first byte up to one byte short
            // of its end, must be refused.
            for (size_t cut = span.start; cut < span.end; ++cut)
                EXPECT_FALSE(read_txout_span(wire.data(), cut, span.start, read)) << "cut at " << cut;
            next = span.end;
        }
        // next ends at the last span's end, or stays at layout.outputs when there are no outputs;
        // four lock-time bytes then complete the wire.
        EXPECT_EQ(next + 4, wire.size());  // the lock time follows the last output
    }
    TxOutSpan read;
    // A null buffer of length zero is refused.
    EXPECT_FALSE(read_txout_span(nullptr, 0, 1, read));
}

TEST(Transaction, ParsingIgnoresTrailingBytesAndHashesItsOwnForm) {
    const Transaction tx = message_carrying_tx();
    std::vector<uint8_t> wire = tx.serialize();
    wire.push_back(0xEE);
    wire.push_back(0xFF);
    const Transaction back = Transaction::deserialize(wire);
    EXPECT_EQ(back.get_txid(), tx.get_txid());
    // The two extra bytes are neither consumed nor hashed: the txid matches the original rather
    // than the hash of the longer buffer.
    EXPECT_NE(back.get_txid(), crypto::hash256(wire));
}

// Each field of the wire form in order, with the text a parser gives when the data ends
// inside it. Built from the layout, independently of the parser.
struct Field {
    // The number of bytes in this field; a cut at any byte inside it yields error.
    size_t size;
    std::string error;
};

std::vector<Field> layout_of(const Transaction& tx) {
    // The header is the type byte, version, timestamp and the 2-byte input count; a short count
    // read has only the generic message.
    std::vector<Field> f = {{1, "Not enough data"},
                            {4, "Not enough data for version"},
                            {8, "Not enough data for timestamp"},
                            {2, "Not enough data"}};
    for (const TxIn& in : tx.inputs) {
        f.push_back({32, "Not enough bytes to deserialize uint256"});
        f.push_back({4, "Not enough data for OutPoint index"});
        f.push_back({2, "Not enough data"});
        // Signature and pubkey lengths take 2 bytes and 1 byte respectively, and each is followed
        // by that many data bytes.
        f.push_back({in.signature.size(), "Not enough data for signature"});
        f.push_back({1, "Not enough data"});
        f.push_back({in.pubkey.size(), "Not enough data for pubkey"});
        f.push_back({4, "Not enough data for sequence"});
    }
    f.push_back({2, "Not enough data"});
    for (const TxOut& out : tx.outputs) {
        f.push_back({8, "Not enough data for TxOut value"});
        // A cut in the script length's first byte reports an offset error. Scripts of 253 bytes or
        // more carry two further length bytes with their own message.
        f.push_back({1, "Invalid script data: offset out of range"});
        const size_t script = out.script_pubkey.size();
        if (script >= 253) f.push_back({2, "Invalid script length encoding"});
        f.push_back({script, "Invalid script data: insufficient bytes"});
        f.push_back({1, "Not enough data for message flag"});
        if (out.message) {
            f.push_back({2, "Not enough data for message length"});
            // A message adds a 2-byte length and its serialized record; an output without one has
            // only the flag byte.
            f.push_back({out.message->serialize().size(), "Not enough data for message"});
        }
    }
    f.push_back({4, "Not enough data for locktime"});
    return f;
}

TEST(Transaction, TruncationAtEveryLengthNamesTheFieldThatWasCut) {
    const Transaction tx = message_carrying_tx();
    const std::vector<uint8_t> wire = tx.serialize();
    std::vector<std::string> expected;
    // Each message is repeated once per byte of its field, so expected[n] is the error for the
    // byte at index n, which is the first byte missing when the buffer is cut to n bytes. A cut to
    // 0 gives the type's "Not enough data", and cuts to 1 through 4 give the version's message.
    for (const Field& field : layout_of(tx)) expected.insert(expected.end(), field.size, field.error);
    // The rebuilt layout must cover the wire exactly, or every later expectation would be shifted.
    ASSERT_EQ(expected.size(), wire.size());

    for (size_t length = 0; length < wire.size(); ++length) {
        const std::vector<uint8_t> cut(wire.begin(), wire.begin() + static_cast<long>(length));
        EXPECT_EQ(error_of([&] { Transaction::deserialize(cut); }), expected[length])
            << "cut at " << length;
    }
    EXPECT_NO_THROW(Transaction::deserialize(wire));
}

TEST(Transaction, MessageRecordIsParsedWithinItsOwnLength) {
    // A record announcing more ciphertext than its u16 length covers must fail inside the
    // record, not read on into the lock time.
    Transaction tx;
    TxOut out(1, key_hash(1));
    out.message = crypto::encrypt_message("x", test::public_key(1));
    tx.outputs = {out};
    std::vector<uint8_t> wire = tx.serialize();
    // The record's offset is 15 header bytes through the input count, 2 for the output count, 8
    // for the value, 26 for the length byte and 25-byte p2pkh script, 1 flag byte and the 2-byte
    // message length.
    const size_t record_start = 15 + 2 + 8 + 26 + 1 + 2;
    // Exactly four lock-time bytes follow, enough to satisfy the longer ciphertext, so the error
    // can only come from the record's own length bound.
    wire[record_start + 4] += 4;  // ciphertext length grows by 4: the lock time would cover it
    EXPECT_EQ(error_of([&] { Transaction::deserialize(wire); }),
              "EncryptedMessage::deserialize: truncated body");
}

TEST(Transaction, AnyNonZeroMessageFlagAnnouncesAMessage) {
    Transaction tx;
    TxOut out(1, key_hash(1));
    out.message = crypto::encrypt_message("x", test::public_key(1));
    tx.outputs = {out};
    std::vector<uint8_t> wire = tx.serialize();
    // Offset 51 (15+2+8+26) is the message flag byte, just before the message length.
    wire[15 + 2 + 8 + 26] = 0x02;
    const Transaction back = Transaction::deserialize(wire);
    ASSERT_TRUE(back.outputs[0].message.has_value());
    EXPECT_EQ(back.outputs[0].message->serialize(), out.message->serialize());
}

TEST(Transaction, OutputScriptOnTheWire) {
    // No script but a 20-byte hash: the template is written, and parsing restores both.
    TxOut derived;
    derived.value = 5;
    derived.pubkey_hash = key_hash(1);
    std::vector<uint8_t> wire = derived.serialize();
    // The wire holds 8 value bytes, a length byte of 0x19 (25), the 25-byte p2pkh template and a
    // zero message flag.
    EXPECT_EQ(wire.size(), 8 + 1 + 25 + 1u);
    EXPECT_EQ(wire[8], 0x19);
    size_t offset = 0;
    TxOut back = TxOut::deserialize(wire, offset);
    EXPECT_EQ(offset, wire.size());
    EXPECT_EQ(back.script_pubkey, Script::create_p2pkh_output(key_hash(1)).bytes);
    EXPECT_EQ(back.pubkey_hash, key_hash(1));
    EXPECT_TRUE(derived.script_pubkey.empty());  // the object itself is not changed

    // No script and a hash of another length: an empty script, and nothing comes back.
    TxOut empty;
    empty.pubkey_hash = std::vector<uint8_t>(19, 1);
    wire = empty.serialize();
    // The wire holds the value, a zero script length and a zero message flag; the hash itself is
    // never written.
    EXPECT_EQ(hex(wire), "0000000000000000" "00" "00");
    offset = 0;
    back = TxOut::deserialize(wire, offset);
    EXPECT_TRUE(back.script_pubkey.empty());
    EXPECT_TRUE(back.pubkey_hash.empty());

    // A hash-time-locked output pays no key hash after parsing.
    TxOut locked;
    locked.script_pubkey = Script::create_htlc_output(key_hash(1), key_hash(2),
                                                      std::vector<uint8_t>(32), 5).bytes;
    wire = locked.serialize();
    offset = 0;
    back = TxOut::deserialize(wire, offset);
    EXPECT_TRUE(back.pubkey_hash.empty());
    // get_pubkey_hash finds no p2pkh template in the HTLC script, so it also returns empty.
    EXPECT_TRUE(back.get_pubkey_hash().empty());
}

TEST(Transaction, PubkeyHashPrefersTheScript) {
    // The two-argument constructor builds the p2pkh script from the hash.
    TxOut out(1, key_hash(1));
    out.pubkey_hash = key_hash(2);  // the script decides
    EXPECT_EQ(out.get_pubkey_hash(), key_hash(1));
    out.script_pubkey = {OP_1};  // not a template: the stored hash
    EXPECT_EQ(out.get_pubkey_hash(), key_hash(2));
    // A 21-byte hash makes the constructor throw.
    EXPECT_EQ(error_of([] { TxOut(1, std::vector<uint8_t>(21)); }), "Invalid pubkey hash size");
}

TEST(Transaction, MessageFee) {
    TxOut out(1, key_hash(1));
    // An output without a message carries no fee.
    EXPECT_EQ(out.calculate_message_fee(), 0);
    crypto::EncryptedMessage m;
    m.ciphertext.resize(38);
    m.nonce.resize(12);
    m.ephemeral_pubkey.resize(33);
    out.message = m;
    // A message with a 38-byte ciphertext, a 12-byte nonce and a 33-byte ephemeral key costs
    // 18,400.
    EXPECT_EQ(out.calculate_message_fee(), 18'400);
}

TEST(Transaction, OutPointOrder) {
    const OutPoint null_point(uint256(), NULL_OUTPOINT_INDEX);
    const OutPoint zero_first(uint256(), 0);
    const OutPoint other(test::txid_of(1), 0);
    EXPECT_TRUE(zero_first < null_point);  // indexes compare as unsigned numbers
    EXPECT_TRUE(null_point < other);       // the zero txid comes first
    uint256 low, high;
    low.data[0] = 0xFF;
    high.data[31] = 0x01;
    // data[31] is the most significant byte, so a single 1 there outweighs 0xFF in data[0], and
    // the index is never compared.
    EXPECT_TRUE(OutPoint(low, 9) < OutPoint(high, 0));  // numeric, most significant byte first
    EXPECT_TRUE(null_point.is_null());
    EXPECT_TRUE(OutPoint(uint256(), DISTRIBUTION_MARKER_INDEX).is_distribution_marker());
    EXPECT_EQ(OutPoint(low, 9), OutPoint(low, 9));

    const std::vector<uint8_t> wire = OutPoint(high, 0x01020304).serialize();
    EXPECT_EQ(wire.size(), 36u);
    // The last five bytes are txid byte 31 followed by the index in little-endian order, so the
    // txid is written in data order and followed by the 4-byte index.
    EXPECT_EQ(hex({wire.begin() + 31, wire.end()}), "0104030201");
}

TEST(Transaction, TxidIsCachedAndCopied) {
    Transaction tx = message_carrying_tx();
    const uint256 id = tx.get_txid();
    ASSERT_TRUE(tx.cached_txid.has_value());
    // A stale cache is returned as it is: the cache, not the fields, answers.
    tx.locktime += 1;
    // Changing a field after get_txid leaves the old id in place; after an edit, cached_txid has
    // to be reset for the id to follow the fields.
    EXPECT_EQ(tx.get_txid(), id);
    const Transaction copy = tx;
    // Copies carry the cached id.
    EXPECT_EQ(copy.get_txid(), id);
    tx.cached_txid.reset();
    EXPECT_NE(tx.get_txid(), id);
    EXPECT_EQ(tx.size(), tx.serialize().size());
    // A supplied wire form decides the size.
    tx.cached_serialization = std::vector<uint8_t>(5);
    // When cached_serialization is set, size() returns its length even though it no longer matches
    // the fields.
    EXPECT_EQ(tx.size(), 5u);
}

TEST(Transaction, CountsThatDoNotFitAreRefusedNotTruncated) {
    struct Case {
        std::string name;
        void (*mutate)(Transaction&);
        std::string error;
    };
    const Case cases[] = {
        {"inputs", [](Transaction& t) { t.inputs.resize(65536); },
         "Transaction has more than 65535 inputs"},
        {"outputs", [](Transaction& t) { t.outputs.resize(65536); },
         "Transaction has more than 65535 outputs"},
        {"signature", [](Transaction& t) { t.inputs[0].signature.resize(65536); },
         "Input signature longer than 65535 bytes"},
        {"pubkey", [](Transaction& t) { t.inputs[0].pubkey.resize(256); },
         "Input public key longer than 255 bytes"},
        {"message",
         [](Transaction& t) {
             crypto::EncryptedMessage m;
             // 65,486 ciphertext bytes plus 12, 33 and the record's 5 other bytes make 65,536, one
             // past what the 2-byte message length can hold.
             m.ciphertext.resize(65535 - 5 - 12 - 33 + 1);
             m.nonce.resize(12);
             m.ephemeral_pubkey.resize(33);
             t.outputs[0].message = m;
         },
         "Output message longer than 65535 bytes"},
    };
    for (const Case& c : cases) {
        Transaction tx;
        tx.inputs.resize(1);
        tx.outputs.resize(1);
        c.mutate(tx);
        // serialize, get_txid and serialize_to each refuse with the same text.
        EXPECT_EQ(error_of([&] { tx.serialize(); }), c.error) << c.name;
        EXPECT_EQ(error_of([&] { tx.get_txid(); }), c.error) << c.name;
        std::vector<uint8_t> out = {0xAA};
        // serialize_to appends to out; after a refusal, out still holds only its one original
        // byte.
        EXPECT_EQ(error_of([&] { tx.serialize_to(out); }), c.error) << c.name;
        EXPECT_EQ(out.size(), 1u) << c.name;  // nothing half-written
    }

    // The largest values that fit are written exactly.
    Transaction edge;
    edge.inputs.resize(1);
    edge.inputs[0].signature.resize(65535);
    edge.inputs[0].pubkey.resize(255);
    // The largest lengths that fit, 65,535 and 255, pass through serialize and deserialize intact.
    const Transaction back = Transaction::deserialize(edge.serialize());
    EXPECT_EQ(back.inputs[0].signature.size(), 65535u);
    EXPECT_EQ(back.inputs[0].pubkey.size(), 255u);
}

TEST(Transaction, AmountChecks) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t X = 5'000'000;
    struct Case {
        std::vector<int64_t> values;
        std::string error;  // empty: accepted
    };
    // Each output must lie in 0..MAX_MONEY. Beyond that, 29 outputs of MAX_MONEY are accepted
    // while 30 are refused with "Value overflow".
    const Case cases[] = {
        {{}, ""},
        {{0, MAX_MONEY}, ""},
        {{kMax, kMax, 2}, "Output value out of range"},  // wraps to 0 in plain arithmetic
        {{X, -X}, "Output value out of range"},         // sums to 0 in plain arithmetic
        {{MAX_MONEY + 1}, "Output value out of range"},
        {{-1}, "Output value out of range"},
        {std::vector<int64_t>(29, MAX_MONEY), ""},
        {std::vector<int64_t>(30, MAX_MONEY), "Value overflow"},  // each in range, sum is not
    };
    for (const Case& c : cases) {
        Transaction tx;
        for (int64_t v : c.values) {
            TxOut out;
            out.value = v;
            tx.outputs.push_back(out);
        }
        // why starts with a sentinel detail: an accepted transaction must leave it untouched, and
        // for a refused one refusal::text gives the message.
        Refusal why{TxRefusal::hex_required, "untouched"};
        const bool ok = tx.check_amounts(why);
        EXPECT_EQ(ok, c.error.empty()) << c.values.size();
        EXPECT_EQ(ok ? why.detail : refusal::text(why), ok ? "untouched" : c.error) << c.values.size();
    }

    // The total never wraps: it is the exact sum clamped, which a fee computation cannot
    // mistake for a small number.
    Transaction tx;
    for (int64_t v : {kMax, kMax, int64_t{2}}) {
        TxOut out;
        out.value = v;
        tx.outputs.push_back(out);
    }
    // kMax + kMax + 2 exceeds int64_t and is clamped to kMax rather than wrapping to 0.
    EXPECT_EQ(tx.total_output_value(), kMax);
    tx.outputs[0].value = std::numeric_limits<int64_t>::min();
    tx.outputs[1].value = -3;
    // INT64_MIN, -3 and 2 sum to below the range, so the total is clamped to the minimum.
    EXPECT_EQ(tx.total_output_value(), std::numeric_limits<int64_t>::min());
    tx.outputs[2].value = kMax;  // exact sum back in range
    // INT64_MIN + kMax is -1, and -1 - 3 is -4 exactly. Clamping after each step would have given
    // INT64_MIN + kMax = -1 instead, so the clamp is applied to the exact final sum.
    EXPECT_EQ(tx.total_output_value(), -3 - 1);
}

TEST(Transaction, CountFieldsDoNotDriveAllocation) {
    // 65,535 inputs announced in 15 bytes: fails on the data, without reserving for them.
    const std::vector<uint8_t> wire = bytes("01" "01000000" "0000000000000000" "ffff");
    // The error comes from reading the first input's txid.
    EXPECT_EQ(error_of([&] { Transaction::deserialize(wire); }),
              "Not enough bytes to deserialize uint256");
}

}  // namespace
}  // namespace zelmor
