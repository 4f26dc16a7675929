// Hash-time-locked contracts in the console wallet: the records file and its safe rewrite,
// creating, claiming, refunding, listing and noting down contracts against a scripted node.

#include "core/crypto.h"
#include "core/script.h"
#include "support/refusal_texts.h"
#include "support/wallet_console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using namespace zelmor;
using namespace zelmor::test;
using Record = WalletApp::HtlcRecord;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The records file name the app uses in the working directory. These tests read it, overwrite it
// and remove it directly to check its bytes or to reset the saved records.
const std::string kRecords = "zelmor_htlc_records.txt";

// Reads the whole file in binary mode, so a carriage return or a missing final newline shows up
// exactly as stored. A file that cannot be opened gives an empty string.
std::string file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Writes the bytes in binary mode, so a hand-made file with CRLF endings or no final newline
// reaches the reader unchanged.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f << bytes;
}

// Builds a record with a fixed vout of 3, a fixed 64-character hash and preimage, expiry and role.
// Only txid, amount and note vary, so a test can spell out the exact line it expects in the file.
Record sample(const std::string& txid, int64_t amount, const std::string& note) {
    Record r;
    r.txid = txid;
    r.vout = 3;
    r.amount = amount;
    r.payment_hash = std::string(64, 'a');
    r.preimage = std::string(64, 'b');
    r.expiry = 1700003600;
    r.script_hex = "76a9";
    r.role = "sender";
    r.note = note;
    return r;
}

// Compares the nine fields a record line carries. The spent status is left out because the file
// keeps it on separate `#spent` lines, as ClaimWithTheKnownSecret shows.
bool same(const Record& a, const Record& b) {
    return a.txid == b.txid && a.vout == b.vout && a.amount == b.amount && a.payment_hash == b.payment_hash &&
           a.preimage == b.preimage && a.expiry == b.expiry && a.script_hex == b.script_hex && a.role == b.role &&
           a.note == b.note;
}

// Files in the working directory other than the wallet file (and the folder's lock).
std::vector<std::string> stray_files() {
    // Collects every other name in the directory, so a non-empty result means a save left a
    // temporary or extra file behind.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(".")) {
        const std::string name = e.path().filename().string();
        // The wallet file, the records file and the folder lock are the only names a session is
        // expected to leave.
        if (name != kTestWalletFile && name != kRecords && name != WalletApp::FOLDER_LOCK_FILE) names.push_back(name);
    }
    return names;
}

// Keystrokes of one "Create" with the HTLC menu open; the reply `confirm` at the summary.
std::string create_keys(const std::string& coins, const std::string& hours, const std::string& confirm = "s") {
    // Sends "1" for Create, then answers the amount in ZMR, the recipient (always kFriend), the
    // hours to expiry and a fixed note, then `confirm`. For example, create_keys("0.0002", "12")
    // asks to lock 20,000 base units for 12 hours, and "s" sends it while "n" declines at the
    // summary.
    return "1\n" + coins + "\n" + address(kFriend) + "\n" + hours + "\nswap with Alice\n" + confirm + "\n";
}

// From the main menu: open the HTLC menu, run `keys`, leave both menus.
std::string in_htlc_menu(const std::string& keys) { return "15\n" + keys + "0\n\n\n0\n"; }

}  // namespace

// ---- Records file -------------------------------------------------------------------

TEST(HtlcRecords, RoundTripKeepsEveryField) {
    // Starts the app without running its menu, so records are written and read through the API
    // alone.
    WalletSession s(kMe);
    WalletApp& app = s.start("", false);
    // The note holds inner and trailing tabs. It is the last field of a line, so the reader takes
    // everything after the eighth tab as the note and the tabs survive.
    const Record a = sample(std::string(64, '1'), 123456789, "BTC swap\twith Alice\t");
    // A negative amount and an empty note must also round-trip unchanged.
    const Record b = sample(std::string(64, '2'), -5, "");
    ASSERT_TRUE(app.save_htlc_record(a));
    ASSERT_TRUE(app.save_htlc_record(b));
    const std::vector<Record> read = app.load_htlc_records();
    ASSERT_EQ(read.size(), 2u);
    EXPECT_TRUE(same(read[0], a));
    EXPECT_TRUE(same(read[1], b));
    // Each record is one line of txid, vout, amount, payment hash, preimage, expiry, script hex,
    // role and note, joined by tabs and ended by a newline. The second save appends after the
    // first.
    EXPECT_EQ(file_bytes(kRecords), std::string(64, '1') + "\t3\t123456789\t" + std::string(64, 'a') + "\t" +
                                        std::string(64, 'b') + "\t1700003600\t76a9\tsender\tBTC swap\twith Alice\t\n" +
                                        std::string(64, '2') + "\t3\t-5\t" + std::string(64, 'a') + "\t" +
                                        std::string(64, 'b') + "\t1700003600\t76a9\tsender\t\n");
    // Reads the file's permission bits from the filesystem rather than trusting the app.
    struct stat st;
    ASSERT_EQ(::stat(kRecords.c_str(), &st), 0);
    // Only the owner may read or write it. Other bits set by the process umask would fail this
    // check.
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds secrets
    EXPECT_TRUE(stray_files().empty());   // no temporary file left behind
}

// Each line of the hand-written file below exercises one parsing rule of load_htlc_records.
TEST(HtlcRecords, ReadingRules) {
    WalletSession s(kMe);
    WalletApp& app = s.start("", false);
    // A records file that does not exist reads as an empty list, not as an error.
    EXPECT_TRUE(app.load_htlc_records().empty());  // no file yet
    // The lines are: a comment, a blank line, a line with an empty first field (all three
    // skipped), a line with only three fields, an out-of-range line with CRLF, and a line of
    // negatives with no final newline.
    write_file(kRecords,
               "# comment line\n"
               "\n"
               "\tempty first field\t1\n"
               "short\tfoo\tbar\n"
               "big\t4294967296\t99999999999999999999\th\tp\t4294967295\ts\treceiver\tn\r\n"
               "neg\t-1\t-42xyz\th\tp\t-7\ts\trole\tnote\twith\ttabs");
    const std::vector<Record> r = app.load_htlc_records();
    // Only "short", "big" and "neg" become records.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].txid, "short");
    // Fields missing from a short line keep their default zero or empty values.
    EXPECT_EQ(r[0].vout, 0u);
    EXPECT_EQ(r[0].amount, 0);
    EXPECT_EQ(r[0].payment_hash, "");
    EXPECT_EQ(r[0].note, "");
    // The value 4294967296 does not fit in 32 bits, so vout reads as 0.
    EXPECT_EQ(r[1].vout, 0u);       // beyond 32 bits
    // The value 99999999999999999999 does not fit in int64, so amount reads as 0.
    EXPECT_EQ(r[1].amount, 0);      // beyond 64 bits
    // The value 4294967295 is the largest 32-bit value and is kept exactly, so the range check is
    // inclusive.
    EXPECT_EQ(r[1].expiry, 4294967295u);
    EXPECT_EQ(r[1].note, "n");      // the line end of a file edited elsewhere is not kept
    // A vout of "-1" reads as 0 rather than wrapping to 4294967295.
    EXPECT_EQ(r[2].vout, 0u);       // a negative count
    // The leading number of "-42xyz" is kept and the trailing text is ignored.
    EXPECT_EQ(r[2].amount, -42);
    // An expiry of -7 cannot be an unsigned time, so it reads as 0.
    EXPECT_EQ(r[2].expiry, 0u);
    // The last line has no newline but is still read. Fields past the ninth stay inside the note
    // together with their tabs.
    EXPECT_EQ(r[2].note, "note\twith\ttabs");
}

// Appending must not rewrite or drop lines the user put in the file.
TEST(HtlcRecords, AddingKeepsWhatWasThere) {
    WalletSession s(kMe);
    WalletApp& app = s.start("", false);
    // A comment line, then a record whose last line has no trailing newline.
    const std::string old = "# my swaps\nold\t0\t1\th\t\t5\ts\treceiver\tno newline at the end";
    write_file(kRecords, old);
    ASSERT_TRUE(app.save_htlc_record(sample(std::string(64, 'c'), 7, "new")));
    const std::string now = file_bytes(kRecords);
    // An rfind at position 0 is a prefix test. The old bytes must come first, followed by a
    // newline, so the new record does not run onto the last old line.
    EXPECT_EQ(now.rfind(old + "\n", 0), 0u);
    const std::vector<Record> r = app.load_htlc_records();
    // The comment line is not a record, so there are two records, not three.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].note, "no newline at the end");
    EXPECT_EQ(r[1].note, "new");
}

// A failed save must leave the existing path and the directory exactly as they were.
TEST(HtlcRecords, UnwritableFileChangesNothing) {
    WalletSession s(kMe);
    WalletApp& app = s.start("", false);
    // A directory where the file should be: it can be neither read as records nor replaced.
    std::filesystem::create_directories(kRecords + "/keep");
    // The path is a directory, so the save reports failure.
    EXPECT_FALSE(app.save_htlc_record(sample(std::string(64, 'd'), 1, "")));
    // The directory and its contents still exist: the failed save did not delete or replace them.
    EXPECT_TRUE(std::filesystem::is_directory(kRecords + "/keep"));
    // The failed save leaves no temporary file behind either.
    EXPECT_TRUE(stray_files().empty());

    // htlc_records_file is public and redirects where records go. A missing parent directory makes
    // the save fail as well.
    app.htlc_records_file = "no/such/dir/records.txt";
    EXPECT_FALSE(app.save_htlc_record(sample(std::string(64, 'd'), 1, "")));
}

// ---- Menu flows ---------------------------------------------------------------------

TEST(HtlcMenu, CreateLocksTheCoinsAndRecordsTheSecret) {
    WalletSession s(kMe);
    // Two coins of 30,000 and 40,000 base units, and no other funds.
    s.node.set_utxos({{txid_of(1), 0, 30000}, {txid_of(2), 0, 40000}});
    s.node.set_accept_transactions(true);
    // 0.0002 ZMR is 20,000 base units, locked for 12 hours and confirmed.
    const std::string screen = s.run(in_htlc_menu(create_keys("0.0002", "12")));
    const int64_t now = s.script->now;

    const auto sent = s.node.sent_transactions();
    ASSERT_EQ(sent.size(), 1u);
    const Transaction& tx = sent[0];
    EXPECT_EQ(tx.type, HTLC_LOCK);
    // The refusal texts elsewhere put the need for 0.0002 at 0.0007 ZMR. Neither coin alone covers
    // that, so both must be inputs.
    EXPECT_EQ(tx.inputs.size(), 2u);  // 30,000 alone is short of 70,000
    // The only output is the lock itself.
    ASSERT_EQ(tx.outputs.size(), 1u);
    EXPECT_EQ(tx.outputs[0].value, 20000);
    EXPECT_TRUE(Script::is_htlc_script(tx.outputs[0].script_pubkey));

    const std::vector<Record> records = s.app->load_htlc_records();
    ASSERT_EQ(records.size(), 1u);
    const Record& r = records[0];
    EXPECT_EQ(r.txid, tx.get_txid().to_hex());
    EXPECT_EQ(r.vout, 0u);
    EXPECT_EQ(r.amount, 20000);
    // Expiry is the clock plus hours × 3600; 12h gives now + 43,200.
    EXPECT_EQ(r.expiry, static_cast<uint32_t>(now + 12 * 3600));
    EXPECT_EQ(r.role, "sender");
    EXPECT_EQ(r.note, "swap with Alice");
    // The record stores the locking script exactly as hex of the output it locks.
    EXPECT_EQ(r.script_hex, crypto::bytes_to_hex(tx.outputs[0].script_pubkey));
    // The preimage is 64 hex characters, which is 32 bytes. The payment hash is SHA-256 of those
    // bytes, not of the hex text.
    ASSERT_EQ(r.preimage.size(), 64u);
    EXPECT_EQ(crypto::bytes_to_hex(crypto::sha256(crypto::hex_to_bytes(r.preimage)).to_bytes()), r.payment_hash);
    // The locking script carries the payment hash in digest order.
    EXPECT_THAT(r.script_hex, HasSubstr(r.payment_hash));

    // The summary prints both the hours typed and the absolute timestamp derived from them.
    EXPECT_THAT(screen, HasSubstr("  Expiry:       12h  (timestamp " + std::to_string(now + 43200) + ")\n"));
    // The creator's own screen shows the preimage right after the success box.
    EXPECT_THAT(screen, HasSubstr("║        HTLC CREATED SUCCESSFULLY       ║\n╚════════════════════════════════════════╝\n"
                                  "TXID:         " + r.txid + "\nPayment hash: " + r.payment_hash +
                                  "\nPreimage:     " + r.preimage + "\n\n"));
    // The screen ends with what the recipient's form asks for, in its order and with its labels.
    const std::string plain = strip_ansi(screen);
    // The block lists, in order and under these labels, the answers the recipient's "Add incoming"
    // form asks for. The amount is printed with eight decimals.
    const std::string block =
        "Give these to the recipient (their wallet: option 15, then 5. Add incoming HTLC record):\n"
        "  Funding TXID:          " + r.txid + "\n"
        "  Output index:          0\n"
        "  Amount (ZMR):          0.00020000\n"
        "  Payment hash:          " + r.payment_hash + "\n"
        "  Expiry Unix timestamp: " + std::to_string(r.expiry) + "\n"
        "  HTLC scriptPubKey hex: " + r.script_hex + "\n"
        "They can claim once a block holds the funding and they have the preimage.\n";
    // The assertion prints the whole screen when the block is missing, which shows what was
    // printed instead.
    const size_t at = plain.find(block);
    ASSERT_NE(at, std::string::npos) << plain;
    // The hand-off block comes only after the node has accepted the funding.
    EXPECT_LT(plain.find("Sent, waiting for a block"), at);
    // No text from the block onward may contain the secret.
    EXPECT_EQ(plain.find(r.preimage, at), std::string::npos) << "the secret is not for the recipient";
}

// What the creator's screen tells the recipient, typed into the recipient's form as shown, makes the record the
// creator has (less the secret): the recipient needs nothing else.
TEST(HtlcMenu, TheRecipientBlockFillsTheIncomingForm) {
    WalletSession sender(kMe);
    // 500,000,000 base units is 5 ZMR, enough for a 1.5 ZMR lock.
    sender.node.set_utxos({{txid_of(1), 0, 500000000}});
    sender.node.set_accept_transactions(true);
    // Creates the contract and keeps only the plain text of the screen, with colour codes removed.
    const std::string screen = strip_ansi(sender.run(in_htlc_menu(create_keys("1.5", "6"))));
    const Record made = sender.app->load_htlc_records().at(0);
    const size_t at = screen.find("Give these to the recipient");
    ASSERT_NE(at, std::string::npos) << screen;
    // Each answer is the value after its label, in the order the form asks.
    std::string answers;
    // Starts at the heading. The first getline below discards it, so the loop sees only the six
    // labelled lines.
    std::istringstream lines(screen.substr(at));
    std::string line;
    std::getline(lines, line);
    // Each answer is the text after the first colon, with leading spaces dropped. For example, "
    // Output index:          0" gives "0".
    for (int i = 0; i < 6 && std::getline(lines, line); ++i)
        answers += line.substr(line.find_first_not_of(' ', line.find(':') + 1)) + "\n";

    WalletSession recipient(kMe);
    // Option 5 is then fed the six answers followed by a note, just as a person would type them.
    recipient.run(in_htlc_menu("5\n" + answers + "from the sender\n"));
    const std::vector<Record> noted = recipient.app->load_htlc_records();
    ASSERT_EQ(noted.size(), 1u);
    EXPECT_EQ(noted[0].txid, made.txid);
    EXPECT_EQ(noted[0].vout, made.vout);
    EXPECT_EQ(noted[0].amount, made.amount);
    EXPECT_EQ(noted[0].payment_hash, made.payment_hash);
    EXPECT_EQ(noted[0].expiry, made.expiry);
    EXPECT_EQ(noted[0].script_hex, made.script_hex);
    // A record typed in by hand is always the receiving side.
    EXPECT_EQ(noted[0].role, "receiver");
    // The recipient never gets the secret, so the claim will have to ask for it.
    EXPECT_TRUE(noted[0].preimage.empty());
}

TEST(HtlcMenu, CreateRefusalsAndExpiryAnswers) {
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 30000}, {txid_of(2), 0, 40000}});
    s.node.set_accept_transactions(true);
    // Four cancelled summaries come from hour answers of zero, negative, non-numeric or empty.
    // After them come a 0.0004 lock that the two coins cannot fund, a zero amount, an expiry past
    // the 32-bit timestamp range, and a recipient that is neither an address nor a label.
    const std::string screen = s.run(in_htlc_menu(create_keys("0.0002", "0", "n") + create_keys("0.0002", "-5", "n") +
                                                  create_keys("0.0002", "abc", "n") + create_keys("0.0002", "", "n") +
                                                  create_keys("0.0004", "1", "n") +
                                                  "1\n0\n" +                                  // amount 0
                                                  create_keys("0.0002", "999999999999", "n") +  // past 2106
                                                  "1\n0.0002\nnobody\n"));                    // unknown label
    const int64_t now = s.script->now;
    // The four odd hour answers are turned into usable expiries: two are shown as 1h and two as
    // 24h, each with the matching timestamp.
    EXPECT_EQ(count_of(screen, "  Expiry:       1h  (timestamp " + std::to_string(now + 3600) + ")\n"), 2u);
    EXPECT_EQ(count_of(screen, "  Expiry:       24h  (timestamp " + std::to_string(now + 86400) + ")\n"), 2u);
    EXPECT_EQ(count_of(screen, "Cancelled.\n"), 4u);
    // The need for 0.0004 ZMR is 0.0009 ZMR, more than the 0.0007 held.
    EXPECT_THAT(screen, HasSubstr("[Error] Insufficient funds (need 0.00090000 ZMR).\n"));
    // A zero amount is refused right at the amount prompt.
    EXPECT_THAT(screen, HasSubstr("Amount to lock (ZMR): [Error] Amount must be > 0\n"));
    EXPECT_THAT(screen, HasSubstr("[Error] Expiry out of range.\n"));
    EXPECT_THAT(screen, HasSubstr("\n \"nobody\" not a valid address your book address is empty."));
    EXPECT_TRUE(s.node.sent_transactions().empty());
    // Declined or refused creations neither broadcast anything nor create the records file.
    EXPECT_FALSE(std::filesystem::exists(kRecords));
}

// A second lock while the first funding may still confirm: its coins are not offered again (that would be
// a second funding of which at most one can confirm), and the refusal comes before the summary.
TEST(HtlcMenu, ASecondLockNeverSpendsTheCoinsOfAFundingThatMayStillConfirm) {
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 30000}, {txid_of(2), 0, 40000}});
    s.node.set_accept_transactions(true);
    // The first create funds a lock from both coins. The second tries the same amount again while
    // the scripted node still lists those coins.
    const std::string screen = s.run(in_htlc_menu(create_keys("0.0002", "12") + create_keys("0.0002", "12", "n")));
    // Only the first funding was broadcast.
    EXPECT_EQ(s.node.sent_transactions().size(), 1u);
    // The second attempt stops before its summary.
    EXPECT_EQ(count_of(screen, "HTLC SUMMARY"), 1u);
    // The coins of the pending funding are not counted, so the wallet finds nothing to cover
    // 0.0007.
    EXPECT_THAT(screen, HasSubstr("[Error] Insufficient funds (need 0.00070000 ZMR).\n"));
}

TEST(HtlcMenu, ClaimWithTheKnownSecret) {
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 1000000}});
    s.node.set_accept_transactions(true);
    // Funding and claim are both placed on the chain as soon as they are sent, so the claim can
    // read the funding's value there and be seen as final.
    s.node.track_places(WalletNode::Place::chain);  // every accepted transaction is mined at once
    // Lock 0.001, then claim it back to this wallet's own address (blank destination).
    // Then list, and try to claim again.
    s.run(in_htlc_menu(create_keys("0.001", "2") + "2\n1\n\ns\n4\n2\n"));
    const auto sent = s.node.sent_transactions();
    ASSERT_EQ(sent.size(), 2u);
    const Transaction& lock = sent[0];
    const Transaction& claim = sent[1];
    ASSERT_EQ(claim.inputs.size(), 1u);
    EXPECT_EQ(claim.inputs[0].prevout.txid, lock.get_txid());
    // Output 0 is the HTLC output of the lock.
    EXPECT_EQ(claim.inputs[0].prevout.index, 0u);
    ASSERT_EQ(claim.outputs.size(), 1u);
    // The claim pays 100,000 minus the estimated fee of 40,000 as one output, with no change.
    EXPECT_EQ(claim.outputs[0].value, 100000 - 40000);
    // A blank destination pays this wallet's own key hash.
    EXPECT_EQ(claim.outputs[0].get_pubkey_hash(), key_hash(kMe));
    const std::string screen = strip_ansi(s.screen());
    EXPECT_THAT(screen, HasSubstr("\n  Claiming 0.00100000 ZMR\n  Fee est.: 0.00040000 ZMR\n  Net:      0.00060000 ZMR\n"));
    EXPECT_THAT(screen, HasSubstr("HTLC CLAIMED SUCCESSFULLY       ║\n╚════════════════════════════════════════╝\n"
                                  "Claim TXID: " + claim.get_txid().to_hex() + "\n"));
    // The spend is not written into the record line itself, so there is still one record.
    EXPECT_EQ(s.app->load_htlc_records().size(), 1u);  // claiming changes no record
    // ... but the record is known as claimed: listed so, and no longer offered.
    EXPECT_EQ(s.app->load_htlc_records()[0].spent, "claimed");
    EXPECT_THAT(screen, HasSubstr("      Status: claimed\n"));
    // A claimed record is not offered for a second claim.
    EXPECT_THAT(screen, HasSubstr("  No claimable HTLC records found.\n"));
    // The spent line holds the funding txid, the output index, the outcome and the spending txid.
    // It starts with '#', which the record reader skips as a comment.
    EXPECT_THAT(file_bytes(kRecords), HasSubstr("\n#spent\t" + lock.get_txid().to_hex() + "\t0\tclaimed\t" +
                                                claim.get_txid().to_hex() + "\n"));
}

TEST(HtlcMenu, ClaimRefusals) {
    WalletSession s(kMe);
    s.node.set_accept_transactions(true);
    WalletApp& app = s.start("", true);
    // 64 hex characters of '7' decode to a 32-byte secret, and the hash is computed over those
    // bytes.
    const std::string secret(64, '7');
    const std::string hash = crypto::bytes_to_hex(crypto::sha256(crypto::hex_to_bytes(secret)).to_bytes());
    std::string upper = hash;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Two receiver records for the same funding, first with the hash in upper case and then in
    // lower case. Neither holds a preimage, so each claim asks for one.
    Record incoming = sample(txid_of(5).to_hex(), 100000, "");
    incoming.preimage = "";
    incoming.role = "receiver";
    incoming.payment_hash = upper;
    ASSERT_TRUE(app.save_htlc_record(incoming));
    incoming.payment_hash = hash;
    ASSERT_TRUE(app.save_htlc_record(incoming));

    // A short secret; the right secret against an upper-case hash; then a bad destination.
    s.script->in.str("15\n2\n1\n1234\n2\n1\n" + secret + "\n2\n2\n" + secret + "\nnot-an-address\n0\n\n\n0\n");
    app.run();
    const std::string screen = strip_ansi(s.screen());
    EXPECT_THAT(screen, HasSubstr("Enter preimage (64-char hex): [Error] Preimage must be 64 hex chars.\n"));
    // The stored hash is compared as text, so the upper-case copy fails even though it names the
    // same digest. Both forms are printed to show the difference.
    EXPECT_THAT(screen, HasSubstr("[Error] SHA256(preimage) does not match payment hash.\n  computed:  " + hash +
                                  "\n  expected:  " + upper + "\n"));
    // Destination is asked only after the secret matches, which here happens for record 2.
    EXPECT_THAT(screen, HasSubstr("Destination address (leave blank = my address): [Error] Invalid address.\n"));
    // None of the three attempts broadcast anything.
    EXPECT_TRUE(s.node.sent_transactions().empty());
}

TEST(HtlcMenu, NothingToClaimOrRefund) {
    WalletSession s(kMe);
    // Claim, refund and list are each run against a records file that does not exist.
    const std::string screen = s.run(in_htlc_menu("2\n3\n4\n"));
    EXPECT_THAT(screen, HasSubstr("  No claimable HTLC records found.\n  Use option 5 to add an incoming HTLC first.\n"));
    EXPECT_THAT(screen, HasSubstr("  No expired HTLC records found.\n"));
    EXPECT_THAT(screen, HasSubstr("\n  No HTLC records saved.\n"));
}

TEST(HtlcMenu, RefundOnceExpiredAndTheList) {
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 1000000}});
    s.node.set_accept_transactions(true);
    s.node.track_places(WalletNode::Place::chain);  // mined at once: the refund reads its value there
    WalletApp& app = s.start("", true);
    const int64_t now = s.script->now;

    // A contract made here, read back; one copy due now, one due in 1h1m.
    s.script->in.str(in_htlc_menu(create_keys("0.001", "1", "s")));
    app.run();
    Record made = app.load_htlc_records().at(0);
    // The file is removed first so the save writes the edited copy alone instead of appending
    // after the original.
    std::filesystem::remove(kRecords);
    made.expiry = static_cast<uint32_t>(now);
    ASSERT_TRUE(app.save_htlc_record(made));
    Record later = made;
    later.txid = txid_of(9).to_hex();
    // The second copy expires in 3,660 seconds, which is listed as 1h1m and makes it not
    // refundable.
    later.expiry = static_cast<uint32_t>(now + 3660);
    ASSERT_TRUE(app.save_htlc_record(later));

    // Only text printed after this offset belongs to the second run.
    const size_t begin = s.screen().size();
    // Clears the end-of-file state left by the first run before new input is given.
    s.script->in.clear();
    // List, then refund record 1 (the only expired one), blank destination, confirm.
    s.script->in.str(in_htlc_menu("4\n3\n1\n\ns\n"));
    app.run();
    const std::string screen = strip_ansi(s.screen().substr(begin));
    // The hash is shortened to its first 16 characters on the heading line and shown in full
    // further down.
    EXPECT_THAT(screen, HasSubstr("\n  Total: 2 record(s):\n\n  [1] SENT  0.00100000 ZMR  expiry=" +
                                  std::to_string(now) + "  hash=" + made.payment_hash.substr(0, 16) + "...\n" +
                                  "      TXID: " + made.txid + " [out:0]\n      Note: swap with Alice\n" +
                                  "      Status: EXPIRED\n      Payment hash: " + made.payment_hash +
                                  "\n      Script: " + made.script_hex + "\n\n"));
    EXPECT_THAT(screen, HasSubstr("      Status: active (expires in 1h1m)\n"));
    EXPECT_THAT(screen, HasSubstr("\n  Refunding 0.00100000 ZMR\n"));
    EXPECT_THAT(screen, HasSubstr("HTLC REFUNDED SUCCESSFULLY       ║\n"));

    const auto sent = s.node.sent_transactions();
    ASSERT_EQ(sent.size(), 2u);
    const Transaction& refund = sent[1];
    // The refund's locktime is exactly the contract's expiry, so the chain can enforce the time
    // lock.
    EXPECT_EQ(refund.locktime, static_cast<uint32_t>(now));
    ASSERT_EQ(refund.inputs.size(), 1u);
    EXPECT_EQ(refund.inputs[0].sequence, SEQUENCE_REFUND);
    EXPECT_EQ(refund.inputs[0].prevout.txid, sent[0].get_txid());
    // The refund pays 100,000 minus the 40,000 fee estimate.
    EXPECT_EQ(refund.outputs[0].value, 60000);
    EXPECT_THAT(screen, HasSubstr("Refund TXID: " + refund.get_txid().to_hex() + "\n"));
    // Only the refunded contract is marked. The copy that is still pending stays unmarked.
    for (const Record& r : app.load_htlc_records()) EXPECT_EQ(r.spent, r.txid == made.txid ? "refunded" : "");
}

// A refund the node refuses because its pool holds the claim is not "pending"; once the claim is
// mined, the failed refund does not say that coins came back.
TEST(HtlcMenu, ARefundThatLosesToTheClaimSaysWhatTheNodeHolds) {
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 1000000}});
    s.node.set_accept_transactions(true);
    s.node.track_places(WalletNode::Place::chain);
    WalletApp& app = s.start("", true);
    s.script->in.str(in_htlc_menu(create_keys("0.001", "1", "s")));
    app.run();
    Record made = app.load_htlc_records().at(0);
    std::filesystem::remove(kRecords);
    made.expiry = static_cast<uint32_t>(s.script->now);
    ASSERT_TRUE(app.save_htlc_record(made));
    // Keeps the funding so the competing claim below can spend its HTLC output.
    const Transaction funding = s.node.sent_transactions().at(0);

    // The other side's claim of the same output.
    Transaction claim;
    // The other side's claim spends the same outpoint as the refund and pays 50,000 to a key that
    // is not this wallet's.
    claim.inputs.emplace_back();
    claim.inputs[0].prevout = OutPoint(funding.get_txid(), 0);
    claim.outputs.emplace_back(50000, crypto::hash160(std::vector<uint8_t>(33, 2)));
    // Every broadcast is refused. While the claim is only pending the pool reports its input
    // already spent, and once the claim is mined the chain reports the input missing.
    bool claim_mined = false;
    s.node.on("sendrawtransaction", [&](const rpc::JsonValue&) -> rpc::JsonValue {
        if (claim_mined) throw std::runtime_error(refused_by_chain(refusal::kMissingInput));
        throw std::runtime_error(refused_by_pool(refusal::kSpentInPool));
    });
    // Runs one pass of keys and returns only the newly printed plain text. clear() resets the
    // input stream after the previous pass reached its end.
    auto run = [&](const std::string& keys) {
        const size_t begin = s.screen().size();
        s.script->in.clear();
        s.script->in.str(in_htlc_menu(keys));
        app.run();
        return strip_ansi(s.screen().substr(begin));
    };

    // Refund record 1 to this wallet, confirm, then list.
    std::string screen = run("3\n1\n\ns\n4\n");
    EXPECT_THAT(screen, HasSubstr("[Warning] The refund is not in the node's pool: the node holds a conflicting "
                                  "transaction; waiting for the chain.\n"));
    EXPECT_THAT(screen, HasSubstr("Status: refund not taken: the node's pool holds another spend of this output; "
                                  "waiting for the chain\n"));
    EXPECT_THAT(screen, Not(HasSubstr("definite answer")));
    EXPECT_THAT(screen, Not(HasSubstr("refund pending")));
    // Only the funding was ever accepted; the refused refund added nothing.
    ASSERT_EQ(s.node.sent_transactions().size(), 1u);  // the refusals keep nothing
    // The wallet's journal still keeps the refund's wire bytes as its last entry, which is how the
    // refund's txid is obtained.
    const Transaction refund = Transaction::deserialize(
        app.wallet.get_journal().back().wire);

    // The claim is mined: the chain's blocks hold it, the refund's input is gone.
    claim_mined = true;
    // From here on the node reports the claim as known and in a block, and reports a chain of
    // height 1.
    s.node.know(claim);
    s.node.put(claim.get_txid(), WalletNode::Place::chain);
    s.node.set_block_count(1);
    const int64_t now = s.script->now;
    // The claim is in the last block (height 1), which the look must reach.
    s.node.on("getblockhash", [](const rpc::JsonValue& params) {
        return rpc::JsonValue(std::string(64, params.array_items.at(0).number_value == 1 ? 'd' : 'e'));
    });
    // Only the 'd' block lists the claim's txid. Every block carries the session clock as its
    // time.
    s.node.on("getblock", [&claim, now](const rpc::JsonValue& params) {
        const std::string hash = params.array_items.at(0).string_value;
        rpc::JsonValue block;
        block.set("hash", rpc::JsonValue(hash));
        block.set("time", rpc::JsonValue(now));
        block.set("tx", array_of(hash[0] == 'd' ? std::vector<rpc::JsonValue>{rpc::JsonValue(claim.get_txid().to_hex())}
                                                : std::vector<rpc::JsonValue>{}));
        return block;
    });
    // Opening refund then the list makes the wallet look at the chain again and settle the failed
    // refund.
    screen = run("3\n4\n");
    EXPECT_THAT(screen, HasSubstr("[Info] Transaction " + refund.get_txid().to_hex() +
                                  ": failed: the chain spends the HTLC output in another transaction; nothing came "
                                  "to this wallet by it ("));
    // The failed refund must not claim the coins returned to the wallet.
    EXPECT_THAT(screen, Not(HasSubstr("spendable again")));
    // The record now takes its status from the claim found on the chain.
    EXPECT_THAT(screen, HasSubstr("      Status: claimed\n"));
}

TEST(HtlcMenu, PendingRefundsAreListed) {
    WalletSession s(kMe);
    WalletApp& app = s.start("", true);
    Record r = sample(txid_of(4).to_hex(), 1, "");
    // Expiry is 2h5m59s from now. The leftover seconds are dropped, so it is listed as 2h5m.
    r.expiry = static_cast<uint32_t>(s.script->now + 2 * 3600 + 5 * 60 + 59);
    ASSERT_TRUE(app.save_htlc_record(r));
    // With nothing refundable no selection is asked, so the next key is the menu's own.
    s.script->in.str(in_htlc_menu("3\n"));
    app.run();
    EXPECT_THAT(strip_ansi(s.screen()), HasSubstr("  No expired HTLC records found.\n\n  Pending (not yet expired):\n"
                                                  "    - " + r.txid.substr(0, 16) + "...  expires in 2h5m\n"));
}

// The chain checks a refund's time lock against its last block, not against this computer's clock:
// a contract expired by the clock alone is shown as waiting, and nothing is offered or sent.
TEST(HtlcMenu, RefundOfferedOnlyOnceTheChainsLastBlockIsPastTheExpiry) {
    // Each case places the chain's last block relative to the expiry and says whether a refund
    // should be offered.
    struct Case {
        const char* name;
        int64_t tip_from_expiry;  // the last block's time, from the expiry; INT64_MIN: the node gives none
        bool offered;
    };
    // Offsets of -1 and 0 pin the boundary: a last block exactly at the expiry is enough.
    const Case cases[] = {
        {"last block before the expiry", -1, false},
        {"last block at the expiry", 0, true},
        {"last block past the expiry", 600, true},
        {"last block unknown", INT64_MIN, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WalletSession s(kMe);
        WalletApp& app = s.start("", true);
        Record r = sample(txid_of(5).to_hex(), 1, "");
        // By the session clock the contract expired an hour ago, so the clock alone would allow a
        // refund.
        r.expiry = static_cast<uint32_t>(s.script->now - 3600);  // an hour past by this clock
        ASSERT_TRUE(app.save_htlc_record(r));
        // INT64_MIN stands for no answer: asking for the best block hash throws, and the tip time
        // stays unknown.
        if (c.tip_from_expiry == INT64_MIN) {
            s.node.on("getbestblockhash", [](const rpc::JsonValue&) -> rpc::JsonValue {
                // An unknown tip must hold back the refund instead of falling back to the local
                // clock.
                throw std::runtime_error("Block not found");
            });
        } else {
            // The tip time is the expiry plus the case's offset, computed in 64 bits.
            s.node.set_tip_time([t = r.expiry + c.tip_from_expiry] { return t; });
        }
        // When a refund is offered, "0" cancels at the selection prompt.
        s.script->in.str(in_htlc_menu("3\n0\n"));
        app.run();
        const std::string screen = strip_ansi(s.screen());
        if (c.offered) {
            EXPECT_THAT(screen, HasSubstr("Select record (0=cancel): "));
        } else {
            EXPECT_THAT(screen, Not(HasSubstr("Select record")));
            EXPECT_THAT(screen, HasSubstr("  No HTLC record can be refunded yet.\n\n  Expired (the chain takes a refund "
                                          "only after a block past the expiry):\n    - " + r.txid.substr(0, 16) +
                                          "...  expired; refundable once a block past the expiry is mined\n"));
        }
        // No case sends anything: it is either cancelled or not offered.
        EXPECT_TRUE(s.node.sent_transactions().empty());
    }
}

TEST(HtlcMenu, AddIncomingRecord) {
    WalletSession s(kMe);
    const std::string txid = txid_of(6).to_hex();
    const std::string hash(64, 'e');
    // The vout answer " 2 " is read as 2 despite the spaces. 0.5 ZMR becomes 50,000,000 base
    // units. The three-byte script draws a warning but is still saved.
    const std::string screen = s.run(in_htlc_menu("5\n" + txid + "\n 2 \n0.5\n" + hash + "\n1700009999\n76a914\nfrom Bob\n"));
    EXPECT_THAT(screen, HasSubstr("[Warning] Script seems very short — double-check it.\n"));
    EXPECT_THAT(screen, HasSubstr("\n  Record saved. Use option 2 to claim once you receive the preimage.\n"));
    const std::vector<Record> r = s.app->load_htlc_records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].txid, txid);
    EXPECT_EQ(r[0].vout, 2u);
    EXPECT_EQ(r[0].amount, 50000000);
    EXPECT_EQ(r[0].payment_hash, hash);
    EXPECT_EQ(r[0].preimage, "");
    EXPECT_EQ(r[0].expiry, 1700009999u);
    EXPECT_EQ(r[0].script_hex, "76a914");
    EXPECT_EQ(r[0].role, "receiver");
    EXPECT_EQ(r[0].note, "from Bob");
}

TEST(HtlcMenu, AddIncomingReportsAFileThatCannotBeWritten) {
    WalletSession s(kMe);
    WalletApp& app = s.start("", true);
    app.htlc_records_file = "no/such/dir/records.txt";
    // Answers: txid, vout 0, amount 1, hash, expiry 5, a 30-byte script in hex, and a blank note.
    s.script->in.str(in_htlc_menu("5\n" + std::string(64, 'a') + "\n0\n1\n" + std::string(64, 'c') + "\n5\n" +
                                  std::string(60, 'f') + "\n\n"));
    app.run();
    const std::string screen = strip_ansi(s.screen());
    // The error names the path that failed.
    EXPECT_THAT(screen, HasSubstr("[Error] The HTLC record could not be written to no/such/dir/records.txt.\n"));
    EXPECT_THAT(screen, Not(HasSubstr("Record saved")));
    // No answer draws a warning, so the write error is the only complaint.
    EXPECT_THAT(screen, Not(HasSubstr("[Warning]")));
}

// A record noted with a wrong amount typed, before its funding is mined: the claim waits for the
// chain without an error line of the node client, then spends the value the chain holds.
TEST(HtlcMenu, AClaimNotedBeforeItsFundingIsMinedSpendsTheChainsValue) {
    WalletSession s(kMe);
    s.node.set_accept_transactions(true);
    // Accepted transactions go only to the pool here, never into a block.
    s.node.track_places(WalletNode::Place::pool);
    const std::string secret(64, '5');
    const std::vector<uint8_t> hash = crypto::sha256(crypto::hex_to_bytes(secret)).to_bytes();
    std::string error;
    // kFriend locks 0.5 ZMR to this wallet's key hash from a 0.6 ZMR coin with a fee of 10,000. On
    // failure the result has no outputs and `error` says why.
    const Transaction funding = Transaction::create_htlc_tx(private_key(kFriend), public_key(kFriend), 50'000'000,
                                                            key_hash(kMe), hash, 1'700'100'000,
                                                            {coin(0x52, 0, 60'000'000, kFriend)}, 10'000, error);
    ASSERT_FALSE(funding.outputs.empty()) << error;
    // The funding may hold a change output as well, so the HTLC output's index is found by
    // checking each script.
    uint32_t vout = 0;
    while (vout < funding.outputs.size() && !Script::is_htlc_script(funding.outputs[vout].script_pubkey)) ++vout;
    ASSERT_LT(vout, funding.outputs.size());
    s.node.know(funding);
    // The funding is known only in the pool, so its value cannot yet be read from the chain.
    s.node.put(funding.get_txid(), WalletNode::Place::pool);  // not in a block yet
    WalletApp& app = s.start("");

    // The record is typed with 0.1 ZMR, which is not the 0.5 the funding holds.
    const std::string note = "15\n5\n" + funding.get_txid().to_hex() + "\n" + std::to_string(vout) + "\n0.1\n" +
                             crypto::bytes_to_hex(hash) + "\n1700100000\n" +
                             crypto::bytes_to_hex(funding.outputs[vout].script_pubkey) + "\nfrom a friend\n";
    // Claim record 1 with its secret. The record holds no preimage, so it is asked for; then a
    // blank destination and confirm.
    const std::string claim = "2\n1\n" + secret + "\n\ns\n";
    ::testing::internal::CaptureStderr();
    s.script->in.str(note + claim + "0\n\n\n0\n");
    app.run();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    std::string screen = strip_ansi(s.screen());
    // The claim stops with a wallet message instead of a node error.
    EXPECT_THAT(screen, HasSubstr("[Error] The funding transaction " + funding.get_txid().to_hex() +
                                  " is not on the chain (yet): its value cannot be read.\n"));
    // The failed lookup must not appear on standard error at all.
    EXPECT_THAT(errors, Not(HasSubstr("Transaction not found")));
    EXPECT_THAT(errors, Not(HasSubstr("[RPC Client]")));
    EXPECT_TRUE(s.node.sent_transactions().empty());

    // Mined: the claim spends the 0.5 on the chain, not the 0.1 typed.
    s.node.put(funding.get_txid(), WalletNode::Place::chain);
    const size_t begin = s.screen().size();
    s.script->in.clear();
    // Only the claim is repeated; the record typed earlier is reused.
    s.script->in.str("15\n" + claim + "0\n\n\n0\n");
    app.run();
    screen = strip_ansi(s.screen().substr(begin));
    // The value comes from the chain's 0.5, not the typed 0.1, and the net amount is that value
    // minus the 0.0004 fee estimate.
    EXPECT_THAT(screen, HasSubstr("\n  Claiming 0.50000000 ZMR\n  Fee est.: 0.00040000 ZMR\n  Net:      0.49960000 ZMR\n"));
    const auto sent = s.node.sent_transactions();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].outputs.size(), 1u);
    EXPECT_EQ(sent[0].outputs[0].value, 50'000'000 - 40'000);
    // The claim spends the HTLC output found above, not output 0 by default.
    EXPECT_EQ(sent[0].inputs[0].prevout, OutPoint(funding.get_txid(), vout));
}
