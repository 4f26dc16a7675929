// Method table, dispatch with the local-only rule, and the reply envelope.
#include "rpc/rpc_server.h"

#include <exception>

namespace zelmor::rpc {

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
    out.reserve(out.size() + 48 + 2 * id.size() + result.text_size_hint());
    out.append(R"({"id":)");
    write_json_string(id, out);
    out.append(R"(,"jsonrpc":"2.0","result":)");
    result.write_to(out);
    out.push_back('}');
}

void RpcServer::register_method(const std::string& name, Handler handler) {
    register_method(name, std::move(handler), MethodKind::changes_state);
}

void RpcServer::register_method(const std::string& name, Handler handler, MethodKind kind) {
    std::unique_lock lock(methods_mutex);
    methods[name] = Method{std::move(handler), kind};
}

bool RpcServer::is_command_allowed(const std::string& method, const std::string& client_ip) const {
    std::lock_guard<std::mutex> lock(access_mutex);
    if (restricted_methods.count(method) == 0) return true;
    return local_addresses.count(client_ip) != 0;
}

RpcResponse RpcServer::handle_rpc_request(const RpcRequest& request, const std::string& client_ip) {
    RpcResponse response;
    response.id = request.id;
    // Shared: the table changes only while the server is built.
    std::shared_lock table(methods_mutex);
    auto it = methods.find(request.method);
    if (it == methods.end()) {
        response.error = "Method not found: " + request.method;
        return response;
    }
    if (!is_command_allowed(request.method, client_ip)) {
        response.error = "Method '" + request.method + "' is not permitted from " + client_ip;
        return response;
    }
    // Reads run side by side (each takes the locks of what it reads); methods
    // that change the node's state run one at a time.
    std::unique_lock<std::mutex> serial(state_mutex, std::defer_lock);
    if (it->second.kind == MethodKind::changes_state) serial.lock();
    try {
        response.result = it->second.handler(request.params);
    } catch (const std::exception& e) {
        response.result = JsonValue();
        response.error = std::string("Error: ") + e.what();
    }
    return response;
}

}  // namespace zelmor::rpc
