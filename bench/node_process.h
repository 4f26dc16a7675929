// Real zelmord processes for the network benchmarks: each on loopback with
// free ports and its own data directory, output in files, stopped with SIGINT
// (SIGKILL after a limit) and always reaped.
#pragma once

#include "core/block.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zelmor::bench {

// The zelmord of this build tree.
std::string zelmord_path();

class NodeProcess {
public:
    // Starts zelmord (this tree's, or the one at `program`) on bind_ip (P2P)
    // and 127.0.0.1 (RPC) with data_dir and any further options; its output
    // goes to data_dir + ".out".
    NodeProcess(const std::string& data_dir, const std::string& bind_ip, const std::vector<std::string>& extra = {},
                const std::string& program = zelmord_path());
    ~NodeProcess();
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    // Waits for the RPC server to answer.
    bool wait_ready(std::chrono::milliseconds limit = std::chrono::milliseconds(60000));
    // getblockcount, or nothing when the node does not answer.
    std::optional<int> block_count() const;
    bool submit(const Block& block, std::string& error) const;
    // Entries of getpeerinfo, or nothing when the node does not answer.
    std::optional<int> peer_count() const;
    // The process's peak resident set (VmHWM) in KiB.
    std::optional<uint64_t> peak_rss_kib() const;
    // The process's resident set now (VmRSS) in KiB.
    std::optional<uint64_t> rss_kib() const;
    // Processor time the process has used so far (user and system), in seconds.
    std::optional<double> cpu_seconds() const;
    // SIGINT, then SIGKILL when it has not ended within `limit`; the exit code or -1.
    int stop(std::chrono::milliseconds limit = std::chrono::milliseconds(30000));
    bool running() const { return pid_ > 0 && !exited_; }

    const std::string bind_ip;
    const uint16_t p2p_port;
    const uint16_t rpc_port;

private:
    pid_t pid_ = -1;
    bool exited_ = false;
};

}  // namespace zelmor::bench
