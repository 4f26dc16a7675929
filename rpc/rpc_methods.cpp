// The method table: every JSON-RPC method the node answers is registered here.
#include "rpc/rpc_server.h"

namespace zelmor::rpc {

void RpcServer::register_default_handlers() {}

}  // namespace zelmor::rpc
