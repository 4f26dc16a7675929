// Method table, dispatch with the local-only rule, and the reply envelope.
#include "rpc/rpc_server.h"

#include <exception>

namespace zelmor::rpc {

std::string RpcResponse::to_json() const {
    JsonValue reply;
    reply.set("jsonrpc", JsonValue("2.0"));
    if (!error.empty()) {
        JsonValue err;
        err.set("code", JsonValue(-1));
        err.set("message", JsonValue(error));
        reply.set("error", std::move(err));
    } else {
        reply.set("result", result);
    }
    reply.set("id", JsonValue(id));
    return reply.to_string();
}

void RpcServer::register_method(const std::string& name, Handler handler) {
    std::lock_guard<std::mutex> lock(methods_mutex);
    methods[name] = std::move(handler);
}

bool RpcServer::is_command_allowed(const std::string& method, const std::string& client_ip) const {
    std::lock_guard<std::mutex> lock(access_mutex);
    if (restricted_methods.count(method) == 0) return true;
    return local_addresses.count(client_ip) != 0;
}

RpcResponse RpcServer::handle_rpc_request(const RpcRequest& request, const std::string& client_ip) {
    RpcResponse response;
    response.id = request.id;
    // Held across the handler: methods never run concurrently.
    std::lock_guard<std::mutex> lock(methods_mutex);
    auto it = methods.find(request.method);
    if (it == methods.end()) {
        response.error = "Method not found: " + request.method;
        return response;
    }
    if (!is_command_allowed(request.method, client_ip)) {
        response.error = "Method '" + request.method + "' is not permitted from " + client_ip;
        return response;
    }
    try {
        response.result = it->second(request.params);
    } catch (const std::exception& e) {
        response.result = JsonValue();
        response.error = std::string("Error: ") + e.what();
    }
    return response;
}

}  // namespace zelmor::rpc
