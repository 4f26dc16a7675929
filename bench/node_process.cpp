/*
 * Starts a node program as a child process with posix_spawn on freshly picked P2P and RPC ports,
 * its output appended to a file beside its data directory. It then queries the node over loopback
 * RPC and reads its memory and CPU figures from /proc. wait_ready polls getblockcount until the
 * node answers or the child exits. stop sends SIGINT, polls waitpid, and sends SIGKILL once the
 * limit passes. Reaping the child sets exited_, which makes running() false so stop and the
 * destructor skip a child already waited for.
 */
#include "node_process.h"

#include "rpc/rpc_client.h"
#include "support/scripted_peer.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace zelmor::bench {

std::string zelmord_path() { return std::string(ZELMOR_BINARY_DIR) + "/zelmord"; }

NodeProcess::NodeProcess(const std::string& data_dir, const std::string& bind_ip_,
                         const std::vector<std::string>& extra, const std::string& program)
    : bind_ip(bind_ip_), p2p_port(testing::free_port(bind_ip_)), rpc_port(testing::free_port("127.0.0.1")) {
    std::vector<std::string> args{program, "--datadir", data_dir, "--bind", bind_ip,
                                  "--port", std::to_string(p2p_port), "--rpcport", std::to_string(rpc_port)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay alive and unchanged until
    // posix_spawn returns.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = data_dir + ".out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // O_APPEND keeps earlier output when a node is started again on the same data directory.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // This runs after the open of fd 1, so stderr goes into the same output file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // argv[0] is used as a path with no PATH search, so program must name the binary's location.
    // Failure comes back as an error number in rc, not as an exception.
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
}

NodeProcess::~NodeProcess() {
    if (running()) stop(std::chrono::milliseconds(10000));
}

bool NodeProcess::wait_ready(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // This tests has_value, so a node that answers with height 0 already counts as ready.
        if (block_count()) return true;
        int status = 0;
        // Reaping an early exit here sets exited_, so a later stop returns -1 instead of
        // signalling a pid that no longer belongs to the node.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::optional<int> NodeProcess::block_count() const {
    // Each call opens its own connection, and any exception from the call becomes nullopt.
    rpc::RpcClient client("127.0.0.1", rpc_port);
    try {
        rpc::JsonValue params;
        params.type = rpc::JsonValue::kArray;
        rpc::JsonValue r = client.call("getblockcount", params);
        if (r.type != rpc::JsonValue::kNumber) return std::nullopt;
        return static_cast<int>(r.number_value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<int> NodeProcess::peer_count() const {
    rpc::RpcClient client("127.0.0.1", rpc_port);
    try {
        rpc::JsonValue params;
        params.type = rpc::JsonValue::kArray;
        rpc::JsonValue r = client.call("getpeerinfo", params);
        if (!r.is_array()) return std::nullopt;
        return static_cast<int>(r.array_items.size());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool NodeProcess::submit(const Block& block, std::string& error) const {
    rpc::RpcClient client("127.0.0.1", rpc_port);
    return client.submit_block(block, error);
}

namespace {

std::optional<uint64_t> status_kib(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // This is a prefix test. For the line "VmRSS:   1234 kB", the rest after the field is read
        // as 1234, and extraction stops at "kB".
        if (line.rfind(field, 0) != 0) continue;
        std::istringstream fields(line.substr(field.size()));
        uint64_t kib = 0;
        if (fields >> kib) return kib;
    }
    return std::nullopt;
}

}  // namespace

std::optional<uint64_t> NodeProcess::peak_rss_kib() const { return status_kib(pid_, "VmHWM:"); }
std::optional<uint64_t> NodeProcess::rss_kib() const { return status_kib(pid_, "VmRSS:"); }

std::optional<double> NodeProcess::cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields after it are plain.
    const size_t close = text.rfind(')');
    // This happens when the process is gone, because the file does not open and text stays empty.
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    // utime is field 14 and stime is field 15, both in clock ticks. With utime 250, stime 50 and
    // 100 ticks per second, the result is 3.0 seconds.
    for (int i = 3; i <= 15 && fields >> field; ++i) {  // field 3 is the state
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0) return std::nullopt;
    return static_cast<double>(utime + stime) / static_cast<double>(ticks);
}

int NodeProcess::stop(std::chrono::milliseconds limit) {
    if (!running()) return -1;
    ::kill(pid_, SIGINT);
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            exited_ = true;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    exited_ = true;
    // A child ended by a signal yields -1, the same value as a timeout.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace zelmor::bench
