#include "core/script_interpreter.h"

#include "core/crypto.h"
#include "core/signature_hasher.h"
#include "core/transaction.h"
#include "support/tx_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace zelmor {
namespace {

using test::bytes;
using test::key_hash;

struct Spend {
    Transaction tx;
    Script script_sig;
    Script script_pubkey;
};

Transaction one_input(uint32_t locktime = 0, uint32_t sequence = SEQUENCE_FINAL) {
    Transaction tx;
    tx.timestamp = 1'700'000'000;
    tx.locktime = locktime;
    TxIn in;
    in.prevout = OutPoint(test::txid_of(0x42), 1);
    in.sequence = sequence;
    tx.inputs = {in};
    tx.outputs = {TxOut(1000, key_hash(9))};
    return tx;
}

// Raw scripts run against a plain one-input transaction.
Spend raw(const std::string& sig_hex, const std::string& pubkey_hex) {
    return {one_input(), Script(bytes(sig_hex)), Script(bytes(pubkey_hex))};
}

// A pay-to-key-hash spend signed by `signer`, showing `shown_key`'s public key, of an
// output locked to `owner`.
Spend p2pkh(uint8_t signer, uint8_t shown_key, uint8_t owner) {
    Spend s{one_input(), {}, Script::create_p2pkh_output(key_hash(owner))};
    s.tx.sign_input(0, test::private_key(signer), s.script_pubkey);
    s.script_sig = Script::create_p2pkh_input(s.tx.inputs[0].signature, test::public_key(shown_key));
    return s;
}

const std::vector<uint8_t> kPreimage = {'o', 'p', 'e', 'n', ' ', 's', 'e', 's', 'a', 'm', 'e'};

// Recipient key 2, refund key 1.
Script htlc_script(uint32_t timeout) {
    return Script::create_htlc_output(key_hash(2), key_hash(1), crypto::sha256(kPreimage).to_bytes(),
                                      timeout);
}

Spend claim(uint8_t signer, const std::vector<uint8_t>& preimage) {
    Spend s{one_input(), {}, htlc_script(1000)};
    s.tx.sign_htlc_input_claim(0, test::private_key(signer), s.script_pubkey, preimage);
    s.script_sig = Script(s.tx.inputs[0].signature);
    return s;
}

Spend refund(uint8_t signer, uint32_t timeout, uint32_t locktime) {
    Spend s{one_input(locktime), {}, htlc_script(timeout)};
    s.tx.sign_htlc_input_refund(0, test::private_key(signer), s.script_pubkey);
    s.script_sig = Script(s.tx.inputs[0].signature);
    return s;
}

// A refund signed correctly over a final sequence, which the lock-time check must refuse.
Spend refund_with_final_sequence() {
    Spend s{one_input(1000, SEQUENCE_FINAL), {}, htlc_script(1000)};
    const uint256 h = s.tx.get_signature_hash(0, s.script_pubkey);
    std::vector<uint8_t> sig = crypto::sign_message(h.to_bytes(), test::private_key(1));
    sig.push_back(SIGHASH_ALL);
    s.script_sig = Script::create_htlc_input_refund(sig, test::public_key(1));
    return s;
}

struct Row {
    const char* name;
    std::function<Spend()> make;
    bool accepted;
};

TEST(ScriptInterpreter, AcceptanceTable) {
    const std::string key33 = std::string(66, '2');
    const Row rows[] = {
        // Pay to public-key hash.
        {"p2pkh signed by the owner", [] { return p2pkh(1, 1, 1); }, true},
        {"p2pkh with another key shown", [] { return p2pkh(1, 2, 1); }, false},
        {"p2pkh signed by another key", [] { return p2pkh(2, 1, 1); }, false},
        {"p2pkh of another owner", [] { return p2pkh(1, 1, 2); }, false},
        // Hash-time-locked claim.
        {"claim with the preimage", [] { return claim(2, kPreimage); }, true},
        {"claim with a wrong preimage", [] { return claim(2, {'n', 'o'}); }, false},
        {"claim by the refund key", [] { return claim(1, kPreimage); }, false},
        // Hash-time-locked refund around the lock time.
        {"refund before the lock time", [] { return refund(1, 1000, 999); }, false},
        {"refund at the lock time", [] { return refund(1, 1000, 1000); }, true},
        {"refund after the lock time", [] { return refund(1, 1000, 5000); }, true},
        {"refund with a time against a height", [] { return refund(1, 1000, 1'700'000'000); }, false},
        {"refund with a height against a time", [] { return refund(1, 1'700'000'000, 1000); }, false},
        {"refund by time after the time", [] { return refund(1, 1'700'000'000, 1'700'000'001); }, true},
        {"refund by the recipient key", [] { return refund(2, 1000, 1000); }, false},
        {"refund with a final sequence", refund_with_final_sequence, false},
        // Plain scripts.
        {"OP_1 alone", [] { return raw("", "51"); }, true},
        {"OP_0 alone", [] { return raw("", "00"); }, false},
        {"both empty", [] { return raw("", ""); }, false},
        {"false below a true top", [] { return raw("00", "51"); }, true},
        {"unlocking script leaves an OP_IF open", [] { return raw("5163", "51"); }, false},
        {"locking script leaves an OP_IF open", [] { return raw("51", "6351"); }, false},
        // Conditionals.
        {"OP_IF on 00 00 takes the false branch", [] { return raw("020000", "6300675168"); }, true},
        {"OP_IF on 80 takes the true branch", [] { return raw("0180", "6300675168"); }, false},
        {"OP_IF on an empty stack", [] { return raw("", "635168"); }, false},
        {"OP_NOTIF on false executes", [] { return raw("00", "645168"); }, true},
        {"OP_ELSE without OP_IF", [] { return raw("", "5167"); }, false},
        {"OP_ENDIF without OP_IF", [] { return raw("", "5168"); }, false},
        {"OP_ELSE twice flips back", [] { return raw("51", "636767516851"); }, true},
        {"OP_ELSE skips what follows a taken branch", [] { return raw("51", "63675168"); }, false},
        {"nested OP_IF in a dead branch pops nothing", [] { return raw("", "00635163006868" "51"); }, true},
        {"inner OP_ELSE under a false outer branch", [] { return raw("", "0063006367616868" "51"); }, true},
        {"undefined opcode in a dead branch", [] { return raw("", "0063616851"); }, true},
        {"undefined opcode executed", [] { return raw("", "5163616851"); }, false},
        {"undefined opcode in the unlocking script", [] { return raw("61", "51"); }, false},
        {"push past the end in a dead branch", [] { return raw("", "00634c"); }, false},
        {"push data past the end in a dead branch", [] { return raw("", "0063054142"); }, false},
        {"executed push past the end", [] { return raw("", "4c050102"); }, false},
        {"OP_PUSHDATA2 executed", [] { return raw("", "4d0100ff"); }, true},
        {"OP_PUSHDATA4 executed", [] { return raw("", "4e01000000ff"); }, true},
        // Stack operations.
        {"OP_2DROP with one element", [] { return raw("51", "6d51"); }, false},
        {"OP_2DROP with two", [] { return raw("5151", "6d51"); }, true},
        {"OP_DROP on empty", [] { return raw("", "7551"); }, false},
        {"OP_DUP on empty", [] { return raw("", "76"); }, false},
        {"OP_EQUAL of equal elements", [] { return raw("0102", "010287"); }, true},
        {"OP_EQUAL with different lengths", [] { return raw("00", "010087"); }, false},
        {"OP_EQUALVERIFY leaves nothing", [] { return raw("0102", "010288"); }, false},
        {"OP_16 pushes 10 hex", [] { return raw("60", "011087"); }, true},
        {"OP_SHA256 of the empty element",
         [] {
             return raw("00", "a820e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b85587");
         },
         true},
        {"OP_HASH160 is 20 bytes", [] { return raw("00", "a914b472a266d0bd89c13706a4132ccfb16f7c3b9fcb87"); }, true},
        // OP_CHECKSIG.
        {"OP_CHECKSIG with an empty signature pushes 00",
         [key33] { return raw("0021" + key33, "ac010087"); }, true},
        {"OP_CHECKSIG with a garbage signature pushes 00",
         [key33] { return raw("0330010121" + key33, "ac010087"); }, true},
        {"OP_CHECKSIG needs two elements", [] { return raw("51", "ac"); }, false},
        // Lock-time operand.
        {"OP_CHECKLOCKTIMEVERIFY on an empty stack", [] { return raw("", "b1"); }, false},
        {"OP_CHECKLOCKTIMEVERIFY keeps its operand", [] {
             Spend s = raw("5100", "b1");  // 0 against lock time 0
             s.tx.inputs[0].sequence = 0;
             return s;
         }, false /* the operand (empty, false) stays on top of the 01 */},
    };
    for (const Row& row : rows) {
        const Spend s = row.make();
        EXPECT_EQ(ScriptInterpreter::verify_script(s.tx, 0, s.script_sig, s.script_pubkey), row.accepted)
            << row.name;
    }
}

TEST(ScriptInterpreter, IndexOutOfRangeIsRefused) {
    const Spend s = p2pkh(1, 1, 1);
    EXPECT_TRUE(ScriptInterpreter::verify_script(s.tx, 0, s.script_sig, s.script_pubkey));
    EXPECT_FALSE(ScriptInterpreter::verify_script(s.tx, 1, s.script_sig, s.script_pubkey));
    EXPECT_FALSE(ScriptInterpreter::verify_script(Transaction(), 0, Script(), Script(bytes("51"))));
}

TEST(ScriptInterpreter, ExecuteKeepsTheStackBetweenScripts) {
    const Transaction tx = one_input();
    ScriptInterpreter::Stack stack;
    EXPECT_TRUE(ScriptInterpreter::execute_script(Script(bytes("5152")), stack, tx, 0));
    ASSERT_EQ(stack.size(), 2u);
    EXPECT_TRUE(ScriptInterpreter::execute_script(Script(bytes("6d")), stack, tx, 0));
    EXPECT_TRUE(stack.empty());
    EXPECT_FALSE(ScriptInterpreter::execute_script(Script(bytes("63")), stack, tx, 0));
}

// The lock-time operand is a little-endian magnitude with a sign bit, and the refusal rules
// compare it with the transaction's lock time and the input's sequence.
TEST(ScriptInterpreter, LockTimeOperand) {
    struct Case {
        const char* operand;  // pushed element, hex
        uint32_t locktime;
        uint32_t sequence;
        bool accepted;
    };
    const Case cases[] = {
        {"", 0, 0, true},                     // empty element is 0
        {"e803", 1000, 0, true},              // 1000
        {"e803", 999, 0, false},
        {"e80300", 1000, 0, true},            // padded with a zero byte: still 1000
        {"e80380", 1000, 0, false},           // sign bit: -1000
        {"81", 5, 0, false},                  // -1
        {"80", 0, 0, true},                   // negative zero is 0
        {"e803", 1000, SEQUENCE_FINAL, false},
        {"e803", 1000, SEQUENCE_REFUND, true},
        {"0065cd1d", 500'000'000, 0, true},   // exactly the first time value
        {"0065cd1d", 499'999'999, 0, false},  // a height against a time
        {"ff64cd1d", 500'000'000, 0, false},  // a height 499,999,999 against a time
        {"e80300000000000001", 1001, 0, true},   // byte 8 lands on byte 0 (shift mod 64): 1001
        {"e80300000000000001", 1000, 0, false},
        {"e80300000000000080", 5000, 0, false},  // sign bit cleared from byte 0: -872
        {"0000000001", 0, 0, true},              // 2^32: only its low 32 bits, 0, are compared
    };
    for (const Case& c : cases) {
        Transaction tx = one_input(c.locktime, c.sequence);
        // Push the operand, check, then replace it with true.
        const std::vector<uint8_t> operand = bytes(c.operand);
        Script s;
        s.push_data(operand);
        s.bytes.insert(s.bytes.end(), {OP_CHECKLOCKTIMEVERIFY, OP_DROP, OP_1});
        EXPECT_EQ(ScriptInterpreter::verify_script(tx, 0, Script(), s), c.accepted)
            << c.operand << " lock " << c.locktime;
    }
}

// Resource limits: a crafted script fails fast instead of exhausting memory or time.
TEST(ScriptInterpreter, StackLimits) {
    const Transaction tx = one_input();
    auto run = [&](const std::vector<uint8_t>& code) {
        return ScriptInterpreter::verify_script(tx, 0, Script(), Script(code));
    };

    // 1,000 elements are fine, 1,001 are not.
    std::vector<uint8_t> code(1000, OP_1);
    EXPECT_TRUE(run(code));
    code.push_back(OP_1);
    EXPECT_FALSE(run(code));

    // 16 copies of a 64 KiB element are exactly 1 MiB; a 17th is refused.
    std::vector<uint8_t> big = {OP_PUSHDATA4, 0x00, 0x00, 0x01, 0x00};
    big.insert(big.end(), 65536, 0x01);
    big.insert(big.end(), 15, OP_DUP);
    EXPECT_TRUE(run(big));
    big.push_back(OP_DUP);
    EXPECT_FALSE(run(big));

    // A script that would grow the stack to about 1 GB (a 520-byte element duplicated two
    // million times) stops at the limit.
    std::vector<uint8_t> growth = {OP_PUSHDATA2, 0x08, 0x02};
    growth.insert(growth.end(), 520, 0x07);
    growth.insert(growth.end(), 2'000'000, OP_DUP);
    EXPECT_FALSE(run(growth));

    // Hashing keeps the limit too: 999 elements plus a hash result is the 1,000th.
    std::vector<uint8_t> hashes(999, OP_1);
    hashes.push_back(OP_DUP);
    EXPECT_TRUE(run(hashes));
    hashes.push_back(OP_SHA256);
    EXPECT_TRUE(run(hashes));
    hashes.push_back(OP_DUP);
    EXPECT_FALSE(run(hashes));
}

TEST(ScriptInterpreter, DeepConditionalsRunInLinearTime) {
    const Transaction tx = one_input();
    constexpr size_t kDepth = 65'000;
    auto run = [&](const std::vector<uint8_t>& code) {
        return ScriptInterpreter::verify_script(tx, 0, Script(), Script(code));
    };

    // Executing branches, each opened by a true value.
    std::vector<uint8_t> taken;
    for (size_t i = 0; i < kDepth; ++i) taken.insert(taken.end(), {OP_1, OP_IF});
    taken.push_back(OP_1);
    taken.insert(taken.end(), kDepth, OP_ENDIF);
    EXPECT_TRUE(run(taken));

    // One false branch at the bottom with 65,000 nested ones inside it, and an ELSE at
    // every level: the whole walk is skipped code.
    std::vector<uint8_t> dead = {OP_0, OP_IF};
    for (size_t i = 0; i < kDepth; ++i) dead.insert(dead.end(), {OP_IF, OP_ELSE});
    dead.insert(dead.end(), kDepth + 1, OP_ENDIF);
    dead.push_back(OP_1);
    EXPECT_TRUE(run(dead));

    dead.erase(dead.end() - 2);  // one ENDIF short
    EXPECT_FALSE(run(dead));
}

// An input marked as a hash-time-locked spend carries its whole unlocking script; it runs
// under the same limits as any other.
TEST(ScriptInterpreter, MarkedInputRunsWithinTheLimits) {
    Transaction tx = one_input();
    std::vector<uint8_t> growth = {OP_PUSHDATA2, 0x00, 0x10};  // 4 KiB
    growth.insert(growth.end(), 4096, 0x07);
    growth.insert(growth.end(), 60'000, OP_DUP);  // would be 245 MB
    tx.inputs[0].signature = growth;
    tx.inputs[0].pubkey = {'H', 'T', 'L', 'C'};
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(tx.verify_input_signature(0, Script(bytes("51"))));
    ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace zelmor
