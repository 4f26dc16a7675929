#include "wallet/node_refusal.h"

namespace zelmor {

namespace {

const refusal::Meaning* meaning_in(std::string_view node_error) {
    for (const refusal::Meaning& m : refusal::kMeanings) {
        if (node_error.find(m.text) != std::string_view::npos) return &m;
    }
    return nullptr;
}

}  // namespace

RefusalKind classify_refusal(std::string_view node_error) {
    const refusal::Meaning* m = meaning_in(node_error);
    return m ? m->kind : RefusalKind::not_a_verdict;
}

bool names_node_refusal(std::string_view node_error) { return meaning_in(node_error) != nullptr; }

}  // namespace zelmor
