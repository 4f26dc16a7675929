// The client's transport: the HTTP exchange over one connection and the
// JSON-RPC envelope around it.
#include "rpc/rpc_client.h"

#include "platform/socket.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace zelmor::rpc {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
// Matched in this letter case only; the node writes it so.
constexpr std::string_view kLengthHeader = "Content-Length:";
constexpr size_t kReadChunk = 64 * 1024;
// A TLS server answers a hello at once; a silent one is not worth the whole call time-out again.
constexpr int kTlsProbeMilliseconds = 5000;

// The Content-Length the head announces (blanks around the digits allowed, a leading minus read as a
// negative length); nullopt when the head has no such header. A value that is not a number of at most
// 32 bits is an unreadable reply. head_end is the position of the blank line.
std::optional<int> announced_length(const std::string& text, size_t head_end, const std::string& where) {
    // Up to the blank line's first CRLF, which ends the last header line.
    const size_t p = std::string_view(text).substr(0, head_end + 2).find(kLengthHeader);
    if (p == std::string_view::npos) return std::nullopt;
    size_t i = p + kLengthHeader.size();
    const size_t eol = text.find("\r\n", i);
    while (i < eol && (text[i] == ' ' || text[i] == '\t')) ++i;
    const bool negative = i < eol && text[i] == '-';
    if (i < eol && (text[i] == '-' || text[i] == '+')) ++i;
    int64_t value = 0;
    size_t digits = 0;
    for (; i < eol && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        value = value * 10 + (text[i] - '0');
        if (value > 2147483648LL) break;
    }
    if (digits == 0 || value > (negative ? 2147483648LL : 2147483647LL))
        throw std::runtime_error("Reply from RPC server at " + where + " has an unreadable Content-Length");
    return static_cast<int>(negative ? -value : value);
}

// The status code of a reply's first line ("HTTP/1.1 401 ..."), 0 when there is none.
int status_of(std::string_view reply) {
    if (reply.size() < 12 || reply.substr(0, 5) != "HTTP/") return 0;
    const size_t space = reply.find(' ');
    if (space == std::string_view::npos || space + 4 > reply.size()) return 0;
    int code = 0;
    for (size_t i = space + 1; i < space + 4; ++i) {
        if (reply[i] < '0' || reply[i] > '9') return 0;
        code = code * 10 + (reply[i] - '0');
    }
    return code;
}

// The first bytes of a TLS 1.2 ClientHello. A node that speaks TLS answers it with a handshake or an
// alert record (a first byte of 0x16 or 0x15, then the major version 3), whatever it makes of the rest.
constexpr unsigned char kClientHello[] = {
    0x16, 0x03, 0x01, 0x00, 0x2d,                    // handshake record, 45 bytes
    0x01, 0x00, 0x00, 0x29,                          // ClientHello, 41 bytes
    0x03, 0x03,                                      // TLS 1.2
    0x5a, 0x45, 0x4c, 0x4d, 0x4f, 0x52, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
    0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19,
    0x00,                                            // no session id
    0x00, 0x02, 0xc0, 0x2f,                          // one cipher suite
    0x01, 0x00,                                      // no compression
};

static_assert(sizeof kClientHello == 5 + 0x2d, "the record length must match the hello");

// Whether the node at the endpoint answers a TLS hello: asked only after a request got no reply at all,
// which is how a TLS-only server treats plain HTTP.
bool answers_tls(uint32_t ip, uint16_t port, int timeout_ms) {
    platform::Socket s = platform::open_tcp();
    if (!s) return false;
    platform::set_recv_timeout(s, timeout_ms);
    platform::set_send_timeout(s, timeout_ms);
    if (!platform::connect_ipv4(s, platform::Ipv4Endpoint{ip, port}, timeout_ms)) return false;
    if (!platform::send_all(s, reinterpret_cast<const char*>(kClientHello), sizeof kClientHello)) return false;
    unsigned char head[2];
    size_t got = 0;
    while (got < sizeof head) {
        const platform::IoResult r = platform::recv_some(s, reinterpret_cast<char*>(head) + got, sizeof head - got);
        if (r.status != platform::IoStatus::ok || r.bytes == 0) return false;
        got += r.bytes;
    }
    return (head[0] == 0x16 || head[0] == 0x15) && head[1] == 0x03;
}

std::string_view body_of(std::string_view response) {
    const size_t h = response.find(kHeadEnd);
    return h == std::string_view::npos ? std::string_view() : response.substr(h + kHeadEnd.size());
}

}  // namespace

ReplyReader::ReplyReader(std::string where) : where_(std::move(where)) {}

std::runtime_error ReplyReader::too_large() const {
    return std::runtime_error("Reply from RPC server at " + where_ + " exceeds " +
                              std::to_string(RpcClient::kMaxReplyBytes) + " bytes");
}

bool ReplyReader::complete() const {
    return body_length_ && text_.size() - head_end_ - kHeadEnd.size() >= *body_length_;
}

bool ReplyReader::add(const char* data, size_t size) {
    if (text_.size() + size > RpcClient::kMaxReplyBytes) throw too_large();
    const size_t old_size = text_.size();
    text_.append(data, size);
    if (head_end_ == std::string::npos) {
        // The blank line may straddle the previous read.
        head_end_ = text_.find(kHeadEnd, old_size >= 3 ? old_size - 3 : 0);
        if (head_end_ != std::string::npos) {
            const std::optional<int> length = announced_length(text_, head_end_, where_);
            // A negative length announces nothing: read until the close.
            if (length && *length >= 0) {
                body_length_ = static_cast<size_t>(*length);
                const size_t total = head_end_ + kHeadEnd.size() + *body_length_;
                if (total > RpcClient::kMaxReplyBytes) throw too_large();
                text_.reserve(total);
            }
        }
    }
    return complete();
}

std::string ReplyReader::finish() {
    if (body_length_ && !complete())
        throw std::runtime_error("Connection to RPC server at " + where_ + " closed before the whole reply arrived");
    return std::move(text_);
}

RpcClient::RpcClient(const std::string& host, uint16_t port) : host(host), port(port) {}

std::string RpcClient::build_http_request(const std::string& body) const {
    std::string request;
    request.reserve(160 + host.size() + body.size());
    request.append("POST / HTTP/1.1\r\n");
    request.append("Host: ").append(host).append(":").append(std::to_string(port)).append("\r\n");
    request.append("Content-Type: application/json\r\n");
    request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    request.append("Connection: close\r\n");
    request.append("\r\n");
    request.append(body);
    return request;
}

std::string RpcClient::send_http_request(const std::string& request) const {
    const std::string where = host + ":" + std::to_string(port);
    platform::Socket s = platform::open_tcp();
    if (!s) throw NotSentError("Failed to create socket");
    const int timeout_ms = timeout_seconds * 1000;
    platform::set_recv_timeout(s, timeout_ms);
    platform::set_send_timeout(s, timeout_ms);

    // Dotted IPv4 only: a host name is never resolved.
    const std::optional<uint32_t> ip = platform::parse_ipv4(host);
    if (!ip || !platform::connect_ipv4(s, platform::Ipv4Endpoint{*ip, port}, timeout_ms))
        throw NotSentError("Failed to connect to RPC server at " + where);

    if (!platform::send_all(s, request.data(), request.size())) throw std::runtime_error("Failed to send request");
    // Read until the announced length has arrived or, without a usable one, until the node closes.
    ReplyReader reader(where);
    std::vector<char> buffer(kReadChunk);
    for (;;) {
        const platform::IoResult r = platform::recv_some(s, buffer.data(), buffer.size());
        if (r.status == platform::IoStatus::would_block)
            throw std::runtime_error("Timed out waiting for RPC server at " + where);
        if (r.status != platform::IoStatus::ok) break;  // closed by the node, or reset
        if (reader.add(buffer.data(), r.bytes)) break;
    }
    return reader.finish();
}

std::string RpcClient::parse_http_response(const std::string& response) { return std::string(body_of(response)); }

JsonValue RpcClient::call(const std::string& method, const JsonValue& params) {
    JsonValue request;
    request.set("jsonrpc", JsonValue("2.0"));
    request.set("method", JsonValue(method));
    request.set("params", params);
    request.set("id", JsonValue(std::to_string(next_id.fetch_add(1))));

    const std::string reply = send_http_request(build_http_request(request.to_string()));
    const std::string where = host + ":" + std::to_string(port);
    if (reply.empty()) {
        // A node that speaks TLS only drops plain HTTP without a word; it never read the request.
        const std::optional<uint32_t> ip = platform::parse_ipv4(host);
        if (ip && answers_tls(*ip, port, kTlsProbeMilliseconds)) throw NodeError(speaks_tls_only(where));
        // A connection closed without a byte is no answer at all, not an empty result: the node
        // may have acted on the request before it went away.
        throw std::runtime_error("No reply from RPC server at " + where + not_rpc_hint());
    }
    // A node's P2P port (or any other service) answers in its own protocol, if at all.
    if (reply.compare(0, 5, "HTTP/") != 0)
        throw std::runtime_error("The server at " + where + " did not answer in HTTP" + not_rpc_hint());
    // Refused before it was run: the node wants credentials this client does not send.
    if (status_of(reply) == 401) throw NodeError(requires_credentials(where));
    return result_of_reply(reply);
}

std::optional<std::string> RpcClient::local_address() const {
    const std::optional<uint32_t> ip = platform::parse_ipv4(host);
    platform::Socket s = platform::open_tcp();
    if (!ip || !s || !platform::connect_ipv4(s, platform::Ipv4Endpoint{*ip, port}, kTlsProbeMilliseconds))
        return std::nullopt;
    const std::optional<platform::Ipv4Endpoint> local = platform::local_endpoint(s);
    if (!local) return std::nullopt;
    return local->ip_text();
}

std::string RpcClient::not_rpc_hint() {
    return ": it may be the node's P2P port, not its RPC port (the node's rpcport, 8332 by default; 18332 on "
           "testnet): give this program the node's RPC port with --rpcport";
}

std::string RpcClient::requires_credentials(const std::string& where) {
    return "the node at " + where +
           " requires RPC credentials (rpcuser/rpcpassword in its configuration), which this program does not "
           "send: use a node without rpcuser and rpcpassword, on a loopback address";
}

std::string RpcClient::speaks_tls_only(const std::string& where) {
    return "the node at " + where +
           " speaks HTTPS only (rpctlscert/rpctlskey in its configuration), which this program does not speak: "
           "use a node without rpctlscert and rpctlskey, on a loopback address";
}

std::optional<int> RpcClient::check_connection(std::string& problem) {
    const std::string where = host + ":" + std::to_string(port);
    try {
        JsonValue none;
        none.type = JsonValue::kObject;
        const JsonValue result = call("getblockcount", none);
        if (result.type == JsonValue::kNumber)
            return static_cast<int>(std::clamp<int64_t>(json_to_int64(result.number_value), 0, INT32_MAX));
        problem = "The RPC server at " + where + " is not a zelmord node (its getblockcount answer is not a number)";
    } catch (const NotSentError& e) {
        problem = std::string(e.what()) +
                  "\nMake sure zelmord is running!"
                  "\nA node started with --rpcport or --testnet serves RPC on another port: give this program the "
                  "same --rpcport.";
    } catch (const NodeError& e) {
        // The credentials and TLS reasons already name the node; they start a sentence here.
        std::string text = e.what();
        if (text.rfind("the node at ", 0) == 0) text[0] = 'T';
        else text = "The node at " + where + " refused getblockcount: " + text;
        problem = text;
    } catch (const std::exception& e) {
        problem = std::string(e.what()) + " (the node at " + where + " did not answer getblockcount)";
    }
    return std::nullopt;
}

JsonValue RpcClient::result_of_reply(std::string_view reply) {
    JsonValue document = JsonValue::parse(body_of(reply));
    if (!document.is_object()) return {};

    auto& members = document.object_members;
    if (auto error = members.find("error"); error != members.end() && !error->second.is_null()) {
        std::string message = "RPC error";
        if (error->second.is_object()) {
            const auto& fields = error->second.object_members;
            if (auto m = fields.find("message"); m != fields.end())
                message = m->second.type == JsonValue::kString ? m->second.string_value : std::string();
        }
        throw NodeError(message);
    }
    if (auto result = members.find("result"); result != members.end()) return std::move(result->second);
    return {};
}

}  // namespace zelmor::rpc
