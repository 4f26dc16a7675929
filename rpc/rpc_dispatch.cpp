// Method table, dispatch with the local-only rule, and the reply envelope.
#include "rpc/rpc_server.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <utility>

namespace zelmor::rpc {

namespace {

// Everything of a successful envelope before the result.
void write_result_head(const std::string& id, std::string& out) {
    out.append(R"({"id":)");
    write_json_string(id, out);
    out.append(R"(,"jsonrpc":"2.0","result":)");
}

}  // namespace

RpcRequest request_from_document(JsonValue& document) {
    RpcRequest request;
    if (document.is_object()) {
        auto& members = document.object_members;
        if (auto it = members.find("method"); it != members.end()) request.method = it->second.string_value;
        if (auto it = members.find("params"); it != members.end()) request.params = std::move(it->second);
        if (auto it = members.find("id"); it != members.end()) request.id = it->second.string_value;
    }
    return request;
}

std::string RpcResponse::to_json() const {
    std::string out;
    write_json(out);
    return out;
}

// Members in key order, as the JSON object of the envelope would list them;
// the result is written where it lies, however large.
void RpcResponse::write_json(std::string& out) const {
    if (!error.empty()) {
        out.append(R"({"error":{"code":-1,"message":)");
        write_json_string(error, out);
        out.append(R"(},"id":)");
        write_json_string(id, out);
        out.append(R"(,"jsonrpc":"2.0"})");
        return;
    }
    // One buffer for the whole reply: a large result is not copied again as the text grows.
    const size_t result_size = result_text.empty() ? result.text_size_hint() : result_text.size();
    out.reserve(out.size() + 48 + 2 * id.size() + result_size);
    write_result_head(id, out);
    if (result_text.empty()) {
        result.write_to(out);
    } else {
        out.append(result_text);
    }
    out.push_back('}');
}

void RpcServer::register_method(const std::string& name, Handler handler) {
    register_method(name, std::move(handler), MethodKind::changes_state);
}

void RpcServer::register_method(const std::string& name, Handler handler, MethodKind kind) {
    std::unique_lock lock(methods_mutex);
    methods[name] = Method{std::move(handler), nullptr, kind};
}

void RpcServer::register_method(const std::string& name, TextHandler handler, MethodKind kind) {
    std::unique_lock lock(methods_mutex);
    methods[name] = Method{nullptr, std::move(handler), kind};
}

bool RpcServer::is_command_allowed(const std::string& method, const std::string& client_ip) const {
    std::lock_guard<std::mutex> lock(access_mutex);
    if (restricted_methods.count(method) == 0) return true;
    return local_addresses.count(client_ip) != 0;
}

void RpcServer::run_method(const RpcRequest& request, const std::string& client_ip, RpcResponse& response,
                           const std::function<void(const Method&)>& call) {
    // Shared: the table changes only while the server is built.
    std::shared_lock table(methods_mutex);
    auto it = methods.find(request.method);
    if (it == methods.end()) {
        response.error = "Method not found: " + request.method;
        return;
    }
    if (!is_command_allowed(request.method, client_ip)) {
        response.error = "Method '" + request.method + "' is not permitted from " + client_ip;
        return;
    }
    // Reads run side by side (each takes the locks of what it reads); methods
    // that change the node's state run one at a time.
    std::unique_lock<std::mutex> serial(state_mutex, std::defer_lock);
    if (it->second.kind == MethodKind::changes_state) serial.lock();
    try {
        call(it->second);
    } catch (const std::exception& e) {
        response.result = JsonValue();
        response.result_text.clear();
        response.error = std::string("Error: ") + e.what();
    }
}

RpcResponse RpcServer::handle_rpc_request(const RpcRequest& request, const std::string& client_ip) {
    RpcResponse response;
    response.id = request.id;
    run_method(request, client_ip, response, [&](const Method& m) {
        if (m.text) {
            m.text(request.params, response.result_text);
        } else {
            response.result = m.handler(request.params);
        }
    });
    return response;
}

void RpcServer::write_rpc_reply(const RpcRequest& request, const std::string& client_ip, std::string& out) {
    RpcResponse response;
    response.id = request.id;
    const size_t start = out.size();
    bool written = false;
    run_method(request, client_ip, response, [&](const Method& m) {
        if (!m.text) {
            response.result = m.handler(request.params);
            return;
        }
        // A large result goes straight into the reply: no value tree, no second copy of its text.
        write_result_head(response.id, out);
        m.text(request.params, out);
        out.push_back('}');
        written = true;
    });
    if (written && response.error.empty()) return;
    out.resize(start);
    response.write_json(out);
}

}  // namespace zelmor::rpc
