// Credentials: authentication of a head, the delay of a failure, and the limits on verdicts.
#include "rpc/rpc_server_internal.h"

namespace zelmor::rpc {

bool RpcServer::IoLoop::authenticate(Connection& c, std::string_view head) {
    if (!srv_.rpc_user.empty() || !srv_.rpc_password.empty()) {
        // A connection that has not authenticated gets a verdict only within the limits, decided before
        // its credentials are looked at: guessing stays slow however fast a client asks, and the refusal
        // says nothing about what it sent.
        if (!c.authenticated) {
            const int64_t now = now_ms();
            if (!srv_.take_verdict(c.client_ip, now, c.verdict_shared)) {
                release(c);
                send_fixed(c, RpcServer::too_many_attempts_reply());
                return false;
            }
            c.verdict_taken = true;
        }
        if (!srv_.check_auth(std::string(head))) {
            auth_failed(c);
            return false;
        }
        if (c.verdict_taken) srv_.return_verdict(c.client_ip, c.verdict_shared);
        c.verdict_taken = false;
    }
    if (!c.authenticated) {
        c.authenticated = true;
        c.deadline_ms = c.accepted_ms + lim_.io_timeout_ms;
    }
    return true;
}

void RpcServer::IoLoop::auth_failed(Connection& c) {
    const int64_t now = now_ms();
    {
        std::lock_guard<std::mutex> lock(srv_.auth_log_mutex);
        ++srv_.auth_failures;
        if (now >= srv_.auth_log_next) {
            std::string line = "[RPC] Authentication failed from " + c.client_ip;
            if (srv_.auth_failures > 1)
                line += " (" + std::to_string(srv_.auth_failures - 1) + " more failures since the last report)";
            std::cerr << line + "\n";
            srv_.auth_failures = 0;
            srv_.auth_log_next = now + kAuthLogIntervalMs;
        }
    }
    release(c);
    if (srv_.auth_delayed.fetch_add(1) < lim_.max_auth_delayed) {
        c.holds_slot = false;
        c.auth_listed = true;
        srv_.live_count.fetch_sub(1);
    } else {
        // The list is full: it waits on its slot instead, answered all the same (a close now would tell).
        srv_.auth_delayed.fetch_sub(1);
    }
    c.state = State::auth_delay;
    c.deadline_ms = now + lim_.auth_failure_delay_ms;
    set_interest(c, platform::Poller::none);
}

bool RpcServer::take_verdict(const std::string& address, int64_t now, bool& shared) {
    std::lock_guard<std::mutex> lock(verdict_mutex);
    auto forget_old = [now](VerdictLog& log) {
        while (!log.times.empty() && now - log.times.front() >= 1000) log.times.pop_front();
    };
    forget_old(verdicts_all);
    // Only addresses with a verdict in the last second are kept, so the table stays small.
    if (verdicts_by_address.size() > 2 * limits.auth_verdicts_total + 16) {
        for (auto it = verdicts_by_address.begin(); it != verdicts_by_address.end();) {
            forget_old(it->second);
            it = it->second.times.empty() ? verdicts_by_address.erase(it) : std::next(it);
        }
    }
    auto [mine, added] = verdicts_by_address.try_emplace(address);
    forget_old(mine->second);
    // The owner's address is held to its own share only: guesses from elsewhere cannot lock it out.
    shared = signed_in_addresses.count(address) == 0;
    if ((shared && verdicts_all.times.size() >= limits.auth_verdicts_total) ||
        mine->second.times.size() >= limits.auth_verdicts_per_address) {
        if (mine->second.times.empty()) verdicts_by_address.erase(mine);
        return false;
    }
    mine->second.times.push_back(now);
    if (shared) verdicts_all.times.push_back(now);
    return true;
}

void RpcServer::return_verdict(const std::string& address, bool shared) {
    std::lock_guard<std::mutex> lock(verdict_mutex);
    if (signed_in_addresses.size() < kSignedInAddresses) signed_in_addresses.insert(address);
    if (shared && !verdicts_all.times.empty()) verdicts_all.times.pop_back();
    auto it = verdicts_by_address.find(address);
    if (it == verdicts_by_address.end()) return;
    if (!it->second.times.empty()) it->second.times.pop_back();
    if (it->second.times.empty()) verdicts_by_address.erase(it);
}

}  // namespace zelmor::rpc
