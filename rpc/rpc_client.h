// The JSON-RPC client through which the miner and the wallet talk to a node.
//
// Every call opens its own TCP connection to the node, sends one HTTP/1.1 POST
// with the JSON request, reads the reply and closes. Plain HTTP only and no
// credentials: a node that requires either refuses every call, and the error
// says which (requires_credentials, speaks_tls_only below).
//
// Bounds: a reply may hold at most kMaxReplyBytes (head and body together);
// connecting, every send and every read wait at most kTimeoutSeconds. A reply
// is used only when it is complete: the announced Content-Length arrived, or,
// without one, the node closed the connection.
//
// Failures: `call` throws: NodeError when the node answered with an error,
// NotSentError when no connection could be made, std::runtime_error for the
// rest (a time-out, a reply cut short). A node that requires credentials (HTTP
// 401) or speaks TLS only (plain HTTP dropped without a reply, a TLS hello
// answered) is reported as a NodeError whose text says so: it never ran the request. The typed wrappers never throw: each prints one line
// "[RPC Client] <method> error: <reason>" on standard error and returns an
// empty result (get_public_key_for_address prints its own prefix), except
// submit_block and send_raw_transaction, which print nothing and hand the
// reason to the caller.
//
// Threads: one client may serve several threads at once. Each call has its own
// socket and buffers, host and port are fixed at construction, and request ids
// come from an atomic counter, so the ids of one client never repeat.
#pragma once

#include "core/block.h"
#include "core/transaction.h"
#include "core/uint256.h"
#include "rpc/json.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelmor::rpc {

// What getblocktemplate hands the miner. A key missing from the node's reply
// leaves its field at the default below; numbers are truncated toward zero and
// saturate at the signed 32- or 64-bit range (`bits` keeps the 32-bit pattern).
struct BlockTemplate {
    int32_t version = 1;
    uint256 previous_block_hash;
    int32_t height = 0;  // of the block to be mined
    uint32_t bits = 0;
    int64_t curtime = 0;
    int64_t prevblocktime = 0;
    std::string mining_address;
    int64_t coinbase_value = 0;  // base units
    int64_t miner_reward = 0;    // base units; coinbase_value when the node does not say
    int64_t total_fees = 0;
    int64_t treasury_value = 0;
    std::string treasury_address;
    std::vector<Transaction> transactions;  // in the node's order, without a coinbase
};

// Collects one HTTP reply from the bytes as they arrive: complete once the
// announced Content-Length has arrived (extra bytes of the last read stay
// with it); without a usable length, only when the node closes. A reply
// beyond RpcClient::kMaxReplyBytes, or a close before the announced length,
// is an error: a partial reply would parse into a plausible but wrong result.
class ReplyReader {
public:
    // `where` names the node in error texts.
    explicit ReplyReader(std::string where);
    // Takes the next bytes; true once the reply is complete. Throws when it
    // grows too large, or when its Content-Length cannot be read.
    bool add(const char* data, size_t size);
    // The node closed (or the reply is complete): the reply's text. Throws
    // when the announced length did not arrive.
    std::string finish();

private:
    bool complete() const;
    std::runtime_error too_large() const;

    std::string where_;
    std::string text_;
    size_t head_end_ = std::string::npos;
    std::optional<size_t> body_length_;  // known once the head has arrived with a length >= 0
};

// Thrown by RpcClient::call when the node answered with an error: the request reached the
// node and was refused there.
class NodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown when no connection to the node could be made: nothing was sent.
class NotSentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What became of a transaction handed to the node. Only `refused` and `not_sent` mean it is
// certainly not in the node's pool; `unknown` (time-out, connection lost mid-reply, a reply
// that cannot be read) means it may well be.
enum class SendOutcome { accepted, refused, not_sent, unknown };

// Where a node holds a transaction, as far as it says.
struct TxPlace {
    enum Where { pool, chain, nowhere } where = nowhere;
    int32_t confirmations = 0;  // on the chain
};

// Whether a node's memory pool holds a transaction, and its bytes when the node shows them (a node
// without getmempooltransactions tells membership only).
struct PoolTx {
    bool held = false;
    std::vector<uint8_t> wire;  // empty when not held, or held and not shown
};

class RpcClient {
public:
    // A full getblocktemplate reply is about 2 MiB of hex; this leaves ample room.
    static constexpr size_t kMaxReplyBytes = 64 * 1024 * 1024;
    static constexpr int32_t kTimeoutSeconds = 30;

    // host: dotted IPv4 text (names are not resolved; any other text makes
    // every call fail to connect). Makes no connection.
    RpcClient(const std::string& host, uint16_t port);
    ~RpcClient() = default;
    RpcClient(const RpcClient&) = delete;
    RpcClient& operator=(const RpcClient&) = delete;

    // ---- Transport ----

    // One JSON-RPC exchange: the reply's "result" (null when it has none, or
    // when the body is not a JSON object). Throws std::runtime_error with the
    // node's error "message" ("RPC error" when it has none), and whatever the
    // transport or the JSON reader throws.
    JsonValue call(const std::string& method, const JsonValue& params);

    // The HTTP request text that carries a JSON body.
    std::string build_http_request(const std::string& body) const;
    // Connects, sends the whole request, reads the whole reply, closes; the raw reply text.
    std::string send_http_request(const std::string& request) const;
    // The text after the first blank line; empty when there is none.
    static std::string parse_http_response(const std::string& response);
    // What call() makes of a whole reply: its "result" (null when it has none or the body is not a
    // JSON object); throws std::runtime_error with the node's error "message" ("RPC error" when it
    // has none), and whatever the JSON reader throws.
    static JsonValue result_of_reply(std::string_view reply);

    // ---- Node methods ----

    std::optional<int> get_block_count();
    // True exactly when get_block_count gave a value.
    bool test_connection();
    // One getblockcount that prints nothing: the height, or empty with `problem` set to what a
    // program tells its user: why the node cannot be used and what to do about it (nothing listens
    // there; the node requires credentials or TLS, which this client does not speak; ...).
    std::optional<int> check_connection(std::string& problem);

    // The address this machine has on a connection to the node (dotted IPv4), as the node sees it:
    // one connection, nothing sent. Empty when no connection can be made.
    std::optional<std::string> local_address() const;

    // The reasons of the NodeError that `call` throws when the node refuses this client before it
    // runs a request: it requires Basic credentials, or it speaks TLS only. `where` is host:port.
    static std::string requires_credentials(const std::string& where);
    static std::string speaks_tls_only(const std::string& where);
    // Ends the reason of a port that answers not in HTTP, or not at all: the usual cause is the
    // node's P2P port given where its RPC port belongs.
    static std::string not_rpc_hint();
    std::optional<uint256> get_best_block_hash();
    // These return the result as it came (null when the reply had none).
    std::optional<JsonValue> get_block(const uint256& hash);
    std::optional<JsonValue> get_transaction(const uint256& txid);
    std::optional<JsonValue> get_peer_info();
    std::optional<JsonValue> get_network_info();
    std::optional<JsonValue> get_mining_info();
    std::optional<JsonValue> get_mempool_info();
    std::optional<JsonValue> list_transactions(const std::string& address, uint32_t count);
    // The confirmed balance in base units.
    std::optional<int64_t> get_balance(const std::string& address);
    // The public key an address revealed by spending; empty when the node knows none.
    std::optional<std::vector<uint8_t>> get_public_key_for_address(const std::string& address);
    // Empty when the call fails or a field cannot be decoded.
    std::optional<BlockTemplate> get_block_template(const std::string& address);
    // True when the node accepted the block; otherwise false and the reason in
    // `error` (left alone on success). Prints nothing.
    bool submit_block(const Block& block, std::string& error);
    // As above; on acceptance `stale` tells whether the node stored the block on a side
    // branch rather than on its active chain (false when the node does not say).
    bool submit_block(const Block& block, std::string& error, bool& stale);
    // True when the node accepted the transaction; otherwise false and the reason in
    // `error` (left alone on success). Prints nothing.
    bool send_raw_transaction(const Transaction& tx, std::string& error);
    // send_raw_transaction telling a refusal from an answer that never came.
    SendOutcome submit_transaction(const Transaction& tx, std::string& error);
    // The same, for bytes already serialised (sent again exactly as first sent).
    SendOutcome submit_raw_transaction(const std::vector<uint8_t>& wire, std::string& error);
    // The ids in the node's memory pool; empty result when the call fails.
    std::optional<std::vector<uint256>> get_raw_mempool();
    // Whether the node holds the transaction in its pool or on its chain (pool asked first,
    // so a transaction mined in between is still found); empty when the node could not be
    // asked. Prints nothing.
    std::optional<TxPlace> find_transaction(const uint256& txid);
    // Which of `txids` the node's pool holds, with their bytes, in one request (one item per id, in
    // order); a node without getmempooltransactions is asked for its whole pool instead, and shows no
    // bytes. Empty when the node could not be asked. Prints nothing.
    std::optional<std::vector<PoolTx>> find_in_pool(const std::vector<uint256>& txids);
    // The node's spendable outputs of the address, in its order, each rebuilt as a
    // pay-to-public-key-hash output to that address; an empty vector when the node
    // gives no list.
    std::optional<std::vector<std::pair<OutPoint, TxOut>>> get_utxos_for_address(const std::string& address);

private:
    // call() that prints the failure line and gives nothing instead of throwing.
    std::optional<JsonValue> call_or_report(const std::string& method, const JsonValue& params);

    const std::string host;
    const uint16_t port;
    const int32_t timeout_seconds = kTimeoutSeconds;
    std::atomic<uint64_t> next_id{0};
};

}  // namespace zelmor::rpc
