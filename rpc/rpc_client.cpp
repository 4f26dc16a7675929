// The client's transport: the HTTP exchange over one connection and the
// JSON-RPC envelope around it.
#include "rpc/rpc_client.h"

#include "platform/socket.h"

#include <stdexcept>
#include <string_view>
#include <vector>

namespace zelmor::rpc {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
// Matched in this letter case only; the node writes it so.
constexpr std::string_view kLengthHeader = "Content-Length:";
constexpr size_t kReadChunk = 64 * 1024;

// The Content-Length the head announces, read as std::stoi reads it (so a value
// without digits or outside 32 bits throws, with what() "stoi"); nullopt when
// the head has no such header. head_end is the position of the blank line.
std::optional<int> announced_length(const std::string& text, size_t head_end) {
    // Up to the blank line's first CRLF, which ends the last header line.
    const size_t p = std::string_view(text).substr(0, head_end + 2).find(kLengthHeader);
    if (p == std::string_view::npos) return std::nullopt;
    const size_t value = p + kLengthHeader.size();
    const size_t eol = text.find("\r\n", value);
    return std::stoi(text.substr(value, eol - value));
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
            const std::optional<int> length = announced_length(text_, head_end_);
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
    // A connection closed without a byte is no answer at all, not an empty result: the node
    // may have acted on the request before it went away.
    if (reply.empty()) throw std::runtime_error("No reply from RPC server at " + host + ":" + std::to_string(port));
    return result_of_reply(reply);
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
