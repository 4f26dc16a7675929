// The zelmor-miner program as a process, against a stand-in node on 127.0.0.1 that answers the three methods
// the miner calls. (The run against a real zelmord is an end-to-end script.)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/block.h"
#include "core/crypto.h"
#include "platform/socket.h"
#include "rpc/json.h"

// The spawned miner gets this environment through posix_spawn, so it runs with the same variables
// as the test.
extern char** environ;

namespace zelmor {
namespace {

using namespace std::chrono_literals;
using platform::Socket;
using rpc::JsonValue;

constexpr uint32_t kBits = 0x1E0FFFFF;  // one hash in about 2^20: a few blocks a second

// Serves one request per connection, like the node: getblockcount, getblocktemplate and submitblock. Each
// accepted block raises the height and becomes the previous block of the next template.
class StandInNode {
public:
    // stale_answers: how many valid blocks on the tip are answered as stored on a side branch (accepted,
    // "stale": true) without becoming the tip, before blocks are connected.
    explicit StandInNode(int stale_answers = 0) : stale_left_(stale_answers) {
        // Port 0 lets the system choose a free port, so tests that run at the same time do not
        // collide.
        listener_ = platform::listen_tcp("127.0.0.1", 0, 64);
        if (!listener_) throw std::runtime_error("cannot listen on 127.0.0.1");
        // The chosen port is read back before the thread starts, so port() is valid as soon as the
        // constructor returns.
        port_ = platform::local_endpoint(listener_)->port;
        // The thread starts last because run() uses listener_, which must already be open.
        thread_ = std::thread([this] { run(); });
    }
    ~StandInNode() {
        // run() leaves its loop only when accept_connection reports IoStatus::error, so the
        // listener is shut down first to end that loop before join waits for it.
        platform::shutdown_socket(listener_);
        thread_.join();
    }
    StandInNode(const StandInNode&) = delete;
    StandInNode& operator=(const StandInNode&) = delete;

    uint16_t port() const { return port_; }

    // This returns a copy taken under the lock, so the test can read while the server thread
    // appends.
    std::vector<Block> submitted() const {
        std::lock_guard lock(mutex_);
        return submitted_;
    }
    // The previous block each submission was expected to build on.
    std::vector<uint256> expected_parents() const {
        // Index i here matches submitted()[i]: answer() pushes both in the same locked step.
        std::lock_guard lock(mutex_);
        return parents_;
    }
    int height() const {
        std::lock_guard lock(mutex_);
        return height_;
    }
    size_t requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Reads until the blank line ending the headers plus Content-Length body bytes, or returns
    // whatever arrived when recv stops succeeding. For example, with the blank line at offset 100
    // and Content-Length 50, it needs 100 + 4 + 50 = 154 bytes. Without the header the length
    // stays 0, so it returns right after the blank line.
    static std::string read_request(const Socket& s) {
        std::string text;
        char buf[8192];
        size_t head_end = std::string::npos, length = 0;
        for (;;) {
            // The check comes before recv, so a request that arrived whole in one read returns
            // without another blocking recv.
            if (head_end != std::string::npos && text.size() >= head_end + 4 + length) return text;
            const platform::IoResult r = platform::recv_some(s, buf, sizeof buf);
            if (r.status != platform::IoStatus::ok) return text;
            text.append(buf, r.bytes);
            if (head_end == std::string::npos && (head_end = text.find("\r\n\r\n")) != std::string::npos) {
                const size_t p = text.find("Content-Length: ");
                // 16 is the length of "Content-Length: ", and stoul stops at the following "\r".
                // Only a match before head_end counts, so the same text inside the body is not
                // taken as the header.
                if (p != std::string::npos && p < head_end) length = std::stoul(text.substr(p + 16));
            }
        }
    }

    JsonValue answer(const JsonValue& request) {
        const std::string method = request.get("method").string_value;
        // One lock covers the whole answer, so the tip, height, counters and submission records
        // always change together as seen by the test thread.
        std::lock_guard lock(mutex_);
        // Every request is counted, including unknown methods that end in an error.
        ++requests_;
        if (method == "getblockcount") return JsonValue(height_);
        if (method == "getblocktemplate") {
            JsonValue t;
            t.set("version", JsonValue(1));
            t.set("previousblockhash", JsonValue(tip_.to_hex()));
            // A template always targets one past the current height, and it builds on tip_.
            t.set("height", JsonValue(height_ + 1));
            t.set("bits", JsonValue(kBits));
            t.set("curtime", JsonValue(static_cast<int64_t>(std::time(nullptr))));
            t.set("prevblocktime", JsonValue(1'700'000'000));
            // The template echoes the address the miner sent, which is what lets the test check
            // that the coinbase pays that address.
            t.set("miningaddress", JsonValue(request.get("params").get("address").string_value));
            t.set("coinbasevalue", JsonValue(800'000'000));
            t.set("total_fees", JsonValue(0));
            JsonValue none;
            // An empty array: the template carries no transactions.
            none.type = JsonValue::kArray;
            t.set("tx_data", none);
            return t;
        }
        if (method == "submitblock") {
            // Each submission is recorded before it is judged, so refused blocks also appear in
            // submitted(), paired with the tip they were measured against.
            const Block b = Block::deserialize(crypto::hex_to_bytes(request.get("params").get("data").string_value));
            submitted_.push_back(b);
            parents_.push_back(tip_);
            // A block is accepted only if it extends the current tip and meets its proof of work.
            // A block on an older tip gets accepted false and no stale field.
            const bool accepted = b.header.prev_block_hash == tip_ && b.header.check_proof_of_work();
            // The first stale_left_ accepted blocks leave the tip and height unchanged, so the
            // next template still names the same parent. With StandInNode(2), the first two valid
            // blocks are stale and the third raises the height from 5 to 6.
            const bool stale = accepted && stale_left_ > 0;
            if (stale) {
                --stale_left_;
            } else if (accepted) {
                tip_ = b.get_hash();
                ++height_;
            }
            JsonValue r;
            r.set("accepted", JsonValue(accepted));
            if (accepted) r.set("stale", JsonValue(stale));
            return r;
        }
        // run() catches this and answers with a JSON-RPC error object, so the miner sees an error,
        // not a dropped connection.
        throw std::runtime_error("Method not found: " + method);
    }

    void run() {
        for (;;) {
            platform::IoStatus status = platform::IoStatus::ok;
            // A null socket with a status other than error is retried; only an error status ends
            // the server thread.
            Socket c = platform::accept_connection(listener_, nullptr, &status);
            if (!c) {
                if (status == platform::IoStatus::error) return;
                continue;
            }
            // The server handles one connection at a time on one thread, so the 10 s receive
            // timeout limits how long a silent client can hold it.
            platform::set_recv_timeout(c, 10'000);
            const std::string request = read_request(c);
            JsonValue envelope;
            envelope.set("jsonrpc", JsonValue("2.0"));
            // The id is always "0", whatever id the request carried.
            envelope.set("id", JsonValue("0"));
            try {
                // A parse failure or an exception from answer() becomes the error member below,
                // with code -1 and the exception text.
                envelope.set("result", answer(JsonValue::parse(request.substr(request.find("\r\n\r\n") + 4))));
            } catch (const std::exception& e) {
                JsonValue error;
                error.set("code", JsonValue(-1));
                error.set("message", JsonValue(std::string("Error: ") + e.what()));
                envelope.set("error", error);
            }
            const std::string body = envelope.to_string();
            // Each reply closes the connection, matching the one request per connection that run()
            // serves.
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            platform::send_all(c, reply.data(), reply.size());
        }
    }

    Socket listener_;
    uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    // This is the starting tip that the first template names as its previous block.
    uint256 tip_ = uint256::from_hex("00000000000000000000000000000000000000000000000000000000000abcde");
    // Tests expect "Current height: 5" and subtract 5 from height() to count connected blocks.
    int height_ = 5;
    int stale_left_ = 0;
    size_t requests_ = 0;
    std::vector<Block> submitted_;
    std::vector<uint256> parents_;
};

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// zelmor-miner with its output in files; stopped and reaped on destruction if still running.
class MinerProcess {
public:
    explicit MinerProcess(const std::vector<std::string>& args) {
        // The process id plus a per-process counter keeps file names distinct across test binaries
        // and across miners in one run.
        const std::string base = ::testing::TempDir() + "zelmor_miner_" + std::to_string(::getpid()) + "_" +
                                 std::to_string(counter_++);
        out_path_ = base + ".out";
        err_path_ = base + ".err";
        std::vector<std::string> argv_text{std::string(ZELMOR_BINARY_DIR) + "/zelmor-miner"};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // argv points into argv_text's strings, which must stay alive until posix_spawn has copied
        // them.
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptors 1 and 2 of the child are opened on the files, created or truncated, readable
        // only by the owner.
        posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // posix_spawn takes argv[0] as a path and does no PATH search.
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + argv_text[0]);
    }
    ~MinerProcess() {
        // The process is killed only if wait() never reaped it, so a pid that was already
        // collected is not signalled again.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::remove(out_path_.c_str());
        std::remove(err_path_.c_str());
    }

    void signal(int sig) { ::kill(pid_, sig); }

    // The exit code, or -1 when the process did not end normally within the limit (it is killed then).
    int wait(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            // WNOHANG polls without blocking, every 20 ms. A process ended by a signal also yields
            // -1, the same as running past the limit.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

    std::string out() const { return read_file(out_path_); }
    std::string err() const { return read_file(err_path_); }

private:
    static inline int counter_ = 0;
    pid_t pid_ = -1;
    bool exited_ = false;
    std::string out_path_, err_path_;
};

// A fresh key pair each time gives an address with a valid checksum.
std::string new_address() { return crypto::pubkey_to_address(crypto::generate_keypair().public_key); }

TEST(MinerProgramTest, MinesSubmitsAndPrintsTheFinalStatisticsOnInterrupt) {
    // Both signals must lead to exit code 0 and the final statistics.
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        StandInNode node;
        const std::string address = new_address();
        MinerProcess miner({"--address", address, "--rpcport", std::to_string(node.port()), "--threads", "2"});
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // This waits for three connected blocks (height 5 to 8) for up to 60 s; the assertions
        // below report a timeout.
        while (node.height() < 8 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        miner.signal(sig);
        const int code = miner.wait(30s);
        const std::string out = miner.out();
        ASSERT_EQ(code, 0) << out << miner.err();

        const std::vector<Block> blocks = node.submitted();
        const std::vector<uint256> parents = node.expected_parents();
        ASSERT_GE(node.height(), 8) << "three blocks accepted\n" << out;
        // Each accepted block raised the height by one from 5, so the accepted count must equal
        // height() - 5.
        size_t accepted = 0;
        const std::vector<uint8_t> payee = crypto::address_to_hash160(address);
        for (size_t i = 0; i < blocks.size(); ++i) {
            const Block& b = blocks[i];
            EXPECT_TRUE(b.header.check_proof_of_work());
            EXPECT_EQ(b.header.merkle_root, b.calculate_merkle_root());
            ASSERT_FALSE(b.transactions.empty());
            EXPECT_EQ(b.transactions[0].outputs.at(0).get_pubkey_hash(), payee);
            EXPECT_EQ(b.transactions[0].outputs.at(0).value, 800'000'000);
            // This adds 1 when the block's parent is the tip the node held when the block arrived.
            accepted += b.header.prev_block_hash == parents[i];
        }
        // A block found on the old tip while another worker's submission is on its way is refused; the rest
        // build on the node's tip of their time, since a new tip moves every worker.
        EXPECT_EQ(accepted, static_cast<size_t>(node.height() - 5));

        EXPECT_NE(out.find("Connected successfully! Current height: 5\n"), std::string::npos);
        EXPECT_NE(out.find("Using 2 threads\n"), std::string::npos);
        EXPECT_NE(out.find("[Miner] Mining started successfully!\n[Miner] Press Ctrl+C to stop\n"), std::string::npos);
        EXPECT_NE(out.find("BLOCK FOUND!"), std::string::npos);
        EXPECT_NE(out.find("Block accepted by node!\nNew chain height: "), std::string::npos);
        EXPECT_NE(out.find("\nStopping Zelmor Miner...\n"), std::string::npos);
        EXPECT_NE(out.find("[Miner] Miner stopped\n"), std::string::npos);
        EXPECT_NE(out.find("Mining Session Ended"), std::string::npos);
        // The printed count of found blocks must equal the number of blocks the node connected.
        EXPECT_NE(out.find("  Blocks Found:    " + std::to_string(accepted) + "\n"), std::string::npos) << out;
    }
}

// Blocks the node stored on a side branch are reported and counted as stale, never as found.
TEST(MinerProgramTest, CountsSideBranchBlocksAsStale) {
    // The node answers the first two valid blocks as stale.
    StandInNode node(2);
    MinerProcess miner({"--address", new_address(), "--rpcport", std::to_string(node.port()), "--threads", "1"});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (node.height() < 7 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    miner.signal(SIGINT);
    ASSERT_EQ(miner.wait(30s), 0) << miner.out() << miner.err();
    const std::string out = miner.out();
    ASSERT_GE(node.height(), 7) << out;
    // One worker: every submission builds on the tip of its time, so only the two stale answers are not found.
    EXPECT_EQ(node.submitted().size(), static_cast<size_t>(node.height() - 5 + 2));
    size_t reports = 0;
    // Starting the next search one past each match counts every occurrence.
    for (size_t at = 0; (at = out.find("Block is stale: the node stored it on a side branch", at)) != std::string::npos;
         ++at)
        ++reports;
    EXPECT_EQ(reports, 2u) << out;
    // For example, at height 7 the output must show "Blocks Found:    2" directly followed by
    // "Stale Blocks:    2".
    EXPECT_NE(out.find("  Blocks Found:    " + std::to_string(node.height() - 5) + "\n  Stale Blocks:    2\n"),
              std::string::npos)
        << out;
}

// A node that went away has rejected nothing: the miner says it cannot reach the node, and keeps going until it
// is stopped.
TEST(MinerProgramTest, BlockFoundWhileTheNodeIsDownIsNotReportedAsRejected) {
    // A unique_ptr lets the node be destroyed in the middle of the test, while the miner keeps
    // running.
    auto node = std::make_unique<StandInNode>();
    MinerProcess miner({"--address", new_address(), "--rpcport", std::to_string(node->port()), "--threads", "1"});
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (node->requests() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_GE(node->requests(), 2u) << "no template fetched\n" << miner.out();
    node.reset();  // the port is closed: the next submission finds nobody
    deadline = std::chrono::steady_clock::now() + 90s;
    // A block is found at random times, so this polls the output every 50 ms for up to 90 s.
    while (miner.out().find("Node cannot be reached") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    miner.signal(SIGINT);
    ASSERT_EQ(miner.wait(30s), 0) << miner.out() << miner.err();
    const std::string out = miner.out();
    EXPECT_NE(out.find("❌ Node cannot be reached: Failed to connect to RPC server at 127.0.0.1:"), std::string::npos)
        << out;
    EXPECT_NE(out.find("   The block was not submitted. Is zelmord still running?\n"), std::string::npos) << out;
    // The unreachable node must not be reported as a rejection.
    EXPECT_EQ(out.find("Block rejected"), std::string::npos) << out;
}

TEST(MinerProgramTest, RefusesToStartWithoutANode) {
    uint16_t closed_port = 0;
    {
        // When this scope ends, the destructor closes the listener, so the port has nothing
        // listening on it.
        StandInNode probe;  // a port that was just in use and is now closed
        closed_port = probe.port();
    }
    MinerProcess miner({"--address", new_address(), "--rpcport", std::to_string(closed_port)});
    // The miner must exit with code 1 on its own within 60 s.
    ASSERT_EQ(miner.wait(60s), 1);
    const std::string where = "127.0.0.1:" + std::to_string(closed_port);
    EXPECT_NE(miner.err().find("Failed to connect to RPC server at " + where + "\nMake sure zelmord is running!\n"),
              std::string::npos)
        << miner.err();
}

TEST(MinerProgramTest, OptionErrorsAndHelpEndTheProgram) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err_part;
        std::string out_part;
    };
    // Each case gives the arguments, the exit code, and text expected in stderr and stdout. An
    // empty part always matches, since find("") returns 0.
    const Case cases[] = {
        {{"-h", "--address", "A"}, 0, "", "Usage: zelmor-miner [options]\n"},
        {{"--rpcport", "8332"}, 1, "Error: Mining address is required!\nUse --address <your_zelmor_address>\n", ""},
        {{"--address"}, 1, "Missing value for --address\n", ""},
        {{"--address", "A", "--thread", "1"}, 1, "Unknown option: --thread\nUse --help for usage information\n", ""},
        {{"--version"}, 1, "Unknown option: --version\n", ""},
        {{"--address", "A", "--rpcport", "70000"}, 1, "Invalid value for --rpcport: '70000'", ""},
        {{"--address", "A", "--threads", "-1"}, 1, "Invalid value for --threads: '-1'", ""},
    };
    for (const Case& c : cases) {
        MinerProcess miner(c.args);
        EXPECT_EQ(miner.wait(30s), c.code) << c.args[0];
        EXPECT_NE(miner.err().find(c.err_part), std::string::npos) << miner.err();
        EXPECT_NE(miner.out().find(c.out_part), std::string::npos) << miner.out();
        // No case may get as far as printing the configuration.
        EXPECT_EQ(miner.out().find("Miner Configuration:"), std::string::npos) << "nothing but the banner before";
    }
}

// A mistyped address is refused before the node is asked anything.
TEST(MinerProgramTest, ChecksTheAddressBeforeConnecting) {
    StandInNode node;
    std::string address = new_address();
    // Changing the last character always makes it differ: '2' becomes '3', anything else becomes
    // '2'.
    address.back() = address.back() == '2' ? '3' : '2';  // the checksum no longer matches
    for (const std::string& bad : {address, std::string("not-an-address")}) {
        MinerProcess miner({"--address", bad, "--rpcport", std::to_string(node.port())});
        EXPECT_EQ(miner.wait(30s), 1);
        EXPECT_NE(miner.err().find("Error: Invalid mining address: '" + bad + "'\n"), std::string::npos)
            << miner.err();
        EXPECT_EQ(miner.out().find("Connecting to Zelmor Core node..."), std::string::npos) << miner.out();
    }
    // Zero requests shows the address is checked before any connection to the node.
    EXPECT_EQ(node.requests(), 0u);
}

}  // namespace
}  // namespace zelmor
