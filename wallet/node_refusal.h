// What a node's refusal of a transaction means for the wallet that sent it.
#pragma once

#include <string_view>

#include "core/node_refusals.h"

namespace zelmor {

// The kind of the node's refusal that `node_error` carries, read through the node's own table of
// refusals (a client's words around it do not matter); not_a_verdict when it carries none of them.
RefusalKind classify_refusal(std::string_view node_error);
// Whether `node_error` carries one of the node's refusals at all: the node answered, even where
// the kind is no verdict (its pool's policy, a lock time not yet reached).
bool names_node_refusal(std::string_view node_error);

}  // namespace zelmor
