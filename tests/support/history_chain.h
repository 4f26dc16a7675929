// A chain where one address receives 200 payments, ten to a block, for the history benchmarks (the
// in-process one and the HTTP one) and for the tests that hold the heavy reads' replies to fixed bytes.
// Every byte of it is the same on every run: fixed keys, times and coinbase texts.
#pragma once

#include "chain/blockchain.h"
#include "chain/mempool.h"
#include "core/crypto.h"
#include "core/script.h"
#include "rpc/rpc_server.h"
#include "support/chain_access.h"

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace zelmor::bench {

struct Key {
    std::vector<uint8_t> priv, pub, pkh;
    std::string address;
    explicit Key(uint8_t fill) : priv(32, fill) {
        pub = crypto::derive_public_key(priv);
        pkh = crypto::hash160(pub);
        address = crypto::hash160_to_address(pkh, 0);
    }
};

constexpr uint64_t kStartTime = 1704067200;
constexpr int kEntries = 200;
constexpr int kPerBlock = 10;

// A chain where one address receives 200 payments, ten to a block, each spending an output of one
// earlier funding transaction. Blocks are connected without proof of work.
class HistoryChain {
public:
    explicit HistoryChain(uint16_t port = 0)
        : dir_(std::filesystem::temp_directory_path() /
               ("zelmor-bench-history-" + std::to_string(std::random_device{}()))),
          pool_(100'000'000),
          chain_(std::make_unique<Blockchain>(dir_.string(), &pool_)),
          server_(port, "127.0.0.1") {
        std::filesystem::create_directories(dir_);
        chain_->initialize("Zelmor Network Genesis Block - Encrypted Messaging for All");
        const Key funder(3), payee(4);
        address = payee.address;
        funder_address = funder.address;

        // Block 1 pays the funder; block 2 splits that coinbase into one coin per payment.
        Block b1 = next_block(funder.address, {});
        Transaction fan;
        fan.type = TRANSFER;
        fan.timestamp = kStartTime;
        TxIn in;
        in.prevout = OutPoint(b1.transactions[0].get_txid(), 0);
        fan.inputs.push_back(in);
        fan.outputs.assign(kEntries, TxOut(1'000'000, funder.pkh));
        fan.sign_input(0, funder.priv, Script(b1.transactions[0].outputs[0].script_pubkey));
        next_block(funder.address, {fan});
        fan_txid = fan.get_txid();

        for (int i = 0; i < kEntries; i += kPerBlock) {
            std::vector<Transaction> payments;
            for (int j = i; j < i + kPerBlock; ++j) {
                Transaction pay;
                pay.type = TRANSFER;
                pay.timestamp = kStartTime;
                TxIn spend;
                spend.prevout = OutPoint(fan.get_txid(), static_cast<uint32_t>(j));
                pay.inputs.push_back(spend);
                pay.outputs.emplace_back(990'000, payee.pkh);
                pay.sign_input(0, funder.priv, Script(fan.outputs[j].script_pubkey));
                payments.push_back(std::move(pay));
            }
            const Block b = next_block(funder.address, std::move(payments));
            if (i == 0) first_payment_txid = b.transactions[1].get_txid();
        }
        server_.blockchain = chain_.get();
        server_.mempool = &pool_;
    }

    ~HistoryChain() {
        chain_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    rpc::RpcServer& server() { return server_; }
    const Blockchain& chain() const { return *chain_; }
    Blockchain& mutable_chain() { return *chain_; }
    std::string address;         // receives the 200 payments
    std::string funder_address;  // mines every block, funds and signs every payment
    uint256 fan_txid;            // the funding transaction (block 2, 200 outputs)
    uint256 first_payment_txid;  // the first payment (block 3)

private:
    Block next_block(const std::string& miner, std::vector<Transaction> txs) {
        const ChainState tip = chain_->get_chain_state();
        Block block;
        block.height = tip.height + 1;
        Transaction coinbase = Transaction::create_coinbase_tx(miner, 800'000'000, 0, block.height, "bench");
        coinbase.timestamp = kStartTime + 60 * block.height;
        block.transactions.push_back(std::move(coinbase));
        for (Transaction& tx : txs) block.transactions.push_back(std::move(tx));
        block.header.prev_block_hash = tip.best_hash;
        block.header.timestamp = kStartTime + 60 * block.height;
        block.header.bits = 0x1E0FFFFF;
        block.update_merkle_root();
        BlockchainTestAccess::connect_unchecked(*chain_, block);
        return block;
    }

    std::filesystem::path dir_;
    Mempool pool_;
    std::unique_ptr<Blockchain> chain_;
    rpc::RpcServer server_;
};

}  // namespace zelmor::bench
