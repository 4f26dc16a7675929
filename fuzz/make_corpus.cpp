// Writes the seed corpora of every fuzz target with the project's own writers, and the regression
// inputs of faults the fuzzers found. Usage: fuzz_make_corpus <corpus directory>; each family gets a
// sub-directory of the same name. The output is kept in the tree; run again when a format changes.
#include "core/crypto.h"
#include "core/script.h"
#include "core/utxo.h"
#include "fuzz_support.h"
#include "net/message.h"
#include "net_access.h"
#include "node/node_config.h"
#include "rpc/json.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_server.h"
#include "support/chain_fixture.h"
#include "wallet/mnemonic.h"
#include "wallet/wallet.h"
#include "znft/znft_chunker.h"
#include "znft/znft_p2p.h"
#include "znft/znft_transfer_db.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>

using namespace zelmor;
using namespace zelmor::testsupport;
using fuzz::Bytes;

namespace {

// Set once by main from the command line before any writer runs; every seed path is built on it.
std::string out_dir;

// Writes one seed as out_dir/family/name and creates the family directory on first use; a second
// seed with the same family and name replaces the first, since write_file truncates.
void put(const std::string& family, const std::string& name, const Bytes& bytes) {
    std::filesystem::create_directories(out_dir + "/" + family);
    fuzz::write_file(out_dir + "/" + family + "/" + name, bytes.data(), bytes.size());
}
void put(const std::string& family, const std::string& name, const std::string& text) {
    put(family, name, Bytes(text.begin(), text.end()));
}
// Takes its first argument by value so the joined result is built in that copy; nesting calls, as
// in cat(x, cat(y, z)), joins several frames into one stream.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Frames a payload through the message type's own serializer, so a regenerated corpus follows any
// change in the wire format.
Bytes frame(network::MessageType type, const Bytes& payload) {
    network::Message m;
    m.type = type;
    m.payload = payload;
    return m.serialize();
}

// The coinbase from a peer whose fee the relay computed as 0 - INT64_MIN.
Transaction min_value_coinbase() {
    Transaction tx;
    tx.type = COINBASE;
    tx.outputs.emplace_back();
    tx.outputs.back().value = std::numeric_limits<int64_t>::min();
    return tx;
}

// Seeds the ledger families: transactions, blocks, headers, an encrypted message, scripts, text
// encodings, a UTXO file and a block file. Each transaction built here spends output 0 of the
// coinbase of blocks[0].
void ledger(const std::vector<Block>& blocks) {
    const TestKey& k1 = test_key(1);
    const TestKey& k2 = test_key(2);
    const Transaction& cb = blocks[0].transactions[0];
    const OutPoint coin(cb.get_txid(), 0);
    const Transaction pay = spend(k1, coin, cb.outputs[0], k2, 500'000'000, 299'990'000);
    std::string error;
    const Transaction with_message = Transaction::create_standard_tx(
        k1.private_key, k1.public_key, k2.address, 1000, {{coin, cb.outputs[0]}}, 2000, std::string("hello"),
        k2.public_key, error);
    const Transaction htlc = Transaction::create_htlc_tx(k1.private_key, k1.public_key, 5000, k2.pubkey_hash,
                                                         Bytes(32, 7), 900, {{coin, cb.outputs[0]}}, 1000, error);
    put("transaction", "coinbase", cb.serialize());
    put("transaction", "payment", pay.serialize());
    put("transaction", "message", with_message.serialize());
    put("transaction", "htlc", htlc.serialize());
    put("transaction", "regress-coinbase-min-value", min_value_coinbase().serialize());
    for (int i = 0; i < 3; ++i) {
        put("block", "block" + std::to_string(i + 1), blocks[i].serialize());
        put("header", "header" + std::to_string(i + 1), blocks[i].header.serialize());
    }
    // An unmined block at height 2 on top of blocks[0] carrying the payment, so one block seed
    // holds a transaction besides the coinbase.
    Block with_txs = build_block(blocks[0].get_hash(), 2, k2.address, {pay}, 10'000, 0, false);
    put("block", "with-payment", with_txs.serialize());

    const crypto::EncryptedMessage m = crypto::encrypt_message("a message", k2.public_key);
    put("encrypted_message", "v1", m.serialize());

    const Script p2pkh = Script::create_p2pkh_output(k1.pubkey_hash);
    const Script p2pkh_in = Script::create_p2pkh_input(Bytes(71, 0x30), k1.public_key);
    const Script lock = Script::create_htlc_output(k2.pubkey_hash, k1.pubkey_hash, crypto::sha256(Bytes(32, 9)).to_bytes(), 600);
    const Script claim = Script::create_htlc_input_claim(Bytes(71, 0x30), k2.public_key, Bytes(32, 9));
    const Script refund = Script::create_htlc_input_refund(Bytes(71, 0x30), k1.public_key);
    // Each script seed is a serialized script, a one-byte parameter for the harness, then input
    // bytes followed by lock bytes; both HTLC seeds use the same lock and differ in the input that
    // spends it.
    put("script", "p2pkh", cat(p2pkh.serialize(), cat({100}, cat(p2pkh_in.bytes, p2pkh.bytes))));
    put("script", "htlc-claim", cat(lock.serialize(), cat({80}, cat(claim.bytes, lock.bytes))));
    put("script", "htlc-refund", cat(refund.serialize(), cat({60}, cat(refund.bytes, lock.bytes))));

    put("base58", "address", k1.address);
    put("base58", "encoded", crypto::base58_encode(Bytes{0, 0, 1, 2, 3, 250}));
    put("hex", "tx", crypto::bytes_to_hex(pay.serialize()));
    put("hex", "hash", "0x" + blocks[0].get_hash().to_hex());
    put("mnemonic", "phrase", [] {
        std::string joined;
        for (const std::string& w : mnemonic::from_entropy(Bytes(16, 0x5C))) joined += w + " ";
        return joined;
    }());

    // Three coins of different kinds (the coinbase output, the HTLC output and the message
    // payment) go through the set's own save_to_file, and the written file is copied into the
    // corpus unchanged.
    UTXOSet set;
    set.add_utxo(coin, cb.outputs[0]);
    set.add_utxo(OutPoint(htlc.get_txid(), 0), htlc.outputs[0]);
    set.add_utxo(OutPoint(with_message.get_txid(), 0), with_message.outputs[0]);
    const std::string utxo_path = fuzz::scratch_dir() + "/utxo.dat";
    set.save_to_file(utxo_path);
    put("utxo_file", "three", fuzz::read_file(utxo_path));

    // Each record is the block's size as four little-endian bytes, then the block; a block of 300
    // bytes gets the prefix 2C 01 00 00.
    Bytes blk;
    for (int i = 0; i < 3; ++i) {
        const Bytes b = blocks[i].serialize();
        const uint32_t n = static_cast<uint32_t>(b.size());
        blk = cat(blk, {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                        static_cast<uint8_t>(n >> 24)});
        blk = cat(blk, b);
    }
    // The block_file target loads by position with its first byte % 8, so prefix 0 selects the
    // first record and 2 the third.
    put("block_file", "three-records-first", cat({0}, blk));
    put("block_file", "three-records-third", cat({2}, blk));
}

// Seeds the network families: single payloads, framed streams for the frames target, the same
// streams with cut settings for the stream target, and a peers file from the node's own writer.
void network_payloads(const std::vector<Block>& blocks) {
    using namespace network;
    const std::vector<InvVector> inv = {{INV_TX, blocks[0].transactions[0].get_txid()}, {INV_BLOCK, blocks[1].get_hash()}};
    const std::vector<AddrEntry> addr = {{{127, 0, 0, 5}, 8333, 1700000000, 1}, {{10, 1, 2, 3}, 18333, 42, 1}};
    VersionPayload v;
    v.protocol_version = 1;
    v.timestamp = 1700000000;
    v.best_height = 12;
    v.listen_port = 8333;
    v.user_agent = "/zelmor:1.0/";
    GetBlocksPayload g{blocks[0].get_hash(), uint256()};
    put("p2p_payloads", "inv", serialize_inv_list(inv));
    put("p2p_payloads", "addr", serialize_addr(addr));
    put("p2p_payloads", "version", v.serialize());
    put("p2p_payloads", "getblocks", g.serialize());
    put("p2p_payloads", "frame", frame(MessageType::PING, ping_payload(7)));

    const Transaction& cb = blocks[0].transactions[0];
    const Transaction pay = spend(test_key(1), OutPoint(cb.get_txid(), 0), cb.outputs[0], test_key(2), 700'000'000);
    const Bytes hello = cat(frame(MessageType::VERSION, v.serialize()), frame(MessageType::VERACK, {}));
    // The first byte is a setting of the frames target; the two min-value seeds below carry the
    // same frame and differ only in this byte, 0 or 1.
    put("p2p_frames", "handshake", cat({0}, hello));
    put("p2p_frames", "queries",
        cat({1}, cat(frame(MessageType::GETBLOCKS, g.serialize()),
                     cat(frame(MessageType::GETDATA, serialize_inv_list(inv)),
                         cat(frame(MessageType::INV, serialize_inv_list(inv)),
                             cat(frame(MessageType::GETADDR, {}), frame(MessageType::MEMPOOL, {})))))));
    // blocks[12] is the fixture block beyond the twelve that test_chain adds by default.
    put("p2p_frames", "relay",
        cat({1}, cat(frame(MessageType::TX, pay.serialize()),
                     cat(frame(MessageType::BLOCK, blocks[12].serialize()), frame(MessageType::ADDR, serialize_addr(addr))))));
    put("p2p_frames", "ping", cat({0}, cat(frame(MessageType::PING, ping_payload(1)), frame(MessageType::PONG, ping_payload(1)))));
    put("p2p_frames", "regress-coinbase-min-value", cat({0}, frame(MessageType::TX, min_value_coinbase().serialize())));
    put("p2p_frames", "regress-coinbase-min-value-after-handshake",
        cat({1}, frame(MessageType::TX, min_value_coinbase().serialize())));

    // The same streams for the cut-stream target: flags, cut lengths, stream.
    put("p2p_stream", "handshake-bytewise", cat({0, 1, 0}, hello));
    put("p2p_stream", "queries-in-sevens",
        cat({1, 2, 6, 12}, cat(frame(MessageType::GETBLOCKS, g.serialize()),
                               cat(frame(MessageType::GETDATA, serialize_inv_list(inv)),
                                   cat(frame(MessageType::INV, serialize_inv_list(inv)), frame(MessageType::MEMPOOL, {}))))));
    put("p2p_stream", "relay-in-pieces",
        cat({1, 3, 8, 255, 100}, cat(frame(MessageType::TX, pay.serialize()),
                                     cat(frame(MessageType::BLOCK, blocks[12].serialize()),
                                         frame(MessageType::ADDR, serialize_addr(addr))))));
    // The nine bytes after the ping are not built by frame(), so the stream turns malformed right
    // after a well-formed message.
    put("p2p_stream", "ping-then-garbage",
        cat({0, 1, 4}, cat(frame(MessageType::PING, ping_payload(1)), Bytes{'Z', 'L', 'M', 'X', 1, 0, 0, 0, 0})));

    // Peers file, as the node writes it, and two tokens that name one endpoint.
    const std::string dir = fuzz::scratch_dir() + "/peers";
    std::filesystem::create_directories(dir);
    {
        // The manager lives in an inner block so it is destroyed before peers.dat, which
        // save_peer_list writes into dir, is read back.
        NetworkManager net(0, "127.0.0.1", dir, 8, 8, 60);
        NetworkTestAccess::add_known(net, {"127.0.0.5", 8333, 1700000000, 1, {}});
        NetworkTestAccess::add_known(net, {"seed.example.org", 18333, 7, 1, {}});
        net.save_peer_list();
    }
    put("peers_file", "two", fuzz::read_file(dir + "/peers.dat"));
    put("peers_file", "regress-one-endpoint-two-tokens", std::string("8.8.8.8:8383 5\n8.8.8.8:8383x 7\n"));
}

// Blocks for the acceptance target (a repairs byte, then the block): the next block as a miner builds
// it, one spending a fixture coinbase, and one whose coinbase pays too much.
void accepted_blocks(const std::vector<Block>& blocks) {
    // blocks[11] is the last block test_chain adds by default, so these seeds are built to extend
    // that chain at height 13.
    const Block& tip = blocks[11];
    const std::string miner = test_key(2).address;
    auto next = [&](std::vector<Transaction> txs, int64_t fees) {
        return build_block(tip.get_hash(), 13, miner, std::move(txs), fees, 0, /*mine_it=*/false);
    };
    put("block_accept", "next", cat({0x0F}, next({}, 0).serialize()));
    const Transaction& cb = blocks[0].transactions[0];
    // The payment spends the whole coinbase output less 30,000, and 30,000 is the fees value
    // passed to build_block, so the fees match what the payment leaves unspent.
    const Transaction pay = spend(test_key(1), OutPoint(cb.get_txid(), 0), cb.outputs[0], test_key(2), cb.outputs[0].value - 30'000);
    put("block_accept", "spend", cat({0x0F}, next({pay}, 30'000).serialize()));
    Block greedy = next({}, 0);
    greedy.transactions[0].outputs[0].value += 1;
    put("block_accept", "greedy-coinbase", cat({0x0F}, greedy.serialize()));
    // This seed uses 0x00 rather than 0x0F, and blocks[5], a block the test chain already holds,
    // so it does not extend the tip.
    put("block_accept", "stale-parent", cat({0x00}, blocks[5].serialize()));
}

// Seeds rpc_request, and json with a few of the same bodies, from requests written by JsonValue
// itself, plus a raw HTTP request and a nested JSON value.
void rpc_requests(const std::vector<Block>& blocks) {
    using rpc::JsonValue;
    const std::string hash = blocks[1].get_hash().to_hex();
    const std::string txid = blocks[0].transactions[0].get_txid().to_hex();
    const std::string address = test_key(1).address;
    const Transaction& cb = blocks[0].transactions[0];
    const Transaction pay = spend(test_key(1), OutPoint(cb.get_txid(), 0), cb.outputs[0], test_key(2), 700'000'000);
    struct Call {
        const char* method;
        JsonValue params;
    };
    auto arr = [](std::initializer_list<JsonValue> items) {
        JsonValue a;
        a.type = JsonValue::kArray;
        for (const JsonValue& v : items) a.push_back(v);
        return a;
    };
    const std::vector<Call> calls = {
        {"getblockcount", JsonValue()}, {"getbestblockhash", JsonValue()}, {"getblockhash", arr({3})},
        {"getblock", arr({hash})}, {"getblockheader", arr({hash})}, {"gettransaction", arr({txid})},
        {"getrawtransaction", arr({txid})}, {"listtransactions", arr({address, 5})}, {"getrawmempool", JsonValue()},
        {"sendrawtransaction", arr({crypto::bytes_to_hex(pay.serialize())})},
        {"sendrawtransaction", arr({crypto::bytes_to_hex(min_value_coinbase().serialize())})},
        {"getbalance", arr({address})}, {"getaddressinfo", arr({address})}, {"getutxos", arr({address})},
        {"getpubkeyforaddress", arr({address})}, {"getblocktemplate", arr({address})},
        {"submitblock", arr({crypto::bytes_to_hex(blocks[12].serialize())})}, {"getmininginfo", JsonValue()},
        {"getpeerinfo", JsonValue()}, {"getnetworkinfo", JsonValue()}, {"getmempoolinfo", JsonValue()},
    };
    // The running index prefixes each file name, keeping seeds in call order and giving the two
    // sendrawtransaction calls separate files, 9-sendrawtransaction and 10-sendrawtransaction.
    int i = 0;
    for (const Call& c : calls) {
        JsonValue request;
        request.set("jsonrpc", JsonValue("2.0"));
        request.set("id", JsonValue("1"));
        request.set("method", JsonValue(c.method));
        // Calls whose params is a null JsonValue get no params member at all rather than a null
        // one.
        if (!c.params.is_null()) request.set("params", c.params);
        const std::string body = request.to_string();
        put("rpc_request", std::to_string(i++) + "-" + c.method, body);
        // i has already been incremented, so i <= 4 picks the first four calls, getblockcount
        // through getblock.
        if (i <= 4) put("json", std::string("request-") + c.method, body);
    }
    const std::string body = R"({"method":"getblockcount","id":"7"})";
    put("rpc_request", "http-with-auth",
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic ZnV6ejpwYXNz\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
    JsonValue nested;
    // The numbers mix a fraction, a negative integer, a very large and a very small exponent; the
    // text needs escapes for tab, quote and backslash and ends in a non-ASCII UTF-8 sequence.
    nested.set("numbers", arr({0.5, -12, 1e300, 5e-05}));
    nested.set("text", JsonValue("tab\there \"quoted\" \\ / \xC3\xA9"));
    nested.set("flags", arr({JsonValue(true), JsonValue(false), JsonValue()}));
    put("json", "nested", nested.to_string());
}

// HTTP as the server frames it and as the client reads it. A framing input starts with its settings:
// head limit - 8, body limit / 4, whether the client closes at the end, and eight read sizes (0 is a
// whole buffer); a reply input with four read sizes and whether the node closes.
void http_streams() {
    const std::string body = R"({"method":"getblockcount","id":"7"})";
    const rpc::RpcClient client("127.0.0.1", 8332);
    // one is the client's own request text; kept is a hand-built request with the same body,
    // repeated where several requests share one stream.
    const std::string one = client.build_http_request(body);
    const std::string kept = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body;
    // Each prefix is eleven bytes, the three settings and eight read sizes described above; the
    // explicit length is needed because the literals contain zero bytes.
    const std::string roomy("\xff\xff\x01\x00\x00\x00\x00\x00\x00\x00\x00", 11);
    const std::string split("\xff\xff\x01\x01\x07\x03\x40\x02\x05\x0b\x11", 11);
    put("rpc_http_framing", "closing", roomy + one);
    put("rpc_http_framing", "pipelined", roomy + kept + kept + one);
    put("rpc_http_framing", "pipelined-split", split + kept + kept + kept);
    // The last request declares three body bytes with a NUL in the middle.
    put("rpc_http_framing", "pipelined-nul", roomy + kept + "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n{" + std::string(1, '\0') + "}");
    put("rpc_http_framing", "cut-short", roomy + kept.substr(0, kept.size() - 5));
    put("rpc_http_framing", "no-head-at-close", roomy + "GET / HTTP/1.0\r\nHost: x");
    put("rpc_http_framing", "small-limits", std::string("\x08\x02\x01\x05\x05\x05\x05\x05\x05\x05\x05", 11) + kept);
    // Mixed-case header name, a tab and a plus sign before the length, text after it, a Connection
    // list, a length of -0, and a twenty-digit length above any 64-bit value.
    put("rpc_http_framing", "length-forms",
        roomy + "POST / HTTP/1.1\r\ncontent-LENGTH:\t+2 x\r\nConnection: keep-alive, Close\r\n\r\n{}" +
            "POST / HTTP/1.1\r\nContent-Length: -0\r\n\r\nPOST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n");

    const std::string reply = rpc::RpcServer::build_http_response(R"({"id":"7","jsonrpc":"2.0","result":12})", 200);
    const std::string error = rpc::RpcServer::build_http_response(
        R"({"error":{"code":-1,"message":"Method not found: x"},"id":"7","jsonrpc":"2.0"})", 200);
    // Five bytes each: the four read sizes and the close flag described above.
    const std::string settle("\x00\x00\x00\x00\x01", 5);
    const std::string drip("\x01\x03\x07\x10\x01", 5);
    put("rpc_reply", "result", settle + reply);
    put("rpc_reply", "result-split", drip + reply);
    put("rpc_reply", "error", settle + error);
    put("rpc_reply", "unauthorized", settle + rpc::RpcServer::unauthorized_reply());
    put("rpc_reply", "cut-short", settle + reply.substr(0, reply.size() - 3));
    // No Content-Length, only Connection: close, so the body runs to the end of the stream.
    put("rpc_reply", "no-length", settle + "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"result\":[1,2e3]}");
    put("rpc_reply", "bad-length", settle + "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n{}");
}

void wallet_files() {
    const std::string path = fuzz::scratch_dir() + "/wallet.dat";
    Wallet w;
    w.import_from_private_key(test_key(3).private_key, "Savings");
    w.add_address_book_entry(test_key(4).address, "Bob", "lunch");
    ChatMessage m;
    m.from_address = test_key(4).address;
    m.to_address = w.address;
    m.text = "hi";
    m.timestamp = 1700000000;
    w.add_chat_message(m);
    w.save_to_file(path, "fuzz password");
    const Bytes file = fuzz::read_file(path);
    // Mode byte 0 gives the saved file as it is; the payload seed below uses mode 1.
    put("wallet_file", "as-saved", cat({0}, file));

    // The payload inside, for the harness's sealed mode: decrypted with the key the header names.
    const Bytes salt(file.begin() + 23, file.begin() + 55);
    const std::string pw = "fuzz password";
    // Nothing here catches an exception from decrypt_message, so a failed decryption ends main
    // before the later families are written.
    const Bytes k = crypto::scrypt_kdf(Bytes(pw.begin(), pw.end()), salt, 65536, 8, 1, 32);
    size_t offset = 55;
    const std::string payload = crypto::decrypt_message(crypto::EncryptedMessage::deserialize(file, offset), k);
    put("wallet_file", "payload", cat({1}, Bytes(payload.begin(), payload.end())));

    // Headers whose key derivation cannot work or would take minutes.
    auto header = [&](uint8_t version, std::initializer_list<uint8_t> fields) {
        Bytes h = {0, 'Z', 'E', 'L', 'M', 'O', 'R', version};
        h.insert(h.end(), fields);
        h.insert(h.end(), salt.begin(), salt.end());
        return cat(h, Bytes(file.begin() + 55, file.end()));
    };
    put("wallet_file", "regress-pbkdf2-2e31", header(2, {0xFF, 0xFF, 0xFF, 0x7F}));
    put("wallet_file", "regress-scrypt-p4096", header(3, {0, 0, 1, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0x10, 0, 0}));
    put("wallet_file", "regress-scrypt-n2", header(3, {2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));
}

void node_config() {
    NodeConfig c;
    c.add_nodes = {"127.0.0.5:8333", "seed.example.org"};
    c.rpc_user = "user";
    c.log_file = "~/zelmor.log";
    const std::string path = fuzz::scratch_dir() + "/node.conf";
    c.save_to_file(path);
    put("node_config", "written", fuzz::read_file(path));
    // Adds what the writer never produces: a comment line, spaces around '=', and a port of 99999,
    // above the 65535 a TCP port can hold.
    put("node_config", "hand-typed", std::string("# comment\nport=18333\nrpcport = 99999\naddnode=1.2.3.4\nlisten=0\n"));
}

void snapshot() {
    fuzz::TestChain& t = fuzz::test_chain();
    t.chain->save_snapshot();
    Bytes file = fuzz::read_file(t.dir + "/snapshot.dat");
    file.resize(file.size() - 32);  // the harness appends the checksum
    put("snapshot", "twelve-blocks", file);
}

void transfers() {
    using namespace znft;
    const Bytes file_key(32, 0x24);
    const Bytes content(100, 'z');
    // The download harness's sizes: chunk size 1 + byte0 % 64, file size 1 + (byte1 << 8 | byte2) % 512.
    const std::vector<ChunkData> chunks = FileChunker::chunk_and_encrypt_data(content, file_key, 32);
    const std::string dir = fuzz::scratch_dir() + "/seed_chunks";
    FileChunker::save_chunk(dir, chunks[1]);
    put("znft_chunk", "chunk1", fuzz::read_file(dir + "/chunk_00000001.bin"));

    // Through the harness sizes above, byte 31 gives chunk size 1 + 31 % 64 = 32, and bytes 0 and
    // 99 give file size 1 + 99 % 512 = 100, the values the chunks were made with.
    Bytes download = {31, 0, 99, 0};
    for (const ChunkData& c : chunks) {
        // Each CHUNK body is the chunk index and size as big-endian four-byte values, then the
        // chunk's ciphertext.
        Bytes body = {static_cast<uint8_t>(c.index >> 24), static_cast<uint8_t>(c.index >> 16),
                      static_cast<uint8_t>(c.index >> 8), static_cast<uint8_t>(c.index),
                      static_cast<uint8_t>(c.size >> 24), static_cast<uint8_t>(c.size >> 16),
                      static_cast<uint8_t>(c.size >> 8), static_cast<uint8_t>(c.size)};
        body = cat(body, c.ciphertext);
        // The body length goes in a single byte, so this layout holds only while each chunk body
        // stays under 256 bytes.
        download = cat(download, {static_cast<uint8_t>(MsgType::CHUNK), 3, 0, static_cast<uint8_t>(body.size())});
        download = cat(download, body);
    }
    std::vector<Hash32> leaves;
    for (const ChunkData& c : chunks) leaves.push_back(c.hash);
    const Hash32 root = FileChunker::compute_merkle_root(leaves);
    download = cat(download, {static_cast<uint8_t>(MsgType::DONE), 0, 0, 32});
    download = cat(download, Bytes(root.begin(), root.end()));
    put("znft_download", "four-chunks", download);
    put("znft_download", "raw-hello", Bytes{0, 0, 10, 0x80, 1, 0x77, 0x77, 2});

    ZnftControlPayload p;
    p.file_size = 100;
    p.total_chunks = 4;
    p.chunk_size = 32;
    p.name_len = 8;
    std::memcpy(p.file_name.data(), "file.txt", 8);
    const Bytes pub = test_key(5).public_key;
    std::copy(pub.begin(), pub.end(), p.sender_pubkey.begin());
    put("znft_payload", "announcement", p.serialise(Bytes(70, 0x30)));

    TransferDB db(fuzz::scratch_dir() + "/seed_db");
    db.set_db_encryption_key(Bytes(32, 0x42));
    TransferRecord r;
    r.file_name = "file.txt";
    r.file_size = 100;
    r.total_chunks = 4;
    r.chunk_size = 32;
    r.sender_address = test_key(5).address;
    r.recipient_address = test_key(6).address;
    r.peer_ip = "127.0.0.1";
    r.port = 42080;
    r.file_key = file_key;
    r.chunk_bitmap = {true, false, true, false};
    r.chunks_done = 2;
    put("znft_record", "sealed-key", db.serialise_record(r));
    r.file_key.clear();
    put("znft_record", "no-key", db.serialise_record(r));

    int fds[2];
    // A connected local socket pair lets the real send_frame write the frames; if it cannot be
    // made, the znft_frames seed is skipped.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    zelmor::platform::Socket a = zelmor::platform::Socket::adopt(fds[0]);
    ZnftP2PServer::send_frame(a, r.id, MsgType::HELLO, {});
    ZnftP2PServer::send_frame(a, r.id, MsgType::DONE, Bytes(root.begin(), root.end()));
    // Closing the sending end lets the MSG_WAITALL read return at end of stream instead of waiting
    // for all 4096 bytes.
    a.reset();
    Bytes frames(4096);
    const ssize_t n = ::recv(fds[1], frames.data(), frames.size(), MSG_WAITALL);
    ::close(fds[1]);
    // A failed read, n of -1, leaves an empty seed.
    frames.resize(n > 0 ? static_cast<size_t>(n) : 0);
    put("znft_frames", "hello-done", frames);
}

}  // namespace

int main(int argc, char** argv) {
    // Takes exactly one argument, the corpus directory; anything else prints usage and exits with
    // status 2.
    if (argc != 2) {
        std::cerr << "usage: fuzz_make_corpus <corpus directory>\n";
        return 2;
    }
    out_dir = argv[1];
    // Muted only after the usage check, so a usage error still prints.
    fuzz::silence_output();
    // Thirteen fixture blocks: the twelve test_chain holds by default plus blocks[12], used by the
    // seeds as the block after them.
    const std::vector<Block> blocks = cached_main_chain(fuzz::scratch_dir() + "/fixtures", 13);
    ledger(blocks);
    network_payloads(blocks);
    accepted_blocks(blocks);
    rpc_requests(blocks);
    http_streams();
    wallet_files();
    node_config();
    snapshot();
    transfers();
    return 0;
}
