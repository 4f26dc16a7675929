// Results written straight as text must read exactly as the value tree of the same result would: the
// history entries of listtransactions, the hex strings and the numbers they are made of.
#include "core/crypto.h"
#include "core/transaction.h"
#include "rpc/json.h"
#include "rpc/rpc_history.h"
#include "rpc/rpc_params.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace zelmor;
using rpc::JsonValue;

// The entry as a value tree, member by member: the form the reply had before entries were written as text.
JsonValue entry_value(const rpc::HistoryEntry& e) {
    namespace out = rpc::out;
    JsonValue entry;
    entry.set("amount", out::coins(e.amount));
    entry.set("amount_satoshis", out::units(e.amount));
    entry.set("blockhash", JsonValue(e.block_hash.to_hex()));
    entry.set("blockheight", out::i32(e.block_height));
    entry.set("confirmations", out::i32(e.confirmations));
    entry.set("has_message", JsonValue(e.has_message));
    entry.set("hex", JsonValue(crypto::bytes_to_hex(e.tx->serialize())));
    entry.set("time", out::i64(e.tx->timestamp));
    entry.set("txid", JsonValue(e.txid->to_hex()));
    entry.set("type", JsonValue(e.category));
    return entry;
}

Transaction payment(uint64_t timestamp, int64_t value, size_t outputs) {
    Transaction tx;
    tx.timestamp = timestamp;
    TxIn in;
    in.prevout = OutPoint(uint256(std::string("ab") + std::string(62, '1')), 3);
    in.signature = std::vector<uint8_t>(71, 0x30);
    in.pubkey = std::vector<uint8_t>(33, 0x02);
    tx.inputs.push_back(in);
    for (size_t i = 0; i < outputs; ++i) tx.outputs.emplace_back(value, std::vector<uint8_t>(20, static_cast<uint8_t>(i)));
    return tx;
}

TEST(RpcTextWriter, HistoryEntriesReadAsTheirValueTree) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    const std::vector<Transaction> txs = {
        payment(1704067200, 990'000, 1),
        payment(0, 1, 3),
        payment(std::numeric_limits<uint64_t>::max(), kMax, 1),  // shown as a negative 64-bit time
        payment(uint64_t{1} << 63, 5, 0),
        payment(9'007'199'254'740'993, 7, 2),                     // 2^53 + 1: not exact as a double
    };
    const uint256 zero;
    const uint256 ones(std::string(64, 'f'));
    const uint256 mixed(std::string("00000000000000a1") + std::string(48, '9'));
    struct Case {
        size_t tx;
        const uint256* txid;
        uint256 block;
        uint32_t height, confirmations;
        int64_t amount;
        bool has_message;
        const char* category;
    } cases[] = {
        {0, &mixed, mixed, 22, 1, 990'000, false, "receive"},
        {1, &zero, zero, 0, 0, 0, true, "self"},
        {2, &ones, ones, 0x7fffffff, 0x80000000u, kMax, false, "coinbase"},  // confirmations shown negative
        {3, &mixed, zero, 0xffffffffu, 0xffffffffu, kMin, true, "send"},
        {4, &ones, mixed, 1, 7, -123'456'789'012, false, "send"},
        {0, &zero, ones, 5, 5, 1, false, "receive"},                  // one unit: 1e-08
        {0, &zero, ones, 5, 5, -1, false, "send"},
        {1, &mixed, zero, 9, 2, 12'345'678'901, true, "receive"},    // rounded to six digits
        {1, &mixed, zero, 9, 2, 100'000'000'000'000'000, false, "receive"},  // 1e+09 coins
        {2, &ones, ones, 3, 3, 9'007'199'254'740'993, false, "receive"},
        // No category comes from outside, but the writer escapes it as any string.
        {3, &zero, zero, 1, 1, 2, false, "tab\there \"quoted\" \x01 caf\xc3\xa9 bad\xff end\\"},
    };
    std::vector<uint8_t> wire;
    std::string all_text = "[";
    JsonValue all;
    all.type = JsonValue::kArray;
    for (const Case& c : cases) {
        rpc::HistoryEntry e;
        e.tx = &txs[c.tx];
        e.txid = c.txid;
        e.block_hash = c.block;
        e.block_height = c.height;
        e.confirmations = c.confirmations;
        e.amount = c.amount;
        e.has_message = c.has_message;
        e.category = c.category;
        std::string text;
        rpc::write_history_entry(e, text, wire);
        const JsonValue value = entry_value(e);
        EXPECT_EQ(text, value.to_string()) << "amount " << c.amount;
        if (all_text.size() > 1) all_text.push_back(',');
        rpc::write_history_entry(e, all_text, wire);  // scratch reused across entries of one reply
        all.push_back(value);
    }
    all_text.push_back(']');
    EXPECT_EQ(all_text, all.to_string());
}

TEST(RpcTextWriter, HexAndNumbersMatchTheValueWriter) {
    for (size_t size : {0u, 1u, 255u, 256u, 257u, 1000u}) {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
        std::string text = "x";  // appends after what is there
        rpc::write_json_hex(bytes.data(), bytes.size(), text);
        std::string want = "x";
        want += JsonValue(crypto::bytes_to_hex(bytes)).to_string();
        EXPECT_EQ(text, want) << size;
    }
    for (double v : {0.0, -0.0, 1.0, -1.0, 0.0099, 1e-08, 123456789.0, 1e21, -9223372036854775808.0,
                     9223372036854775808.0, 0.1 + 0.2, 4294967295.0, -2147483648.0}) {
        std::string text;
        rpc::write_json_number(v, text);
        EXPECT_EQ(text, JsonValue(v).to_string()) << v;
    }
}

}  // namespace
