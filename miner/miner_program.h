// The console side of zelmor-miner: its command line, its texts and its dashboard.
//
// Every printer takes the stream it writes to, so that the program passes
// std::cout and the tests a string stream. Nothing here talks to the node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "miner/miner.h"
#include "rpc/rpc_client.h"

namespace zelmor::miner_program {

inline constexpr size_t kMaxThreads = 1024;
// Carried in the coinbase of every block this program mines.
inline constexpr const char* kCoinbaseText = "Zelmor Miner v10.1.0";

struct MinerOptions {
    std::string address;
    std::string rpc_host = "127.0.0.1";
    uint16_t rpc_port = 8332;
    size_t threads = 0;  // 0: one per hardware thread
};

enum class ParseOutcome {
    run,    // options filled
    help,   // --help or -h: show the usage text, exit 0
    error,  // a malformed value: `error` holds the message, exit 1
};

// Reads argv[1..argc) left to right. An option that takes a value consumes the
// next argument whatever it is; a later occurrence wins. --help/-h ends the
// reading where it stands. An unknown argument, an option at the very end
// without its value, a port outside 1 to 65535 and a thread count outside 0 to
// 1,024 (both plain decimal) are errors.
ParseOutcome parse_options(int argc, const char* const argv[], MinerOptions& options, std::string& error);

void print_banner(std::ostream& out);
void print_usage(std::ostream& out);
// Carriage return and erase to the end of the line.
void clear_line(std::ostream& out);
// The configuration block, up to "Connecting to Zelmor Core node...".
void print_configuration(std::ostream& out, const MinerOptions& options);
// Redraws the dashboard from row 10 down and puts the cursor back where it was.
// blocks_found counts the blocks the node put on its active chain, blocks_stale those it
// stored on a side branch.
void print_mining_dashboard(std::ostream& out, const MiningStats& stats, uint32_t height, uint32_t bits,
                            const std::string& status, uint32_t blocks_found, uint32_t blocks_stale);
// The templates the miner was given, numbered from 1 in the order they came, so that a found block can name
// the one it was built from (and show whether that was the newest). Safe from several threads.
class TemplateLog {
public:
    struct Named {
        uint64_t number = 0;  // of the newest template that gives the found block's work
        uint64_t newest = 0;  // of the newest template given
    };
    // Numbers a template just fetched; returns its number.
    uint64_t note(const Block& tmpl);
    // The template a found block was built from: the newest one with its parent and its transactions (its
    // merkle root; the header's time and nonce are the miner's). Nothing when it is not among the last kKept.
    std::optional<Named> name(const Block& found) const;

    static constexpr size_t kKept = 64;

private:
    struct Kept {
        uint256 prev;
        uint256 merkle_root;
        uint64_t number;
    };
    mutable std::mutex mutex_;
    uint64_t count_ = 0;        // guarded by mutex_
    std::deque<Kept> recent_;  // oldest first, guarded by mutex_
};

// The box and the block's lines, up to "Submitting block to node...". With `from`, a line names the template
// the block was built from; an empty `from` given says it is not known.
void print_block_found(std::ostream& out, const Block& block);
void print_block_found(std::ostream& out, const Block& block, const std::optional<TemplateLog::Named>& from);

// What the node did with a submitted block.
enum class Submission {
    accepted,     // on the node's active chain
    stale,        // stored on a side branch: accepted, but it pays nothing unless that branch wins
    rejected,     // the node answered and refused it
    unreachable,  // no connection to the node: nothing was submitted
    no_answer,    // sent, but no answer came (time-out, reply cut short): the node may have it
};

// Submits one block with submitblock and tells the outcomes above apart; `error` holds the reason of
// every outcome but accepted and stale. Prints nothing; safe from several threads (one client call).
Submission submit_block(rpc::RpcClient& client, const Block& block, std::string& error);

// The lines after "Submitting block to node...": the outcome (with `error` for every outcome
// but accepted and stale, and the node's new height when it is known) and "Resuming mining...".
void print_submission(std::ostream& out, Submission outcome, const std::string& error,
                      const std::optional<int>& height);
void print_final_statistics(std::ostream& out, const MiningStats& stats, uint32_t blocks_accepted,
                            uint32_t blocks_stale);

// The block to mine on a template: its header fields, a timestamp after the
// previous block's, and a coinbase paying `address` (the text above) ahead of
// the template's transactions (moved out of `tmpl`), with the merkle root over all of them.
Block block_from_template(rpc::BlockTemplate tmpl, const std::string& address);

// What the dashboard shows, written by the template provider and the
// block-found handler on worker threads and read by the statistics handler on
// worker 0. Every member is guarded by `mutex`.
struct DisplayState {
    struct Snapshot {
        uint32_t height = 0;
        uint32_t bits = 0x1B00FFFF;
        uint32_t blocks_accepted = 0;  // on the node's active chain
        uint32_t blocks_stale = 0;     // stored by the node on a side branch
        std::string node_status = "Connected";
    };

    Snapshot snapshot() const {
        std::lock_guard lock(mutex);
        return values;
    }

    mutable std::mutex mutex;
    Snapshot values;
};

}  // namespace zelmor::miner_program
