// Scripts: the byte programs that lock transaction outputs and unlock inputs.
//
// A Script is a plain value (one byte vector). The templates built here are the
// only scripts honest wallets produce: pay-to-public-key-hash outputs and inputs,
// and the hash-time-locked output with its claim and refund inputs. Their byte
// layouts are consensus: the interpreter runs them and the signature hash covers them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelmor {

enum OpCode : uint8_t {
    OP_0 = 0x00,
    OP_PUSHDATA1 = 0x4C,
    OP_PUSHDATA2 = 0x4D,
    OP_PUSHDATA4 = 0x4E,
    OP_1 = 0x51,  // 0x52 to 0x60 push 2 to 16
    OP_16 = 0x60,
    OP_IF = 0x63,
    OP_NOTIF = 0x64,
    OP_ELSE = 0x67,
    OP_ENDIF = 0x68,
    OP_2DROP = 0x6D,
    OP_DROP = 0x75,
    OP_DUP = 0x76,
    OP_EQUAL = 0x87,
    OP_EQUALVERIFY = 0x88,
    OP_SHA256 = 0xA8,
    OP_HASH160 = 0xA9,
    OP_CHECKSIG = 0xAC,
    OP_CHECKLOCKTIMEVERIFY = 0xB1,
};

// Largest length a single opcode byte pushes directly (0x01 to 0x4B).
inline constexpr uint8_t MAX_DIRECT_PUSH = 0x4B;

// Sizes of the two output templates.
inline constexpr size_t P2PKH_SCRIPT_SIZE = 25;
inline constexpr size_t HTLC_SCRIPT_SIZE = 95;
// Where the 20-byte key hash sits inside a pay-to-public-key-hash script.
inline constexpr size_t P2PKH_HASH_OFFSET = 3;

// Lock times below this are block heights, from it on Unix times.
inline constexpr uint32_t LOCKTIME_THRESHOLD = 500'000'000;

struct Script {
    std::vector<uint8_t> bytes;

    Script() = default;
    Script(const std::vector<uint8_t>& bytes) : bytes(bytes) {}  // NOLINT: bytes are a script

    void push_opcode(OpCode op);
    // Appends a push of `data` in the shortest of the four push forms.
    void push_data(const std::vector<uint8_t>& data);

    // Compact-size length, then the bytes.
    std::vector<uint8_t> serialize() const;
    // Reads the serialised form at `offset` and advances it. Throws std::runtime_error; after a
    // failure the offset may have moved and the caller abandons the parse.
    static Script deserialize(const std::vector<uint8_t>& in, size_t& offset);

    // The 20-byte hash of a pay-to-public-key-hash script, or an empty vector.
    std::vector<uint8_t> extract_pubkey_hash() const;
    static std::vector<uint8_t> extract_pubkey_hash(const std::vector<uint8_t>& bytes);

    static bool is_htlc_script(const std::vector<uint8_t>& bytes);

    static Script create_p2pkh_output(const std::vector<uint8_t>& pubkey_hash);
    static Script create_p2pkh_input(const std::vector<uint8_t>& signature,
                                     const std::vector<uint8_t>& pubkey);
    static Script create_htlc_output(const std::vector<uint8_t>& recipient_pkh,
                                     const std::vector<uint8_t>& refund_pkh,
                                     const std::vector<uint8_t>& payment_hash, uint32_t locktime);
    static Script create_htlc_input_claim(const std::vector<uint8_t>& signature,
                                          const std::vector<uint8_t>& pubkey,
                                          const std::vector<uint8_t>& preimage);
    static Script create_htlc_input_refund(const std::vector<uint8_t>& signature,
                                           const std::vector<uint8_t>& pubkey);
};

// Appends a push of `data` to raw script bytes (the encoding of Script::push_data).
void append_push(std::vector<uint8_t>& script, const std::vector<uint8_t>& data);

// The pay-to-public-key-hash template, OP_DUP OP_HASH160 <20-byte key hash> OP_EQUALVERIFY OP_CHECKSIG,
// is recognised and written only by these three; everything else that reads or builds one calls them.

// True when the bytes are exactly the template (the key hash then starts at P2PKH_HASH_OFFSET).
bool is_p2pkh_script(const uint8_t* script, size_t size);
inline bool is_p2pkh_script(const std::vector<uint8_t>& script) {
    return is_p2pkh_script(script.data(), script.size());
}

// Writes the P2PKH_SCRIPT_SIZE bytes of the template of the 20 bytes at pubkey_hash to out.
void write_p2pkh_script(uint8_t* out, const uint8_t* pubkey_hash);

// Appends the template of a 20-byte hash; the caller checked the size.
void append_p2pkh_template(std::vector<uint8_t>& out, const std::vector<uint8_t>& pubkey_hash);

}  // namespace zelmor
