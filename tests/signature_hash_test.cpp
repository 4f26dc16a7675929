/*
 * Checks the bytes that signatures commit to: SignatureHasher::serialize_for_signature builds the
 * preimage without its hash type, compute_signature_hash hashes that preimage with the hash type
 * appended as four little-endian bytes, and PrecomputedSignatureHash must give the same hashes as
 * a reference that writes the layout field by field. The preimage holds the transaction type,
 * timestamp, version, every input's outpoint and sequence with the script code only in the input
 * being signed, every output's value, stored script and optional message, and the lock time.
 * Signatures and public keys are left out, so the hash can be computed before they exist.
 */
#include "core/signature_hasher.h"

#include "core/crypto.h"
#include "core/serialize.h"
#include "core/transaction.h"
#include "support/tx_support.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace zelmor {
namespace {

using test::bytes;
using test::hex;

const std::vector<uint8_t> kPkhA(20, 0xAA);
const std::vector<uint8_t> kPkhB(20, 0xBB);

// The timestamp's bytes are all different and the previous txid holds bytes 0 to 31, so any
// byte-order mistake shows in the expected hex.
Transaction one_in_one_out() {
    Transaction tx;
    tx.type = TRANSFER;
    tx.version = 1;
    tx.timestamp = 0x1122334455667788ULL;
    tx.locktime = 0;
    TxIn in;
    uint256 prev;
    for (int i = 0; i < 32; ++i) prev.data[i] = static_cast<uint8_t>(i);
    in.prevout = OutPoint(prev, 7);
    // These two bytes are set so that including the signature or the key would change the
    // preimage.
    in.signature = {0x30, 0x01};  // never part of the preimage
    in.pubkey = {0x02, 0x03};
    tx.inputs = {in};
    tx.outputs = {TxOut(5000, kPkhB)};
    return tx;
}

// The preimage written out by hand, byte for byte, from the layout.
TEST(SignatureHash, PreimageOfOneInputAndOneOutputIs124Bytes) {
    const Transaction tx = one_in_one_out();
    const Script code = Script::create_p2pkh_output(kPkhA);
    const std::string expected =
        "01"                                                                 // type
        "8877665544332211"                                                   // timestamp
        "01000000"                                                           // version
        "01"                                                                 // input count
        "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"  // txid
        "07000000"                                                           // index
        "19" "76a914aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa88ac"            // script code
        "ffffffff"                                                           // sequence
        "01"                                                                 // output count
        "8813000000000000"                                                   // value
        "19" "76a914bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb88ac"            // script_pubkey
        "00"                                                                 // no message
        "00000000";                                                          // lock time
    const std::vector<uint8_t> rows = SignatureHasher::serialize_for_signature(tx, 0, code, SIGHASH_ALL);
    EXPECT_EQ(hex(rows), expected);

    std::vector<uint8_t> full = rows;
    write_u32_le(full, SIGHASH_ALL);
    // The rows come to 120 bytes: 14 of header, 1 + 32 + 4 + 26 + 4 for the input, 1 + 8 + 26 + 1
    // for the output and 4 of lock time; the hash type adds 4 more.
    ASSERT_EQ(full.size(), 124u);
    EXPECT_EQ(SignatureHasher::compute_signature_hash(tx, 0, code, SIGHASH_ALL), crypto::hash256(full));

    // Hash type 2 changes only the last four bytes.
    std::vector<uint8_t> type2 = rows;
    write_u32_le(type2, 2);
    // The hash type is passed through as a plain number, so a value outside the named constants is
    // hashed without complaint.
    EXPECT_EQ(SignatureHasher::compute_signature_hash(tx, 0, code, static_cast<SigHashType>(2)),
              crypto::hash256(type2));
}

TEST(SignatureHash, OtherInputsContributeAnEmptySlot) {
    Transaction tx = one_in_one_out();
    tx.inputs.push_back(tx.inputs[0]);
    tx.inputs[1].prevout.index = 8;
    const Script code = Script::create_p2pkh_output(kPkhA);
    const auto p0 = SignatureHasher::serialize_for_signature(tx, 0, code, SIGHASH_ALL);
    const auto p1 = SignatureHasher::serialize_for_signature(tx, 1, code, SIGHASH_ALL);
    // Input 0's slot is at 14 + 36; input 1's slot follows input 0's whole record.
    EXPECT_EQ(p0[50], 0x19);
    // Input 0's slot takes 26 bytes for the script code, then come its 4-byte sequence and the
    // 36-byte outpoint of input 1, whose slot is a single zero byte.
    EXPECT_EQ(p0[50 + 26 + 4 + 36], 0x00);
    EXPECT_EQ(p1[50], 0x00);
    // For input 1 the order is reversed: input 0 has an empty one-byte slot, so input 1's script
    // code starts at 50 + 1 + 4 + 36 = 91.
    EXPECT_EQ(p1[50 + 1 + 4 + 36], 0x19);
    EXPECT_NE(SignatureHasher::compute_signature_hash(tx, 0, code, SIGHASH_ALL),
              SignatureHasher::compute_signature_hash(tx, 1, code, SIGHASH_ALL));
}

TEST(SignatureHash, CoversEverythingButSignaturesAndKeys) {
    Transaction base = one_in_one_out();
    // A message is added so that changing its ciphertext or removing it is a change the hash must
    // notice.
    base.outputs[0].message = crypto::encrypt_message("note", test::public_key(1));
    const Script code = Script::create_p2pkh_output(kPkhA);
    const uint256 h = SignatureHasher::compute_signature_hash(base, 0, code, SIGHASH_ALL);

    Transaction t = base;
    t.inputs[0].signature = {1, 2, 3};
    t.inputs[0].pubkey.clear();
    // Replacing the signature and clearing the key leaves the hash unchanged.
    EXPECT_EQ(SignatureHasher::compute_signature_hash(t, 0, code, SIGHASH_ALL), h);

    struct Change {
        const char* name;
        void (*apply)(Transaction&);
    };
    const Change changes[] = {
        {"sequence", [](Transaction& t) { t.inputs[0].sequence = 1; }},
        {"prevout", [](Transaction& t) { t.inputs[0].prevout.index = 1; }},
        {"value", [](Transaction& t) { t.outputs[0].value += 1; }},
        {"message", [](Transaction& t) { t.outputs[0].message->ciphertext[0] ^= 1; }},
        {"no message", [](Transaction& t) { t.outputs[0].message.reset(); }},
        {"lock time", [](Transaction& t) { t.locktime = 1; }},
        {"type", [](Transaction& t) { t.type = MESSAGE; }},
        {"version", [](Transaction& t) { t.version = 2; }},
        {"timestamp", [](Transaction& t) { t.timestamp += 1; }},
    };
    for (const Change& c : changes) {
        Transaction changed = base;
        c.apply(changed);
        // Each change is made to a fresh copy of base, so each case differs from it in one field
        // only.
        EXPECT_NE(SignatureHasher::compute_signature_hash(changed, 0, code, SIGHASH_ALL), h) << c.name;
    }
}

TEST(SignatureHash, OutputScriptIsTakenAsStored) {
    Transaction tx = one_in_one_out();
    // An empty stored script is hashed as a single zero length byte, not as the 25-byte template.
    tx.outputs[0].script_pubkey.clear();  // the wire form would derive the template
    const auto rows = SignatureHasher::serialize_for_signature(tx, 0, Script(), SIGHASH_ALL);
    // The empty script code and the empty output script each save 25 bytes against the 120-byte
    // rows, and the rows never include the 4-byte hash type.
    EXPECT_EQ(rows.size(), 124u - 4 - 25 - 25);
    // The last 15 bytes are the output count, the 8-byte value 5000, the empty script, the
    // no-message flag and the lock time.
    EXPECT_EQ(hex({rows.end() - 15, rows.end()}), "01" "8813000000000000" "00" "00" "00000000");
}

TEST(SignatureHash, IndexOutOfRangeThrowsBeforeBuilding) {
    const Transaction tx = one_in_one_out();
    try {
        // The transaction has one input, so index 1 is out of range and the call must throw rather
        // than build a preimage.
        SignatureHasher::compute_signature_hash(tx, 1, Script(), SIGHASH_ALL);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Input index out of range");
    }
    const PrecomputedSignatureHash pre(tx);
    EXPECT_THROW(pre.hash(1, Script(), SIGHASH_ALL), std::runtime_error);
}

// The preimage written straight from the layout by walking the transaction, as a reference
// for the precomputed form.
std::vector<uint8_t> reference_preimage(const Transaction& tx, size_t index, const Script& code,
                                        uint8_t hash_type) {
    // Mirrors the layout step by step so it can serve as an independent reference for the
    // precomputed hasher.
    std::vector<uint8_t> p;
    p.push_back(tx.type);
    write_u64_le(p, tx.timestamp);
    write_u32_le(p, tx.version);
    write_compact_size(p, tx.inputs.size());
    for (size_t i = 0; i < tx.inputs.size(); ++i) {
        const std::vector<uint8_t> txid = tx.inputs[i].prevout.txid.to_bytes();
        p.insert(p.end(), txid.begin(), txid.end());
        write_u32_le(p, tx.inputs[i].prevout.index);
        if (i == index) {
            const std::vector<uint8_t> s = code.serialize();
            p.insert(p.end(), s.begin(), s.end());
        } else {
            p.push_back(0x00);
        }
        write_u32_le(p, tx.inputs[i].sequence);
    }
    write_compact_size(p, tx.outputs.size());
    for (const TxOut& out : tx.outputs) {
        write_i64_le(p, out.value);
        const std::vector<uint8_t> s = Script(out.script_pubkey).serialize();
        p.insert(p.end(), s.begin(), s.end());
        // The flag byte is followed by the message's length as two little-endian bytes and then
        // its bytes, only when a message is present.
        p.push_back(out.message ? 1 : 0);
        if (out.message) {
            const std::vector<uint8_t> m = out.message->serialize();
            write_u16_le(p, static_cast<uint16_t>(m.size()));
            p.insert(p.end(), m.begin(), m.end());
        }
    }
    write_u32_le(p, tx.locktime);
    write_u32_le(p, hash_type);
    return p;
}

// The precomputed form gives exactly the reference hashes, for every input, on a
// transaction with messages, a 3-byte input count and long scripts.
TEST(SignatureHash, PrecomputedMatchesTheLayoutForEveryInput) {
    Transaction tx;
    tx.type = HTLC_LOCK;
    tx.timestamp = 1'700'000'000;
    tx.locktime = 12345;
    // 300 is above 252, so the input count takes the three-byte compact form.
    for (uint32_t i = 0; i < 300; ++i) {  // a 3-byte compact count
        TxIn in;
        in.prevout = OutPoint(test::txid_of(static_cast<uint8_t>(i)), i);
        in.sequence = i * 7;
        tx.inputs.push_back(in);
    }
    TxOut with_message(1, kPkhA);
    with_message.message = crypto::encrypt_message(std::string(300, 'm'), test::public_key(1));
    TxOut long_script;
    // 70,000 is above 65535, so this script's length takes the five-byte compact form.
    long_script.script_pubkey.assign(70'000, 0x51);  // a 5-byte compact length
    tx.outputs = {with_message, long_script, TxOut(3, kPkhB)};

    const PrecomputedSignatureHash pre(tx);
    EXPECT_EQ(pre.input_count(), 300u);
    // An empty script code, the 25-byte template and a 400-byte code that needs a three-byte
    // length.
    const Script codes[] = {Script(), Script::create_p2pkh_output(kPkhA),
                            Script(std::vector<uint8_t>(400, 0x76))};
    // The first two, a middle one and the last two inputs cover both ends of the precomputed input
    // data.
    for (size_t i : {size_t{0}, size_t{1}, size_t{150}, size_t{298}, size_t{299}}) {
        for (const Script& code : codes) {
            const uint256 expected = crypto::hash256(reference_preimage(tx, i, code, SIGHASH_ALL));
            EXPECT_EQ(pre.hash(i, code, SIGHASH_ALL), expected) << i;
            EXPECT_EQ(SignatureHasher::compute_signature_hash(tx, i, code, SIGHASH_ALL), expected) << i;
        }
    }
    const auto rows = SignatureHasher::serialize_for_signature(tx, 299, codes[1], SIGHASH_ALL);
    // The count starts after the 13 bytes of type, timestamp and version: 0xfd then 300 = 0x012c
    // little-endian.
    EXPECT_EQ(hex({rows.begin() + 13, rows.begin() + 16}), "fd2c01");
}

}  // namespace
}  // namespace zelmor
