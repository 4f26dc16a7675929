// zelmor-miner: mines for one payout address against a running zelmord.
//
// The main thread reads the options, checks the node, starts the engine and
// then only waits for SIGINT or SIGTERM; the engine's callbacks talk to the
// node and draw the console from the worker threads.
#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "core/crypto.h"
#include "miner/miner.h"
#include "miner/miner_program.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "rpc/rpc_client.h"

using namespace zelmor;
using namespace zelmor::miner_program;

int main(int argc, char* argv[]) {
    platform::set_console_utf8();
    platform::install_stop_signals();  // the handler only sets a flag; this thread stops the engine
    platform::ignore_sigpipe();
    print_banner(std::cout);

    MinerOptions options;
    std::string option_error;
    switch (parse_options(argc, argv, options, option_error)) {
        case ParseOutcome::help:
            print_usage(std::cout);
            return 0;
        case ParseOutcome::error:
            std::cerr << option_error << std::endl;
            return 1;
        case ParseOutcome::run:
            break;
    }
    if (options.address.empty()) {
        std::cerr << "Error: Mining address is required!\n"
                  << "Use --address <your_zelmor_address>\n";
        return 1;
    }
    // Checked before anything is asked of the node: a mistyped address would
    // otherwise surface only as a template the miner cannot build.
    if (!crypto::validate_address(options.address)) {
        std::cerr << "Error: Invalid mining address: '" << options.address << "'\n"
                  << "Use --address <your_zelmor_address>\n";
        return 1;
    }
    print_configuration(std::cout, options);

    try {
        // Declared before the engine: its workers use both until the engine is destroyed.
        auto client = std::make_shared<rpc::RpcClient>(options.rpc_host, options.rpc_port);
        DisplayState display;
        TemplateLog templates;
        std::mutex console;  // one redraw or block report at a time

        // Says why: nothing listens there, or the node wants credentials or TLS the miner does not speak.
        std::string problem;
        const std::optional<int> count = client->check_connection(problem);
        if (!count) {
            std::cerr << problem << std::endl;
            return 1;
        }
        std::cout << "Connected successfully! Current height: " << *count << std::endl << std::endl;

        auto miner = std::make_unique<Miner>(options.threads);
        miner->miner_address = options.address;
        miner->callbacks.get_block_template = [&]() -> Block {
            std::optional<rpc::BlockTemplate> tmpl = client->get_block_template(options.address);
            std::lock_guard lock(display.mutex);
            if (!tmpl) {
                display.values.node_status = "RPC Error";
                throw std::runtime_error("Failed to get block template from node");
            }
            display.values.height = static_cast<uint32_t>(tmpl->height - 1);
            display.values.bits = tmpl->bits;
            display.values.node_status = "Connected";
            Block block = block_from_template(std::move(*tmpl), options.address);
            templates.note(block);
            return block;
        };
        miner->callbacks.on_block_found = [&](const Block& block) {
            {
                std::lock_guard lock(console);
                print_block_found(std::cout, block, templates.name(block));
            }
            std::string error;
            const Submission outcome = submit_block(*client, block, error);
            std::optional<int> height;
            if (outcome == Submission::accepted) {
                {
                    std::lock_guard lock(display.mutex);
                    ++display.values.blocks_accepted;
                }
                height = client->get_block_count();
                if (height) {
                    std::lock_guard lock(display.mutex);
                    display.values.height = static_cast<uint32_t>(*height);
                }
            } else if (outcome == Submission::stale) {
                std::lock_guard lock(display.mutex);
                ++display.values.blocks_stale;
            } else if (outcome == Submission::unreachable) {
                std::lock_guard lock(display.mutex);
                display.values.node_status = "Cannot be reached";
            }
            std::lock_guard lock(console);
            print_submission(std::cout, outcome, error, height);
        };
        miner->callbacks.on_stats = [&](const MiningStats& stats) {
            const DisplayState::Snapshot shown = display.snapshot();
            std::lock_guard lock(console);
            print_mining_dashboard(std::cout, stats, shown.height, shown.bits, shown.node_status,
                                   shown.blocks_accepted, shown.blocks_stale);
        };

        std::cout << "Starting mining..." << std::endl
                  << "Using " << miner->num_threads << " threads" << std::endl
                  << std::endl
                  << std::flush;
        platform::clear_screen();
        print_banner(std::cout);

        if (!miner->start()) {
            std::cerr << "Failed to start miner!" << std::endl;
            return 1;
        }
        std::cout << "[Miner] Mining started successfully!" << std::endl
                  << "[Miner] Press Ctrl+C to stop" << std::endl
                  << std::endl;

        while (!platform::stop_requested() && miner->running) std::this_thread::sleep_for(std::chrono::seconds(1));
        if (platform::stop_requested()) {
            std::lock_guard lock(console);
            std::cout << "\nStopping Zelmor Miner..." << std::endl;
        }
        miner->stop();
        const DisplayState::Snapshot final_counts = display.snapshot();
        print_final_statistics(std::cout, miner->stats, final_counts.blocks_accepted, final_counts.blocks_stale);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "\n[EXCEPTION] Error: " << e.what() << std::endl;
        return 1;
    }
}
