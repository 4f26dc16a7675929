// The console wallet's file-transfer screens: the send screen's estimate and answers, the
// transfer sub-menu over stored records, and a file that travels between two consoles.

#include "core/amount.h"
#include "core/crypto.h"
#include "support/loopback.h"
#include "support/wallet_console.h"
#include "platform/socket.h"
#include "platform/terminal.h"
#include "znft/znft_chunker.h"
#include "znft/znft_transfer_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

using namespace zelmor;
using namespace zelmor::test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f << bytes;
}

std::string file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

rpc::JsonValue empty_list() {
    rpc::JsonValue list;
    list.type = rpc::JsonValue::kArray;
    return list;
}

znft::TransferRecord stored(uint8_t direction, znft::TransferState state, const std::string& name, uint32_t chunks) {
    znft::TransferRecord r;
    r.id = znft::TransferId::generate();
    r.direction = direction;
    r.state = state;
    r.file_name = name;
    r.file_size = 3000;
    r.total_chunks = chunks;
    r.chunks_done = chunks / 2;
    r.peer_ip = "0.0.0.0";
    r.port = 42080;
    return r;
}

// The transfer database of a console, opened with the console's key.
struct ConsoleDb {
    znft::TransferDB db;
    explicit ConsoleDb(const WalletApp& app) : db(app.znft_db_dir) { db.set_db_encryption_key(app.db_key); }
};

template <typename Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

}  // namespace

TEST(WalletFiles, PortAnswers) {
    struct Case {
        std::string typed;
        bool ok;
        uint16_t port;
    };
    const Case cases[] = {
        {"", true, 42080},     {"8080x", true, 8080}, {"+9000", true, 9000}, {"abc", true, 42080},
        {" 42081", true, 42081}, {"65535", true, 65535}, {"70000", false, 0},   {"0", false, 0},
        {"-1", false, 0},      {"99999999999", true, 42080},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        uint16_t port = 0;
        EXPECT_EQ(wallet_cli::transfer_port_answer(c.typed, port), c.ok);
        if (c.ok) {
            EXPECT_EQ(port, c.port);
        }
    }
}

TEST(WalletFiles, SendScreenEstimates) {
    struct Case {
        size_t bytes;
        std::string shown;
    };
    const Case cases[] = {
        {100, "  Size:   100 B\n  Chunks:   1 (64 KiB c/u)\n"},
        {1048575, "  Size:   1023 KB\n  Chunks:   16 (64 KiB c/u)\n"},
        {1048576, "  Size:   1 MB\n  Chunks:   16 (64 KiB c/u)\n"},
    };
    // Chunks, base and the announcement of "data.bin" with the longest signature: 350 bytes of message.
    const std::string fees[] = {"0.01055000 ZMR (1 chunk × 0.01000000 ZMR, base and announcement)\n",
                                "0.16055000 ZMR (16 chunks × 0.01000000 ZMR, base and announcement)\n",
                                "0.16055000 ZMR (16 chunks × 0.01000000 ZMR, base and announcement)\n"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].bytes);
        WalletSession s(kMe);
        write_file("data.bin", std::string(cases[i].bytes, 'd'));
        const std::string screen = s.run("13\n" + address(kFriend) + "\ndata.bin\n\n\nn\n\n\n0\n");
        EXPECT_THAT(screen, HasSubstr("\n  File:  data.bin\n" + cases[i].shown +
                                      "  Cypher:  AES-256-GCM + ECIES secp256k1\n"
                                      "  Channel:    Direct P2P  + PFS (ECDH ephemeral)\n  Fee:      " +
                                      fees[i]));
        // The address offered is the one this wallet's connection to its node has.
        EXPECT_THAT(screen, HasSubstr("\nIP address for the receiver to connect [127.0.0.1]: Port ZNFT [42080]: \n"
                                      "¿Confirm transaction? (s/n): Transaction aborted\n"));
        EXPECT_TRUE(s.node.sent_transactions().empty());
    }
}

TEST(WalletFiles, SendScreenRefusals) {
    WalletSession s(kMe);
    s.node.set_public_key(address(kFriend), public_key(kFriend));
    write_file("empty.bin", "");
    // Each screen ends with the two keys that "Press enter to continue..." takes.
    const std::string screen = s.run("13\n" + address(kFriend) + "\n\n\n\n" +                 // no path
                                     "13\n" + address(kFriend) + "\nmissing.bin\n\n\n" +      // no such file
                                     "13\n" + address(kFriend) + "\nempty.bin\n\n70000\n\n\n" +  // not a port
                                     "13\n" + address(kFriend) + "\nempty.bin\n\n\ns\n\n\n" +   // an empty file
                                     "0\n");
    EXPECT_THAT(screen, HasSubstr("File path to send: [Error] The path cannot be empty.\n"));
    EXPECT_THAT(screen, HasSubstr("[Error] The file does not exist: missing.bin\n"));
    EXPECT_THAT(screen, HasSubstr("[Error] Invalid port: 70000 (expected 1 to 65535)\n"));
    EXPECT_THAT(screen, HasSubstr("  Size:   0 B\n  Chunks:   0 (64 KiB c/u)\n"));
    EXPECT_THAT(screen, HasSubstr("0.00055100 ZMR (0 chunks × 0.01000000 ZMR, base and announcement)\n"));
    EXPECT_THAT(screen, HasSubstr("\nTransfer error: El archivo está vacío.\n"));
}

// The address announced to the recipient must be a dotted-quad IPv4 address that names a host:
// anything else is refused on the send screen, with the reason, before the confirmation and
// before any fee is spent (0.0.0.0 would be announced for nobody to reach).
TEST(WalletFiles, SendToAnAddressThatIsNotIPv4SpendsNothing) {
    const std::string invalid = " (expected four numbers from 0 to 255, like 192.168.1.20)\n";
    const std::string no_host = " names no host, so the receiver could not connect to it: type this machine's address "
                                "as the receiver reaches it, like 192.168.1.20. Nothing was sent.\n";
    const std::pair<std::string, std::string> cases[] = {
        {"192.168.1.300", "Invalid IP address: 192.168.1.300" + invalid},
        {"192.168.1", "Invalid IP address: 192.168.1" + invalid},
        {"10.0.0.7x", "Invalid IP address: 10.0.0.7x" + invalid},
        {"1.2.3.4.5", "Invalid IP address: 1.2.3.4.5" + invalid},
        {"host.example", "Invalid IP address: host.example" + invalid},
        {"0.0.0.0", "0.0.0.0" + no_host},
        {"0.10.20.30", "0.10.20.30" + no_host},
    };
    for (const auto& [typed, said] : cases) {
        SCOPED_TRACE(typed);
        WalletSession s(kMe);
        s.node.set_utxos({{txid_of(1), 0, 200000000}});
        s.node.set_public_key(address(kFriend), public_key(kFriend));
        s.node.set_accept_transactions(true);
        write_file("data.bin", std::string(100, 'd'));
        const std::string screen = s.run("13\n" + address(kFriend) + "\ndata.bin\n" + typed + "\n\n0\n");
        EXPECT_THAT(screen, HasSubstr("[127.0.0.1]: [Error] " + said));
        EXPECT_THAT(screen, Not(HasSubstr("Confirm transaction")));
        EXPECT_TRUE(s.node.sent_transactions().empty());
    }

    // The sender's address typed for a download is held to the same rule: refused, not
    // stored, nothing tried.
    WalletSession s(kMe);
    s.node.set_transactions(empty_list());
    WalletApp& app = s.start("", true);
    znft::TransferRecord waiting = stored(znft::kDirectionIncoming, znft::TransferState::INCOMING, "a.bin", 1);
    {
        ConsoleDb store(app);
        store.db.save(waiting);
    }
    // An announcement that names no host offers no default: Enter, or 0.0.0.0 typed, tries nothing.
    s.script->in.str("14\n2\n1\n127.0.0.300\n2\n1\n\n2\n1\n0.0.0.0\n0\n\n0\n");
    const size_t begin = s.screen().size();
    app.run();
    const std::string screen = strip_ansi(s.screen().substr(begin));
    const std::string prompt = "\nTransmitter IP (the announcement names none: ask the sender): ";
    EXPECT_THAT(screen, HasSubstr(prompt + "[Error] Invalid IP address: 127.0.0.300 (expected four numbers from 0 to "
                                           "255, like 192.168.1.20)\n"));
    EXPECT_THAT(screen, HasSubstr(prompt + "[Error] No address to download from: type the sender's address, like "
                                           "192.168.1.20.\n"));
    EXPECT_THAT(screen, HasSubstr(prompt + "[Error] 0.0.0.0 names no host: type the sender's address, like "
                                           "192.168.1.20.\n"));
    EXPECT_THAT(screen, Not(HasSubstr("Downloading from")));
    ConsoleDb after(app);
    EXPECT_EQ(after.db.load(waiting.id)->peer_ip, "0.0.0.0");
}

// A folder is not a file to send, and a file of 4 GiB or more is too large: each refused, saying
// which, before any question about the transfer.
TEST(WalletFiles, SendAFolderOrAFileTooLargeIsRefusedAtOnce) {
    WalletSession s(kMe);
    std::filesystem::create_directory("folder");
    std::ofstream("huge.bin").close();
    std::filesystem::resize_file("huge.bin", 0x100000000ull);  // sparse: nothing is written
    const std::string screen = s.run("13\n" + address(kFriend) + "\nfolder\n\n13\n" + address(kFriend) +
                                       "\nhuge.bin\n\n0\n");
    EXPECT_THAT(screen, HasSubstr("File path to send: [Error] Not a file: folder (give the path of the file to send)\n"));
    EXPECT_THAT(screen, HasSubstr("File path to send: [Error] The file is too large to send: huge.bin (4294967296 "
                                  "bytes; at most 4294967295, 4 GiB less one)\n"));
    EXPECT_THAT(screen, Not(HasSubstr("IP address for the receiver")));
}

// The fee on the confirmation screen is the fee the announcement pays, to the unit, whatever the
// file's size and name (the signature's length changes from one announcement to the next); Enter at
// the address prompt announces the address offered, never 0.0.0.0.
TEST(WalletFiles, FeeShownIsFeePaidAndEnterAnnouncesTheOfferedAddress) {
    struct Case {
        std::string name;
        size_t bytes;
    };
    const Case cases[] = {{"a.bin", 1000}, {"five-chunks.bin", 5 * 65536 - 7}, {std::string(140, 'n'), 70000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        WalletSession s(kMe);
        s.node.set_utxos({{txid_of(1), 0, 100000000}});
        s.node.set_public_key(address(kFriend), public_key(kFriend));
        s.node.set_accept_transactions(true);
        s.node.set_transactions(empty_list());
        write_file(c.name, std::string(c.bytes, 'p'));
        const uint16_t port = free_loopback_port();
        s.read_key = [](int) { return 'q'; };  // leaves the wait for the recipient at once
        WalletApp& app = s.start("", true);
        app.znft_listen_address = "127.0.0.1";
        app.znft_serve_wait_seconds = 600;
        s.script->in.str("13\n" + address(kFriend) + "\n" + c.name + "\n\n" + std::to_string(port) + "\ns\n\n0\n");
        const size_t begin = s.screen().size();
        ::testing::internal::CaptureStdout();
        app.run();
        const std::string progress = ::testing::internal::GetCapturedStdout();
        const std::string screen = strip_ansi(s.screen().substr(begin));

        ASSERT_EQ(s.node.sent_transactions().size(), 1u) << screen;
        const Transaction tx = s.node.sent_transactions()[0];
        ASSERT_EQ(tx.inputs.size(), 1u);
        const int64_t paid = 100000000 - tx.total_output_value();
        EXPECT_THAT(screen, HasSubstr("  Fee:      " + zelmor::format_amount(paid) + " ZMR ("));
        EXPECT_THAT(progress, HasSubstr("El receptor debe conectarse a 127.0.0.1:"));
    }
}

TEST(WalletFiles, SubMenuWithoutTransfers) {
    WalletSession s(kMe);
    s.node.set_transactions(empty_list());
    const std::string screen = s.run("14\nx\n6\n-1\n1\n2\n3\n4\n5\n0\n\n\n0\n");
    EXPECT_EQ(count_of(screen, "FILE TRANSFERS (ZNFT)"), 9u);  // x, 6 and -1 show it again
    EXPECT_THAT(screen, HasSubstr("\nScanning blockchain for incoming transfers...\n  No incoming transfers were found.\n"));
    EXPECT_THAT(screen, HasSubstr("  There are no pending download transfers.\n"));
    EXPECT_THAT(screen, HasSubstr("\n  No transfers recorded.\n"));
    EXPECT_THAT(screen, HasSubstr("\n  There are no pending outgoing transfers.\n"));
    EXPECT_THAT(screen, HasSubstr("\n  There are no transfers to delete.\n"));
    EXPECT_TRUE(std::filesystem::is_directory("znft_transfers"));
    EXPECT_TRUE(std::filesystem::is_directory("znft_received"));
}

TEST(WalletFiles, SubMenuEndsAtTheEndOfInput) {
    WalletSession s(kMe);
    const std::string screen = s.run("14\n");
    EXPECT_EQ(count_of(screen, "FILE TRANSFERS (ZNFT)"), 1u);
    EXPECT_THAT(screen, HasSubstr("Wallet saved successfully"));
}

TEST(WalletFiles, ListsAndDeletesStoredTransfers) {
    WalletSession s(kMe);
    s.node.set_transactions(empty_list());
    WalletApp& app = s.start("", true);
    znft::TransferRecord out = stored(znft::kDirectionOutgoing, znft::TransferState::PENDING, "report.pdf", 3);
    znft::TransferRecord done = stored(znft::kDirectionIncoming, znft::TransferState::COMPLETED, "photo.jpg", 2);
    done.output_path = "znft_received/photo.jpg";
    znft::TransferRecord failed = stored(znft::kDirectionIncoming, znft::TransferState::FAILED, "notes.txt", 0);
    failed.output_path = "znft_received/notes.txt";
    // The list shows what the announcement really paid when the chain knows it, else the estimate.
    out.control_txid = std::string(64, 'c');
    s.node.on("gettransaction", [&out](const rpc::JsonValue& params) -> rpc::JsonValue {
        if (params.is_array() && !params.array_items.empty() && params.array_items[0].string_value == out.control_txid) {
            rpc::JsonValue r;
            r.set("confirmations", rpc::JsonValue(2));
            r.set("fee_satoshis", rpc::JsonValue(3'056'800));
            return r;
        }
        throw std::runtime_error("Transaction not found");
    });
    {
        ConsoleDb store(app);
        store.db.save(out);
        store.db.save(done);
        store.db.save(failed);
    }
    // List; cancel a deletion with 0 and with 4; delete the first listed.
    s.script->in.str("14\n3\n5\n0\n5\n4\n5\n1\n3\n0\n\n\n0\n");
    const size_t begin = s.screen().size();
    app.run();
    const std::string coloured = s.screen().substr(begin);
    const std::string screen = strip_ansi(coloured);

    EXPECT_THAT(screen, HasSubstr("\n  Total: 3 transfers(s):\n\n"));
    EXPECT_THAT(screen, HasSubstr("  ↑ SENT  " + out.id.to_hex() + "\n  File:  report.pdf\n  Progress: 1/3 chunks\n"
                                  "  Fee:      0.03056800 ZMR\n  Status:   Pending\n"));
    EXPECT_THAT(screen, HasSubstr("  ↓ RECEPTION  " + done.id.to_hex() + "\n  File:  photo.jpg\n  Progress: 1/2 chunks\n"
                                  "  Fee:      0.02055100 ZMR (estimate)\n  Status:   Completed\n  Saved: znft_received/photo.jpg\n"));
    EXPECT_THAT(screen, HasSubstr("  ↓ RECEPTION  " + failed.id.to_hex() + "\n  File:  notes.txt\n  Progress: 0/0 chunks\n"
                                  "  Status:   Failed\n"));
    EXPECT_THAT(coloured, HasSubstr("\x1b[1;32m  Status:   Completed\x1b[0m\n"));
    EXPECT_THAT(coloured, HasSubstr("\x1b[1;31m  Status:   Failed\x1b[0m\n"));

    EXPECT_EQ(count_of(screen, "\nSelect (0 to cancel): "), 3u);
    EXPECT_EQ(count_of(screen, "  Deleted transfer.\n"), 1u);
    EXPECT_THAT(screen, HasSubstr("\n  Total: 2 transfers(s):\n\n"));
    ConsoleDb after(app);
    EXPECT_EQ(after.db.list_all().size(), 2u);
}

// What a kill between saving a transfer's record and writing its announcement down leaves: a record
// naming a control transaction that never left. The next start removes it with its chunks; a record
// whose announcement the journal holds stays, as does one whose announcement the node holds.
TEST(WalletFiles, ARecordWhoseAnnouncementWasNeverWrittenDownIsGoneAtTheNextStart) {
    WalletSession s(kMe);
    s.node.set_transactions(empty_list());
    s.node.track_places(WalletNode::Place::pool);
    Transaction announcement;
    announcement.inputs.emplace_back();
    announcement.inputs[0].prevout = OutPoint(txid_of(5), 0);
    announcement.outputs.emplace_back(1000, key_hash(kFriend));
    s.node.put(txid_of(8), WalletNode::Place::chain);
    WalletApp& app = s.start("", true);
    JournalEntry entry;
    entry.purpose = JournalPurpose::file_announcement;
    ASSERT_TRUE(app.wallet.journal_add(announcement, entry, s.script->now));

    write_file("payload.bin", std::string(70000, 'p'));
    znft::TransferRecord lost = stored(znft::kDirectionOutgoing, znft::TransferState::PENDING, "lost.bin", 2);
    lost.control_txid = txid_of(7).to_hex();
    znft::TransferRecord kept = stored(znft::kDirectionOutgoing, znft::TransferState::PENDING, "kept.bin", 2);
    kept.control_txid = announcement.get_txid().to_hex();
    znft::TransferRecord mined = stored(znft::kDirectionOutgoing, znft::TransferState::PENDING, "mined.bin", 2);
    mined.control_txid = txid_of(8).to_hex();
    std::string lost_chunks;
    {
        ConsoleDb store(app);
        for (znft::TransferRecord* r : {&lost, &kept, &mined}) {
            const std::string dir = store.db.get_chunks_dir(r->id);
            ASSERT_EQ(znft::FileChunker::chunk_file_to_dir("payload.bin", znft::Bytes(32, 1), 65536, dir).total_chunks, 2u);
            store.db.save(*r);
        }
        lost_chunks = store.db.get_chunks_dir(lost.id);
    }
    s.script->in.str("14\n4\n0\n0\n\n\n0\n");
    const size_t begin = s.screen().size();
    app.run();
    const std::string screen = strip_ansi(s.screen().substr(begin));
    EXPECT_THAT(screen, HasSubstr("kept.bin"));
    EXPECT_THAT(screen, HasSubstr("mined.bin"));
    EXPECT_THAT(screen, Not(HasSubstr("lost.bin")));
    EXPECT_FALSE(std::filesystem::exists(lost_chunks));
    ConsoleDb after(app);
    EXPECT_EQ(after.db.list_all().size(), 2u);
    EXPECT_FALSE(after.db.load(lost.id));
}

TEST(WalletFiles, ScanDownloadListAndANewSenderAddress) {
    WalletSession s(kMe);
    s.node.set_transactions(empty_list());
    WalletApp& app = s.start("", true);
    const uint16_t dead = free_loopback_port();  // nobody serves there
    znft::TransferRecord waiting = stored(znft::kDirectionIncoming, znft::TransferState::INCOMING, "a.bin", 1);
    waiting.port = dead;
    waiting.file_size = 2048;
    waiting.chunk_size = 65536;
    waiting.file_key = std::vector<uint8_t>(32, 1);
    znft::TransferRecord finished = stored(znft::kDirectionIncoming, znft::TransferState::COMPLETED, "b.bin", 1);
    {
        ConsoleDb store(app);
        store.db.save(waiting);
        store.db.save(finished);
    }
    // Scan; download the one pending transfer from another (loopback) address; scan again.
    s.script->in.str("14\n1\n2\n1\n127.0.0.9\n1\n0\n\n\n0\n");
    const size_t begin = s.screen().size();
    app.run();
    const std::string screen = strip_ansi(s.screen().substr(begin));

    EXPECT_THAT(screen, HasSubstr("2found transfers:\n\n"));
    EXPECT_THAT(screen, HasSubstr("] ID: " + waiting.id.to_hex() + "\n      File: a.bin\n      Size:  2 KB\n"
                                  "      Transmitter:  0.0.0.0:" + std::to_string(dead) + "\n      Status:  Pending\n\n"));
    EXPECT_THAT(screen, HasSubstr("      Status:  Completed\n\n"));
    // Only the transfer still to be downloaded is offered.
    EXPECT_THAT(screen, HasSubstr("\n  Transfers available:\n\n  1. a.bin (" + waiting.id.to_hex() +
                                  ")\n     Transmitter: 0.0.0.0:" + std::to_string(dead) + "\n"));
    EXPECT_THAT(screen, Not(HasSubstr("  2. b.bin")));
    EXPECT_THAT(screen, HasSubstr("\nTransmitter IP (the announcement names none: ask the sender): \n  Downloading "
                                  "from 127.0.0.9:" + std::to_string(dead) + "...\n"));
    EXPECT_THAT(screen, HasSubstr("\nError during download.\n   Reason: the sender refused the connection (it is not "
                                  "serving the file).\n   Verify that the sender is online and try again\n"));
    EXPECT_THAT(screen, HasSubstr("      Transmitter:  127.0.0.9:" + std::to_string(dead) + "\n"));
    ConsoleDb after(app);
    const auto record = after.db.load(waiting.id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->peer_ip, "127.0.0.9");
}

TEST(WalletFiles, DatabaseKeyStaysWithTheWallet) {
    WalletSession s(kMe);
    const std::vector<uint8_t> first = s.start("", false).db_key;
    ASSERT_EQ(first.size(), 32u);
    EXPECT_EQ(s.start("", false).db_key, first);
    WalletSession other(0x45);
    EXPECT_NE(other.start("", false).db_key, first);
}

// Whether a socket listens on 127.0.0.1:port, as the kernel lists it; looking makes no connection.
bool listening_on_loopback(uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") return true;  // 0A: LISTEN
    }
    return false;
}

TEST(WalletFiles, FileTravelsBetweenTwoConsoles) {
    ScratchDir dir;
    WalletNode node;
    node.set_block_count(42);
    node.set_utxos({{txid_of(1), 0, 100000000}});
    node.set_public_key(address(kFriend), public_key(kFriend));
    node.set_accept_transactions(true);
    // Every wallet is shown every transaction the node was sent; the recipient finds its own.
    node.on("listtransactions", [&node](const rpc::JsonValue&) {
        rpc::JsonValue list = empty_list();
        for (const Transaction& tx : node.sent_transactions()) {
            rpc::JsonValue item;
            item.set("hex", rpc::JsonValue(crypto::bytes_to_hex(tx.serialize())));
            item.set("amount", rpc::JsonValue(0));
            item.set("confirmations", rpc::JsonValue(1));
            item.set("has_message", rpc::JsonValue(true));
            list.push_back(std::move(item));
        }
        return list;
    });
    write_wallet_file("sender.dat", private_key(kMe), kTestPassword);
    // One program per wallet folder: the receiver's wallet lives in a folder of its own.
    std::filesystem::create_directory("receiver");
    write_wallet_file("receiver/receiver.dat", private_key(kFriend), kTestPassword);
    const std::string data(200000, 'z');
    write_file("payload.bin", data);
    const uint16_t port = free_loopback_port();

    ConsoleScript sender_keys(kTestPassword + "\n13\n" + address(kFriend) + "\npayload.bin\n127.0.0.1\n" +
                              std::to_string(port) + "\ns\n\n\n0\n");
    WalletApp sender("sender.dat", "127.0.0.1", node.port(), true, sender_keys.io());
    sender.znft_db_dir = "sender_transfers";
    sender.znft_output_dir = "sender_received";
    sender.znft_listen_address = "127.0.0.1";
    sender.znft_serve_wait_seconds = 60;
    ConsoleScript receiver_keys(kTestPassword + "\n14\n2\n1\n\n0\n\n\n0\n");
    WalletApp receiver("receiver/receiver.dat", "127.0.0.1", node.port(), true, receiver_keys.io());
    receiver.znft_db_dir = "receiver_transfers";
    receiver.znft_output_dir = "receiver_received";

    std::future<void> sending = std::async(std::launch::async, [&] { sender.run(); });
    // Waits for the sender's control transaction and its listening socket (bound before the
    // transaction is published, so a listening port alone does not mean there is anything to find).
    // Opening the sender's transfer database here would clear its half-written temporary files and
    // break its save.
    const bool serving = eventually(
        [&] { return !node.sent_transactions().empty() && listening_on_loopback(port); }, std::chrono::seconds(120));
    if (serving) receiver.run();
    sending.get();
    ASSERT_TRUE(serving);

    const std::string sent = strip_ansi(sender_keys.out.str());
    const std::string received = strip_ansi(receiver_keys.out.str());
    EXPECT_THAT(sent, HasSubstr("FILE SENT SUCCESSFULLY"));
    EXPECT_THAT(sent, HasSubstr("File transferred and verified by the recipient\n"));
    EXPECT_THAT(received, HasSubstr("\nFile downloaded successfully.\n  Saved in: receiver_received/payload.bin\n"));
    EXPECT_EQ(file_bytes("receiver_received/payload.bin"), data);
}

// Waiting for a recipient who never comes: Enter or q ends the wait and the wallet goes on
// with its menu; the transfer stays announced and can be served again, and a resumed wait
// can be left the same way.
TEST(WalletFiles, LongWaitsForTheRecipientCanBeLeft) {
    for (const int key : {'q', '\n'}) {
        SCOPED_TRACE(key);
        WalletSession s(kMe);
        s.node.set_utxos({{txid_of(1), 0, 100000000}});
        s.node.set_public_key(address(kFriend), public_key(kFriend));
        s.node.set_accept_transactions(true);
        s.node.set_transactions(empty_list());
        write_file("payload.bin", std::string(1000, 'p'));
        const uint16_t port = free_loopback_port();
        // Nothing for the first questions of each wait, then the key.
        std::atomic<int> asked{0};
        s.read_key = [&asked, key](int) { return ++asked % 4 == 0 ? key : zelmor::platform::kNoKey; };
        WalletApp& app = s.start("", true);
        app.znft_listen_address = "127.0.0.1";
        app.znft_serve_wait_seconds = 600;  // far longer than the test may take
        s.script->in.str("13\n" + address(kFriend) + "\npayload.bin\n127.0.0.1\n" + std::to_string(port) +
                         "\ns\n\n14\n4\n1\n0\n\n0\n");
        const size_t begin = s.screen().size();
        app.run();
        const std::string screen = strip_ansi(s.screen().substr(begin));

        EXPECT_THAT(screen, HasSubstr("Press Enter or q to stop waiting and go back to the menu.\n"));
        EXPECT_THAT(screen, HasSubstr("\nStopped waiting for the recipient. The transfer is announced and can be "
                                      "served again:\n  option 14, then 4 (Resume interrupted shipment)."));
        EXPECT_THAT(screen, HasSubstr("\nStopped waiting for the recipient; the transfer can be resumed later.\n"));
        EXPECT_THAT(screen, Not(HasSubstr("Transfer error")));
        EXPECT_THAT(screen, HasSubstr("Wallet saved successfully"));  // the menu went on to option 0
        EXPECT_GE(asked.load(), 8);
        ConsoleDb store(app);
        const auto all = store.db.list_all();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].state, znft::TransferState::FAILED);  // offered again by option 4
        EXPECT_EQ(s.node.sent_transactions().size(), 1u);
    }
}

// A sender that takes the connection and says nothing: the download shows how long it has
// waited, Enter leaves it, and the transfer is offered again.
TEST(WalletFiles, DownloadFromASilentSenderCanBeLeft) {
    WalletSession s(kMe);
    s.node.set_transactions(empty_list());
    const platform::Socket silent = platform::listen_tcp("127.0.0.1", 0, 1);  // never accepts: connects, then nothing
    ASSERT_TRUE(silent);
    std::atomic<int> asked{0};
    s.read_key = [&asked](int) { return ++asked == 3 ? '\n' : zelmor::platform::kNoKey; };
    WalletApp& app = s.start("", true);
    znft::TransferRecord waiting = stored(znft::kDirectionIncoming, znft::TransferState::INCOMING, "a.bin", 1);
    waiting.peer_ip = "127.0.0.1";
    waiting.port = platform::local_endpoint(silent)->port;
    waiting.file_size = 2048;
    waiting.chunk_size = 65536;
    waiting.sender_address = address(kFriend);
    waiting.file_key = std::vector<uint8_t>(32, 1);
    {
        ConsoleDb store(app);
        store.db.save(waiting);
    }
    s.script->in.str("14\n2\n1\n\n0\n\n0\n");
    const size_t begin = s.screen().size();
    app.run();
    const std::string screen = strip_ansi(s.screen().substr(begin));
    EXPECT_THAT(screen, HasSubstr("Press Enter or q to stop waiting and go back to the menu.\n"));
    EXPECT_THAT(screen, HasSubstr("\nStopped waiting for the sender; the download can be tried again.\n"));
    EXPECT_THAT(screen, Not(HasSubstr("Error during download")));
    EXPECT_THAT(screen, HasSubstr("Wallet saved successfully"));
    EXPECT_GE(asked.load(), 3);
    ConsoleDb after(app);
    const auto record = after.db.load(waiting.id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, znft::TransferState::FAILED);  // offered again
}

TEST(WalletFiles, DownloadStoppedMidwayIsOfferedAgain) {
    WalletSession s(kMe);
    s.node.set_transactions(empty_list());
    WalletApp& app = s.start("", true);
    // A receiver killed mid-transfer leaves its record saying it is under way.
    for (const znft::TransferState state : {znft::TransferState::IN_PROGRESS, znft::TransferState::HANDSHAKE}) {
        znft::TransferRecord stopped = stored(znft::kDirectionIncoming, state, "stopped.bin", 4);
        stopped.port = free_loopback_port();
        {
            ConsoleDb store(app);
            for (const znft::TransferRecord& r : store.db.list_all()) store.db.remove(r.id);
            store.db.save(stopped);
        }
        // Scan, then open the download list and cancel.
        s.script->in.clear();
        s.script->in.str("14\n1\n2\n0\n0\n\n0\n");
        const size_t begin = s.screen().size();
        app.run();
        const std::string screen = strip_ansi(s.screen().substr(begin));
        EXPECT_THAT(screen, Not(HasSubstr("Downloaded")));
        EXPECT_THAT(screen, HasSubstr("\n  Transfers available:\n\n  1. stopped.bin (" + stopped.id.to_hex() + ")\n"));
    }
}

// The node's answer to the announcement never comes: the announcement may well be on its way,
// so the transfer stays listed (with the fee it paid) and servable, and no "Error publicando".
TEST(WalletFiles, AnnouncementWithoutAnAnswerKeepsTheTransferListed) {
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 100000000}});
    s.node.set_public_key(address(kFriend), public_key(kFriend));
    s.node.set_transactions(empty_list());
    s.node.track_places(WalletNode::Place::pool);
    std::vector<Transaction> taken;
    s.node.on("sendrawtransaction", [&](const rpc::JsonValue& params) -> rpc::JsonValue {
        Transaction tx = Transaction::deserialize(crypto::hex_to_bytes(params.get("hex").string_value));
        s.node.put(tx.get_txid(), WalletNode::Place::pool);
        taken.push_back(std::move(tx));
        throw FakeNode::HangUp{};
    });
    write_file("payload.bin", std::string(1000, 'p'));
    const uint16_t port = free_loopback_port();
    std::atomic<int> asked{0};
    s.read_key = [&asked](int) { return ++asked == 3 ? '\n' : zelmor::platform::kNoKey; };
    WalletApp& app = s.start("", true);
    app.znft_listen_address = "127.0.0.1";
    app.znft_serve_wait_seconds = 600;
    s.script->in.str("13\n" + address(kFriend) + "\npayload.bin\n127.0.0.1\n" + std::to_string(port) +
                     "\ns\n\n14\n3\n0\n\n0\n");
    const size_t begin = s.screen().size();
    app.run();
    const std::string screen = strip_ansi(s.screen().substr(begin));
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_THAT(screen, Not(HasSubstr("Error publicando")));
    EXPECT_THAT(screen, Not(HasSubstr("Transfer error")));
    EXPECT_THAT(screen, HasSubstr("  File:  payload.bin\n  Progress: 0/1 chunks\n  Fee:      "));
    EXPECT_THAT(screen, Not(HasSubstr("(estimate)")));  // the fee the journal wrote down with it
    const auto entry = app.wallet.get_journal_entry(taken[0].get_txid());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->purpose, JournalPurpose::file_announcement);
    ConsoleDb store(app);
    const auto all = store.db.list_all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].control_txid, taken[0].get_txid().to_hex());
    EXPECT_EQ(entry->details.at("transfer_id"), all[0].id.to_hex());
}
