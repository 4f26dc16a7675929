// The wallet file: round trips, older formats from byte fixtures, damaged and truncated
// files, and saves that must fail without touching the previous file.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/transaction.h"
#include "support/refusal_texts.h"
#include "wallet/wallet.h"

namespace zelmor {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// ---- Fixture encoders, written from the file layout independently of the wallet code ----

void u32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void u64(Bytes& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void str(Bytes& b, const std::string& s) {
    u32(b, static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}
void message(Bytes& b, const std::string& from, const std::string& to, const std::string& text, uint64_t time,
             uint8_t txid_byte, uint8_t outgoing, int64_t amount) {
    str(b, from);
    str(b, to);
    str(b, text);
    u64(b, time);
    for (int i = 0; i < 32; ++i) b.push_back(static_cast<uint8_t>(txid_byte + i));
    b.push_back(outgoing);
    u64(b, static_cast<uint64_t>(amount));
}

const Bytes kKey = crypto::hex_to_bytes("1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100");
const Bytes kSalt(32, 0x5A);

// Key and label only.
Bytes payload_head(const std::string& label) {
    Bytes p = kKey;
    str(p, label);
    return p;
}

// A payload with two contacts and two chats (one holding a binary text).
Bytes full_payload() {
    Bytes p = payload_head("Fixture wallet");
    u32(p, 2);
    str(p, "1AliceAddress");
    str(p, "Alice");
    str(p, "met at the market");
    str(p, "1BobAddress");
    str(p, "Bob");
    str(p, "");
    u32(p, 2);
    str(p, "1AliceAddress");
    u32(p, 2);
    message(p, "1AliceAddress", "1Me", "hola", 1000, 0x10, 0, 5);
    message(p, "1Me", "1AliceAddress", std::string("bin\0\xFF\x01", 6), 2000, 0x20, 1, 70);
    str(p, "1BobAddress");
    u32(p, 0);
    return p;
}

crypto::EncryptedMessage seal(const Bytes& payload, const Bytes& k) {
    return crypto::encrypt_message(std::string(payload.begin(), payload.end()), crypto::derive_public_key(k));
}

Bytes prefix(const Bytes& b, size_t n) {
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

Bytes append(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

Bytes magic(uint8_t version) {
    Bytes b = {'Z', 'E', 'L', 'M', 'O', 'R'};
    b.push_back(version);
    return b;
}

Bytes scrypt_header(uint64_t n, uint32_t r, uint32_t p, const Bytes& salt = kSalt) {
    Bytes h = magic(3);
    u64(h, n);
    u32(h, r);
    u32(h, p);
    h.insert(h.end(), salt.begin(), salt.end());
    return h;
}

Bytes format3(const Bytes& payload, const std::string& password, uint64_t n = 16, uint32_t r = 1, uint32_t p = 1) {
    const Bytes k = crypto::scrypt_kdf(Bytes(password.begin(), password.end()), kSalt, n, r, p, 32);
    return append(scrypt_header(n, r, p), seal(payload, k).serialize());
}

Bytes pbkdf2_header(uint32_t iterations) {
    Bytes h = magic(2);
    u32(h, iterations);
    h.insert(h.end(), kSalt.begin(), kSalt.end());
    return h;
}

Bytes format2(const Bytes& payload, const std::string& password, uint32_t iterations = 1000) {
    const Bytes k = crypto::pbkdf2_hmac_sha256(Bytes(password.begin(), password.end()), kSalt, iterations, 32);
    return append(pbkdf2_header(iterations), seal(payload, k).serialize());
}

Bytes legacy(const Bytes& payload, const std::string& password) {
    const Bytes k = crypto::sha256(Bytes(password.begin(), password.end())).to_bytes();
    return seal(payload, k).serialize();
}

// ---- Files ----------------------------------------------------------------------------------

class WalletFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "zelmor-wallet-file-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }

    std::string path(const std::string& name = "zelmor_wallet.dat") const { return (dir_ / name).string(); }

    static void write(const std::string& p, const Bytes& bytes) {
        // A fresh file each time: truncating one in place makes some file systems flush on close.
        std::error_code ec;
        fs::remove(p, ec);
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static Bytes read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator())); }

    fs::path dir_;
};

void expect_fixture_contents(const Wallet& w) {
    EXPECT_EQ(w.private_key, kKey);
    EXPECT_EQ(w.public_key, crypto::derive_public_key(kKey));
    EXPECT_EQ(w.address, crypto::pubkey_to_address(w.public_key, 0));
    EXPECT_EQ(w.label, "Fixture wallet");
    ASSERT_EQ(w.address_book.size(), 2u);
    const AddressBookEntry& alice = w.address_book.at("1AliceAddress");
    EXPECT_EQ(alice.address, "1AliceAddress");
    EXPECT_EQ(alice.label, "Alice");
    EXPECT_EQ(alice.notes, "met at the market");
    EXPECT_GT(alice.created_at, 1600000000);
    EXPECT_EQ(w.address_book.at("1BobAddress").notes, "");
    ASSERT_EQ(w.chats.size(), 2u);
    const auto& chat = w.chats.at("1AliceAddress");
    ASSERT_EQ(chat.size(), 2u);
    EXPECT_EQ(chat[0].from_address, "1AliceAddress");
    EXPECT_EQ(chat[0].to_address, "1Me");
    EXPECT_EQ(chat[0].text, "hola");
    EXPECT_EQ(chat[0].timestamp, 1000u);
    EXPECT_EQ(chat[0].txid.to_bytes()[0], 0x10);
    EXPECT_EQ(chat[0].txid.to_bytes()[31], 0x10 + 31);
    EXPECT_FALSE(chat[0].is_outgoing);
    EXPECT_EQ(chat[0].amount, 5);
    EXPECT_EQ(chat[1].text, std::string("bin\0\xFF\x01", 6));
    EXPECT_TRUE(chat[1].is_outgoing);
    EXPECT_EQ(chat[1].amount, 70);
    EXPECT_TRUE(w.chats.at("1BobAddress").empty());
    EXPECT_TRUE(w.transactions.empty());
}

// ---- Format 3, written by the wallet ---------------------------------------------------------

TEST_F(WalletFileTest, SaveThenLoadRoundTripsKeyLabelContactsAndChats) {
    Wallet w;
    ASSERT_TRUE(w.import_from_private_key(kKey, "Main wallet"));
    w.add_address_book_entry("1Zed", "Zed", std::string("notes\0with nul", 14));
    w.add_address_book_entry("1Amy", "Amy", "");
    ChatMessage m;
    m.from_address = w.address;
    m.to_address = "1Zed";
    m.text = std::string("\0\x01\xFEtext", 7);
    m.timestamp = 0xFFFFFFFFFFFFFFFFull;
    m.txid = uint256(uint64_t{0x1122334455667788});
    m.is_outgoing = true;
    m.amount = 123456789012345;
    w.add_chat_message(m);
    WalletTx record;
    record.timestamp = 7;
    w.add_transaction(record);

    const std::string file = path();
    ASSERT_TRUE(w.save_to_file(file, "correct horse"));
    EXPECT_EQ(w.wallet_path, file);
    EXPECT_EQ(w.scrypt_n, 65536u);
    EXPECT_EQ(w.scrypt_r, 8u);
    EXPECT_EQ(w.scrypt_p, 1u);
    ASSERT_EQ(w.kdf_salt.size(), 32u);

    // Header as laid out, body one version-1 record ending the file.
    const Bytes bytes = read(file);
    ASSERT_GE(bytes.size(), 105u);
    EXPECT_EQ(prefix(bytes, 23), prefix(scrypt_header(65536, 8, 1), 23));
    EXPECT_EQ(Bytes(bytes.begin() + 23, bytes.begin() + 55), w.kdf_salt);
    EXPECT_EQ(bytes[55], 1);
    const uint32_t len = (uint32_t{bytes[56]} << 24) | (uint32_t{bytes[57]} << 16) | (uint32_t{bytes[58]} << 8) | bytes[59];
    EXPECT_EQ(bytes.size(), 105u + len);

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entries(), 1u);  // no temporary file left behind

    Wallet back;
    ASSERT_TRUE(back.load_from_file(file, "correct horse"));
    EXPECT_EQ(back.private_key, w.private_key);
    EXPECT_EQ(back.public_key, w.public_key);
    EXPECT_EQ(back.address, w.address);
    EXPECT_EQ(back.label, "Main wallet");
    EXPECT_EQ(back.kdf_salt, w.kdf_salt);
    EXPECT_EQ(back.scrypt_n, 65536u);
    EXPECT_EQ(back.wallet_path, file);
    ASSERT_EQ(back.address_book.size(), 2u);
    EXPECT_EQ(back.address_book.at("1Zed").notes, w.address_book.at("1Zed").notes);
    EXPECT_EQ(back.address_book.at("1Amy").label, "Amy");
    ASSERT_EQ(back.chats.size(), 1u);
    const ChatMessage& got = back.chats.at("1Zed").at(0);
    EXPECT_EQ(got.text, m.text);
    EXPECT_EQ(got.timestamp, m.timestamp);
    EXPECT_EQ(got.txid, m.txid);
    EXPECT_TRUE(got.is_outgoing);
    EXPECT_EQ(got.amount, m.amount);
    EXPECT_TRUE(back.transactions.empty());  // history is never stored

    // A second save keeps the salt, so the header is the same.
    ASSERT_TRUE(w.save_to_file(file, "correct horse"));
    const Bytes again = read(file);
    EXPECT_EQ(Bytes(again.begin(), again.begin() + 55), Bytes(bytes.begin(), bytes.begin() + 55));
}

TEST_F(WalletFileTest, WrongPasswordFailsAndKeepsTheWallet) {
    const std::string file = path();
    write(file, format3(full_payload(), "right"));
    Wallet w;
    w.add_address_book_entry("1Mine", "mine", "");
    EXPECT_FALSE(w.load_from_file(file, "wrong"));
    EXPECT_FALSE(w.load_from_file(file, ""));
    EXPECT_TRUE(w.private_key.empty());
    EXPECT_EQ(w.address_book.size(), 1u);
    EXPECT_TRUE(w.chats.empty());
    EXPECT_TRUE(w.wallet_path.empty());
    // The header was read before the password was known to be wrong.
    EXPECT_EQ(w.kdf_salt, kSalt);
    EXPECT_EQ(w.scrypt_n, 16u);
}

TEST_F(WalletFileTest, MissingFileFails) {
    Wallet w;
    EXPECT_FALSE(w.load_from_file(path("absent.dat"), "pw"));
    EXPECT_FALSE(w.load_from_file(dir_.string(), "pw"));  // a directory
}

// ---- Formats read from fixtures ---------------------------------------------------------------

TEST_F(WalletFileTest, LoadsFormat3FixtureWithSmallCostsAndAddsToMaps) {
    const std::string file = path();
    write(file, format3(full_payload(), "pw", 1024, 2, 3));
    Wallet w;
    w.add_address_book_entry("1Kept", "kept", "");
    ASSERT_TRUE(w.load_from_file(file, "pw"));
    EXPECT_EQ(w.scrypt_n, 1024u);
    EXPECT_EQ(w.scrypt_r, 2u);
    EXPECT_EQ(w.scrypt_p, 3u);
    EXPECT_EQ(w.kdf_salt, kSalt);
    EXPECT_EQ(w.pbkdf2_iterations, 0u);
    EXPECT_EQ(w.address_book.count("1Kept"), 1u);  // loading adds; it does not clear
    w.address_book.erase("1Kept");
    expect_fixture_contents(w);
}

TEST_F(WalletFileTest, LoadsFormat2FixtureAndUpgradesItToFormat3WithTheSameSalt) {
    const std::string file = path();
    write(file, format2(full_payload(), "old password", 1000));
    Wallet w;
    ASSERT_TRUE(w.load_from_file(file, "old password"));
    expect_fixture_contents(w);
    EXPECT_EQ(w.pbkdf2_iterations, 1000u);
    EXPECT_EQ(w.kdf_salt, kSalt);
    EXPECT_EQ(w.scrypt_n, 0u);
    EXPECT_EQ(w.scrypt_r, 0u);
    EXPECT_EQ(w.wallet_path, file);

    ASSERT_TRUE(w.save_to_file(file, "old password"));
    const Bytes upgraded = read(file);
    EXPECT_EQ(Bytes(upgraded.begin(), upgraded.begin() + 55), scrypt_header(65536, 8, 1, kSalt));
    EXPECT_EQ(w.pbkdf2_iterations, 1000u);

    Wallet again;
    ASSERT_TRUE(again.load_from_file(file, "old password"));
    expect_fixture_contents(again);
}

TEST_F(WalletFileTest, LoadsLegacyFixturesAndGivesThemAFreshSaltOnSave) {
    const std::string file = path();
    write(file, legacy(payload_head("Legacy label"), "pw"));
    Wallet w;
    ASSERT_TRUE(w.load_from_file(file, "pw"));
    EXPECT_EQ(w.private_key, kKey);
    EXPECT_EQ(w.label, "Legacy label");
    EXPECT_TRUE(w.kdf_salt.empty());
    EXPECT_EQ(w.scrypt_n, 0u);
    EXPECT_FALSE(w.load_from_file(file, "wrong"));

    // Key only, and a label length that runs past the end: the label is left alone.
    Wallet bare;
    bare.label = "before";
    write(file, legacy(kKey, "pw"));
    ASSERT_TRUE(bare.load_from_file(file, "pw"));
    EXPECT_EQ(bare.label, "before");
    Bytes overrun = kKey;
    u32(overrun, 5);
    overrun.insert(overrun.end(), {'a', 'b', 'c', 'd'});
    write(file, legacy(overrun, "pw"));
    ASSERT_TRUE(bare.load_from_file(file, "pw"));
    EXPECT_EQ(bare.label, "before");
    // Bytes after a legacy label are ignored.
    Bytes extra = payload_head("L");
    u32(extra, 99);
    write(file, legacy(extra, "pw"));
    ASSERT_TRUE(bare.load_from_file(file, "pw"));
    EXPECT_EQ(bare.label, "L");
    EXPECT_TRUE(bare.address_book.empty());

    ASSERT_TRUE(w.save_to_file(file, "pw"));
    EXPECT_EQ(w.kdf_salt.size(), 32u);
    EXPECT_NE(w.kdf_salt, Bytes(32, 0));
    Wallet back;
    ASSERT_TRUE(back.load_from_file(file, "pw"));
    EXPECT_EQ(back.label, "Legacy label");
}

TEST_F(WalletFileTest, UnknownVersionAndShortHeadersAreReadAsLegacy) {
    const std::string file = path();
    // Version 4 after the magic: a legacy file, which this is not.
    write(file, append(magic(4), format3(full_payload(), "pw")));
    Wallet w;
    EXPECT_FALSE(w.load_from_file(file, "pw"));
    // A format-3 or format-2 header cut short is legacy too; nothing of it is stored.
    for (const Bytes& head : {prefix(scrypt_header(1024, 1, 1), 54), prefix(pbkdf2_header(1), 42), magic(3),
                              Bytes{'Z', 'E', 'L', 'M', 'O', 'R'}, Bytes{}}) {
        write(file, head);
        EXPECT_FALSE(w.load_from_file(file, "pw")) << head.size();
    }
    EXPECT_TRUE(w.kdf_salt.empty());
    EXPECT_EQ(w.scrypt_n, 0u);
    EXPECT_EQ(w.pbkdf2_iterations, 0u);
    EXPECT_TRUE(w.private_key.empty());
}

TEST_F(WalletFileTest, ScryptHeaderOutOfBoundsFailsWithoutTouchingTheWallet) {
    struct Case {
        uint64_t n;
        uint32_t r;
        uint32_t p;
    };
    const Case cases[] = {
        {0, 1, 1}, {1, 1, 1}, {3, 1, 1}, {1000, 1, 1}, {uint64_t{1} << 21, 1, 1}, {uint64_t{1} << 63, 1, 1},
        {1024, 0, 1}, {1024, 1, 0},
        // Working memory a header may not demand (would be terabytes).
        {uint64_t{1} << 20, 1u << 20, 1}, {1024, 1, 0xFFFFFFFFu}, {1024, 0xFFFFFFFFu, 1},
    };
    const std::string file = path();
    for (const Case& c : cases) {
        write(file, append(scrypt_header(c.n, c.r, c.p), legacy(kKey, "pw")));
        Wallet w;
        EXPECT_FALSE(w.load_from_file(file, "pw")) << c.n << " " << c.r << " " << c.p;
        EXPECT_TRUE(w.kdf_salt.empty());
        EXPECT_EQ(w.scrypt_n, 0u);
        EXPECT_EQ(w.scrypt_r, 0u);
        EXPECT_TRUE(w.private_key.empty());
    }
}

// Headers within the memory bound that no password can open, or that would keep the wallet busy for
// minutes before the password could be refused: refused before any derivation, with a reason.
TEST_F(WalletFileTest, KeyDerivationThatCannotWorkOrTakesTooLongIsRefusedWithAReason) {
    struct Case {
        Bytes header;
        const char* reason;
    };
    const Case cases[] = {
        // scrypt's memory limit (256 * N * r) leaves room for p <= N - 2 blocks only.
        {scrypt_header(2, 1, 1), "can never succeed (N=2, r=1, p=1)"},
        {scrypt_header(1024, 1, 1023), "can never succeed (N=1024, r=1, p=1023)"},
        {scrypt_header(65536, 8, 4096), "is too costly (N=65536, r=8, p=4096)"},
        {scrypt_header(uint64_t{1} << 20, 8, 2), "is too costly (N=1048576, r=8, p=2)"},
        {scrypt_header(uint64_t{1} << 16, 64, 4), "is too costly (N=65536, r=64, p=4)"},
        {pbkdf2_header(0x7FFFFFFF), "is too costly (2147483647 PBKDF2 iterations)"},
        {pbkdf2_header(10'000'001), "is too costly (10000001 PBKDF2 iterations)"},
    };
    const std::string file = path();
    for (const Case& c : cases) {
        write(file, append(c.header, legacy(kKey, "pw")));
        Wallet w;
        EXPECT_FALSE(w.load_from_file(file, "pw")) << c.reason;
        EXPECT_EQ(w.load_error, std::string("Wallet file key derivation ") + c.reason);
        EXPECT_TRUE(w.kdf_salt.empty());
        EXPECT_EQ(w.scrypt_n, 0u);
        EXPECT_EQ(w.pbkdf2_iterations, 0u);
        EXPECT_TRUE(w.private_key.empty());
    }

    // A file that only needs the right password leaves no such reason, and a later load clears one.
    write(file, format3(full_payload(), "right"));
    Wallet w;
    write(file, append(scrypt_header(2, 1, 1), legacy(kKey, "pw")));
    EXPECT_FALSE(w.load_from_file(file, "pw"));
    EXPECT_FALSE(w.load_error.empty());
    write(file, format3(full_payload(), "right"));
    EXPECT_FALSE(w.load_from_file(file, "wrong"));
    EXPECT_TRUE(w.load_error.empty());
    EXPECT_TRUE(w.load_from_file(file, "right"));
    EXPECT_TRUE(w.load_error.empty());
}

TEST_F(WalletFileTest, HeaderWithoutBodyFailsButKeepsItsParameters) {
    const std::string file = path();
    // N = 2^20 is the largest cost a file may ask for, and it passes the header test
    // (scrypt itself needs r >= 2 for that N).
    write(file, scrypt_header(uint64_t{1} << 20, 2, 1));
    Wallet w;
    EXPECT_FALSE(w.load_from_file(file, "pw"));
    EXPECT_EQ(w.kdf_salt, kSalt);
    EXPECT_EQ(w.scrypt_n, uint64_t{1} << 20);
    EXPECT_EQ(w.scrypt_r, 2u);
    EXPECT_EQ(w.scrypt_p, 1u);

    Wallet v;
    write(file, pbkdf2_header(7));
    EXPECT_FALSE(v.load_from_file(file, "pw"));
    EXPECT_EQ(v.kdf_salt, kSalt);
    EXPECT_EQ(v.pbkdf2_iterations, 7u);

    Wallet z;
    write(file, append(pbkdf2_header(0), legacy(kKey, "pw")));
    EXPECT_FALSE(z.load_from_file(file, "pw"));
    EXPECT_TRUE(z.kdf_salt.empty());
}

TEST_F(WalletFileTest, EveryTruncationFails) {
    const std::string file = path();
    for (const Bytes& whole : {format3(full_payload(), "pw"), format2(full_payload(), "pw", 1), legacy(full_payload(), "pw")}) {
        for (size_t n = 0; n < whole.size(); ++n) {
            write(file, Bytes(whole.begin(), whole.begin() + n));
            Wallet w;
            ASSERT_FALSE(w.load_from_file(file, "pw")) << "length " << n << " of " << whole.size();
            ASSERT_TRUE(w.private_key.empty());
        }
        write(file, append(whole, Bytes{1, 2, 3}));  // trailing bytes are ignored
        Wallet w;
        ASSERT_TRUE(w.load_from_file(file, "pw"));
        EXPECT_EQ(w.private_key, kKey);
        EXPECT_EQ(w.label, "Fixture wallet");
    }
}

TEST_F(WalletFileTest, EveryDamagedBodyByteFails) {
    const std::string file = path();
    const Bytes whole = format3(full_payload(), "pw");
    // Salt, record header, ciphertext, tag, nonce and ephemeral key: a flipped bit is refused.
    // One exception: 02 <-> 03 in the ephemeral key's prefix names the negated point, whose
    // shared x coordinate, and so whose key, is the same; that file still reads correctly.
    const size_t parity = whole.size() - 33;
    for (size_t i = 23; i < whole.size(); ++i) {
        for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
            if (i == parity && mask == 0x01) continue;
            Bytes damaged = whole;
            damaged[i] ^= mask;
            write(file, damaged);
            Wallet w;
            ASSERT_FALSE(w.load_from_file(file, "pw")) << "byte " << i << " mask " << int(mask);
            ASSERT_TRUE(w.private_key.empty());
        }
    }
    // A record version of 0 expects a 24-byte nonce and fails; a length above 4 MiB is refused.
    Bytes v0 = whole;
    v0[55] = 0;
    write(file, v0);
    Wallet w;
    EXPECT_FALSE(w.load_from_file(file, "pw"));
    Bytes huge = whole;
    huge[56] = 0x00, huge[57] = 0x40, huge[58] = 0x00, huge[59] = 0x01;
    write(file, huge);
    EXPECT_FALSE(w.load_from_file(file, "pw"));
}

// ---- Payloads that decrypt but are damaged inside ---------------------------------------------

TEST_F(WalletFileTest, PayloadsTooShortForKeyOrLabelFail) {
    const std::string file = path();
    Wallet w;
    write(file, format3(Bytes(31, 7), "pw"));
    EXPECT_FALSE(w.load_from_file(file, "pw"));
    EXPECT_TRUE(w.private_key.empty());

    // Key present, label unreadable: the load fails after the key has been taken.
    Bytes overrun = kKey;
    u32(overrun, 10);
    overrun.push_back('x');
    for (const Bytes& p : {kKey, overrun}) {
        Wallet v;
        v.label = "before";
        write(file, format3(p, "pw"));
        EXPECT_FALSE(v.load_from_file(file, "pw"));
        EXPECT_EQ(v.private_key, kKey);
        EXPECT_EQ(v.address, crypto::pubkey_to_address(crypto::derive_public_key(kKey), 0));
        EXPECT_EQ(v.label, "before");
        EXPECT_TRUE(v.wallet_path.empty());
    }
}

TEST_F(WalletFileTest, InvalidKeyInsidePayloadThrowsAndLeavesTheWallet) {
    const std::string file = path();
    Bytes zero_key(32, 0);
    str(zero_key, "label");
    write(file, format3(zero_key, "pw"));
    Wallet w;
    ASSERT_TRUE(w.import_from_private_key(kKey, "mine"));
    const std::string address = w.address;
    try {
        w.load_from_file(file, "pw");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "derive_public_key: private key out of range");
    }
    EXPECT_EQ(w.private_key, kKey);
    EXPECT_EQ(w.address, address);
    EXPECT_EQ(w.label, "mine");
    // The lock was released on the way out.
    EXPECT_TRUE(w.mutex.try_lock());
    w.mutex.unlock();
}

TEST_F(WalletFileTest, DamagedContactAndChatListsKeepWhatWasRead) {
    const std::string file = path();
    struct Case {
        const char* name;
        Bytes payload;
        size_t contacts;
        std::vector<std::pair<std::string, size_t>> chats;
    };
    std::vector<Case> cases;
    {
        Bytes p = payload_head("x");  // nothing after the label
        cases.push_back({"label only", p, 0, {}});
    }
    {
        Bytes p = payload_head("x");
        u32(p, 3);  // three counted, two present
        str(p, "1A"), str(p, "a"), str(p, "");
        str(p, "1B"), str(p, "b"), str(p, "n");
        cases.push_back({"contacts cut after the second", p, 2, {}});
    }
    {
        Bytes p = payload_head("x");
        u32(p, 2);
        str(p, "1A"), str(p, "a"), str(p, "");
        str(p, "1B"), str(p, "b");
        u32(p, 1000);  // notes length past the end
        cases.push_back({"notes overrun", p, 1, {}});
    }
    {
        Bytes p = payload_head("x");
        u32(p, 0);
        u32(p, 0);
        cases.push_back({"no chats", p, 0, {}});
    }
    {
        Bytes p = payload_head("x");
        u32(p, 0);
        u32(p, 2);
        str(p, "1Empty");
        u32(p, 0);
        str(p, "1Five");
        u32(p, 5);  // five counted, two complete, then a torn third
        message(p, "1Five", "1Me", "one", 1, 1, 0, 1);
        message(p, "1Five", "1Me", "two", 2, 2, 0, 2);
        str(p, "1Five");
        str(p, "1Me");
        cases.push_back({"last chat cut inside its third message", p, 0, {{"1Empty", 0}, {"1Five", 2}}});
    }
    {
        Bytes p = payload_head("x");
        u32(p, 0);
        u32(p, 3);
        str(p, "1C");
        u32(p, 1);
        message(p, "1C", "1Me", "hi", 1, 1, 7, 1);  // any non-zero flag is outgoing
        cases.push_back({"chats cut before the second counterparty", p, 0, {{"1C", 1}}});
    }
    {
        Bytes p = payload_head("x");
        u32(p, 0);
        u32(p, 1);
        str(p, "1D");
        p.insert(p.end(), {1, 0});  // message count cut short
        cases.push_back({"chat count torn", p, 0, {}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(file, format3(c.payload, "pw"));
        Wallet w;
        ASSERT_TRUE(w.load_from_file(file, "pw"));
        EXPECT_EQ(w.label, "x");
        EXPECT_EQ(w.address_book.size(), c.contacts);
        ASSERT_EQ(w.chats.size(), c.chats.size());
        for (const auto& [who, count] : c.chats) EXPECT_EQ(w.chats.at(who).size(), count) << who;
        if (w.chats.count("1C")) {
            EXPECT_TRUE(w.chats.at("1C")[0].is_outgoing);
        }
        if (w.chats.count("1Five")) {
            EXPECT_EQ(w.chats.at("1Five")[1].text, "two");
        }
    }
}

TEST_F(WalletFileTest, MutatedPayloadsNeverCrashOrOverread) {
    // Deterministic mutations of a well-formed payload: lengths and counts become garbage.
    const std::string file = path();
    const Bytes base = full_payload();
    uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    for (int round = 0; round < 300; ++round) {
        Bytes p = base;
        const int edits = 1 + static_cast<int>(next() % 4);
        for (int e = 0; e < edits; ++e) {
            const size_t at = 32 + next() % (p.size() - 32);  // keep the key valid
            p[at] = static_cast<uint8_t>(next());
        }
        if (next() % 3 == 0) p.resize(32 + next() % (p.size() - 32));
        write(file, format3(p, "pw"));
        Wallet w;
        w.load_from_file(file, "pw");  // any result, but no crash and no runaway allocation
        EXPECT_EQ(w.private_key, kKey);
        EXPECT_LE(w.address_book.size(), p.size() / 12);
    }
}

// ---- Saves that must fail and keep the previous file ------------------------------------------

TEST_F(WalletFileTest, OversizedPayloadIsRefusedAndTheOldFileStays) {
    const std::string file = path();
    Wallet w;
    ASSERT_TRUE(w.import_from_private_key(kKey, "L"));
    ASSERT_TRUE(w.save_to_file(file, "pw"));
    const Bytes before = read(file);
    const Bytes salt = w.kdf_salt;

    // Payload: key 32, label 4+1, contact count 4, contact 4+2 + 4+0 + 4+notes, chat count 4.
    // The reader accepts a ciphertext of at most 4 MiB, that is a payload of 4 MiB - 16.
    const size_t fixed = 32 + 5 + 4 + 6 + 4 + 4 + 4;
    const size_t limit = 4194304 - 16;
    w.add_address_book_entry("1X", "", std::string(limit - fixed + 1, 'n'));
    EXPECT_FALSE(w.save_to_file(file, "pw"));
    EXPECT_EQ(read(file), before);
    EXPECT_EQ(entries(), 1u);
    EXPECT_EQ(w.kdf_salt, salt);

    // One byte less is exactly the largest body the reader takes: saved and read back.
    w.add_address_book_entry("1X", "", std::string(limit - fixed, 'n'));
    ASSERT_TRUE(w.save_to_file(file, "pw"));
    Wallet back;
    ASSERT_TRUE(back.load_from_file(file, "pw"));
    EXPECT_EQ(back.address_book.at("1X").notes.size(), limit - fixed);
}

// Directory permissions do not bind root, so a run as root saves from a child process
// that has given root up.
bool save_without_privileges(Wallet& w, const std::string& file) {
    if (::geteuid() != 0) return w.save_to_file(file, "pw");
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(w.save_to_file(file, "pw") ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not drop privileges";
    return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(WalletFileTest, WalletWithoutAKeyIsNotSaved) {
    // Its payload would not start with a key, so no load could read it back.
    const std::string file = path();
    write(file, format3(full_payload(), "pw"));
    const Bytes before = read(file);
    Wallet w;
    w.label = "no key yet";
    EXPECT_FALSE(w.save_to_file(file, "pw"));
    EXPECT_EQ(read(file), before);
    EXPECT_TRUE(w.wallet_path.empty());
    EXPECT_TRUE(w.kdf_salt.empty());
}

TEST_F(WalletFileTest, UnwritableDestinationFailsAndKeepsTheOldFile) {
    Wallet w;
    ASSERT_TRUE(w.import_from_private_key(kKey, "first"));
    // A directory that does not exist: nothing is written and wallet_path is unchanged.
    EXPECT_FALSE(w.save_to_file((dir_ / "no" / "such" / "wallet.dat").string(), "pw"));
    EXPECT_TRUE(w.wallet_path.empty());

    // A directory standing where the file should be cannot be replaced.
    const std::string taken = path("taken");
    fs::create_directory(taken);
    EXPECT_FALSE(w.save_to_file(taken, "pw"));
    EXPECT_TRUE(fs::is_directory(taken));
    EXPECT_EQ(entries(), 1u);

    // A read-only directory: the save fails and the previous file is still the wallet.
    const std::string sub = path("ro");
    fs::create_directory(sub);
    const std::string file = (fs::path(sub) / "wallet.dat").string();
    ASSERT_TRUE(w.save_to_file(file, "pw"));
    const Bytes before = read(file);
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(sub, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_exec |
                             fs::perms::others_exec);
    w.label = "second";
    EXPECT_FALSE(save_without_privileges(w, file));
    fs::permissions(sub, fs::perms::owner_all);
    EXPECT_EQ(read(file), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(sub), fs::directory_iterator()), 1);
    Wallet back;
    ASSERT_TRUE(back.load_from_file(file, "pw"));
    EXPECT_EQ(back.label, "first");
}

TEST_F(WalletFileTest, SaveKilledWhileWritingLeavesTheOldFile) {
    const std::string file = path();
    Wallet w;
    ASSERT_TRUE(w.import_from_private_key(kKey, "old"));
    ASSERT_TRUE(w.save_to_file(file, "pw"));
    const Bytes before = read(file);
    ASSERT_LT(before.size(), 1000u);

    // The child may write at most 1,000 bytes per file; the new file is larger, so the
    // kernel kills it in the middle of writing, as a crash or a full disk would.
    w.label = "new";
    w.add_address_book_entry("1Big", "big", std::string(20000, 'b'));
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit no_core{0, 0};
        const rlimit small{1000, 1000};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::setrlimit(RLIMIT_FSIZE, &small);
        const bool saved = w.save_to_file(file, "pw");
        ::_exit(saved ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(read(file), before);
    Wallet back;
    ASSERT_TRUE(back.load_from_file(file, "pw"));
    EXPECT_EQ(back.label, "old");
}

TEST_F(WalletFileTest, SaveReplacesAFileOfWiderModeWithAnOwnerOnlyOne) {
    const std::string file = path();
    write(file, Bytes{1, 2, 3});
    ::chmod(file.c_str(), 0644);
    Wallet w;
    ASSERT_TRUE(w.import_from_private_key(kKey, "x"));
    ASSERT_TRUE(w.save_to_file(file, "pw"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace zelmor

namespace zelmor {
namespace {

TEST_F(WalletFileTest, DamageIsToldApartFromAWrongPassword) {
    const std::string file = path();
    const Bytes whole = format3(full_payload(), "pw");
    // Every cut: damaged whatever the password, so it never counts as a wrong one.
    for (size_t n = 0; n < whole.size(); ++n) {
        write(file, prefix(whole, n));
        Wallet v;
        EXPECT_FALSE(v.load_from_file(file, "pw")) << n;
        EXPECT_EQ(v.load_error.rfind("The wallet file is damaged (", 0), 0u) << n << ": " << v.load_error;
    }
    write(file, whole);
    Wallet v;
    EXPECT_FALSE(v.load_from_file(file, "wrong"));
    EXPECT_EQ(v.load_error, "");
    EXPECT_TRUE(v.load_from_file(file, "pw"));
    EXPECT_EQ(v.load_error, "");
}

TEST_F(WalletFileTest, JournalFollowsTheChatsAndRoundTrips) {
    const std::string file = path();
    Wallet w;
    ASSERT_TRUE(w.import_from_private_key(kKey, "Main wallet"));
    w.add_address_book_entry("1AliceAddress", "Alice", "notes");
    ChatMessage m;
    m.from_address = "1Me";
    m.to_address = "1AliceAddress";
    m.text = "hola";
    m.is_outgoing = true;
    w.add_chat_message(m);
    ASSERT_TRUE(w.save_to_file(file, "pw"));
    const size_t without = read(file).size();

    Transaction tx;
    tx.inputs.resize(2);
    tx.inputs[0].prevout = OutPoint(uint256(uint64_t{7}), 1);
    tx.inputs[1].prevout = OutPoint(uint256(uint64_t{9}), 0);
    tx.outputs.push_back(TxOut(5000, std::vector<uint8_t>(20, 0xab)));
    JournalEntry e;
    e.purpose = JournalPurpose::htlc_funding;
    e.counterparty = "1Bob";
    e.amount = 123456789;
    e.fee = 50000;
    e.text = std::string("a\0b", 3);
    e.input_values = {100, 200};
    e.details = {{"preimage", std::string(64, 'f')}, {"expiry", "1700000000"}};
    e.ancestry = {{OutPoint(uint256(uint64_t{0x31}), 4), uint256(uint64_t{7})},
                  {OutPoint(uint256(uint64_t{0x32}), 0), uint256(uint64_t{0x31})}};
    e.abandoned = true;
    e.ancestry_recorded = true;
    e.held = true;
    ASSERT_TRUE(w.journal_add(tx, e, 1700000000));
    EXPECT_FALSE(w.journal_add(tx, e, 1700000001));  // one entry per transaction
    w.journal_set_state(tx.get_txid(), JournalState::unknown, 1700000005, 0, test::refused_by_pool(refusal::kPoolFull));
    ASSERT_TRUE(w.save_to_file(file, "pw"));
    // Only appended after the chats: a reader that stops there finds the same wallet.
    EXPECT_GT(read(file).size(), without);

    Wallet v;
    ASSERT_TRUE(v.load_from_file(file, "pw"));
    ASSERT_EQ(v.journal.size(), 1u);
    const JournalEntry& r = v.journal[0];
    EXPECT_EQ(r.wire, tx.serialize());
    EXPECT_EQ(r.txid, tx.get_txid());
    EXPECT_EQ(r.inputs, (std::vector<OutPoint>{tx.inputs[0].prevout, tx.inputs[1].prevout}));
    EXPECT_EQ(r.purpose, JournalPurpose::htlc_funding);
    EXPECT_EQ(r.state, JournalState::unknown);
    EXPECT_EQ(r.created_at, 1700000000);
    EXPECT_EQ(r.changed_at, 1700000005);
    EXPECT_EQ(r.counterparty, "1Bob");
    EXPECT_EQ(r.amount, 123456789);
    EXPECT_EQ(r.fee, 50000);
    EXPECT_EQ(r.text, std::string("a\0b", 3));
    EXPECT_EQ(r.refusal, test::refused_by_pool(refusal::kPoolFull));
    EXPECT_EQ(r.input_values, (std::vector<int64_t>{100, 200}));
    EXPECT_EQ(r.details, e.details);
    EXPECT_EQ(r.ancestry, e.ancestry);
    EXPECT_TRUE(r.abandoned);
    EXPECT_TRUE(r.ancestry_recorded);
    EXPECT_TRUE(r.held);
    EXPECT_EQ(v.address_book.size(), 1u);
    EXPECT_EQ(v.chats.at("1AliceAddress").size(), 1u);
    // Its inputs stay reserved across the restart.
    EXPECT_EQ(v.journal_reserved_inputs().size(), 2u);

    // Loading another file forgets what the last one held.
    w.journal.clear();
    ASSERT_TRUE(w.save_to_file(file, "pw"));
    ASSERT_TRUE(v.load_from_file(file, "pw"));
    EXPECT_TRUE(v.journal.empty());
}

// A chat damaged in its middle ends only itself: the chats after it and the sends of unknown
// outcome are read as written. Chats start with their counterparty's address, which is how the
// reader finds the next one.
TEST_F(WalletFileTest, SendsOfUnknownOutcomeOfAnOlderVersionBecomeUnresolvedEntries) {
    // A file of the previous version: a payment with a message whose answer never came (its id in
    // the list of unknown outcomes and in the chat) and one without a message (its id alone).
    const std::string friend_address = crypto::pubkey_to_address(crypto::derive_public_key(kKey), 0);
    Bytes p = payload_head("x");
    u32(p, 0);
    u32(p, 1);
    str(p, friend_address), u32(p, 1);
    message(p, "1Me", friend_address, "for the bike", 1'600'000'000, 0x61, 1, 600'000'000);
    u32(p, 0x4E4B4E55), u32(p, 2);
    Bytes with_chat;
    for (int i = 0; i < 32; ++i) with_chat.push_back(static_cast<uint8_t>(0x61 + i));
    const Bytes bare(32, 0x7B);
    p.insert(p.end(), with_chat.begin(), with_chat.end());
    p.insert(p.end(), bare.begin(), bare.end());
    const std::string file = path();
    write(file, format3(p, "pw"));

    Wallet w;
    ASSERT_TRUE(w.load_from_file(file, "pw"));
    ASSERT_EQ(w.journal.size(), 2u);
    for (const JournalEntry& e : w.journal) {
        EXPECT_TRUE(e.byteless());
        EXPECT_TRUE(e.unresolved());
        EXPECT_EQ(e.purpose, JournalPurpose::payment);
    }
    EXPECT_EQ(w.journal[0].txid, uint256(with_chat));
    EXPECT_EQ(w.journal[0].counterparty, friend_address);
    EXPECT_EQ(w.journal[0].amount, 600'000'000);
    EXPECT_EQ(w.journal[1].txid, uint256(bare));
    EXPECT_TRUE(w.journal[1].counterparty.empty());

    // Saved by this version and read again: the same entries, and the older list is not written.
    ASSERT_TRUE(w.save_to_file(file, "pw"));
    Wallet again;
    ASSERT_TRUE(again.load_from_file(file, "pw"));
    ASSERT_EQ(again.journal.size(), 2u);
    EXPECT_EQ(again.journal[0].txid, uint256(with_chat));
    EXPECT_EQ(again.journal[0].counterparty, friend_address);
    EXPECT_EQ(again.journal[1].txid, uint256(bare));
    EXPECT_TRUE(again.journal[1].byteless());
    EXPECT_EQ(again.journal[1].state, JournalState::unknown);
    // Dismissed by the user, it is gone for good.
    ASSERT_TRUE(again.journal_dismiss(uint256(bare)));
    ASSERT_TRUE(again.save_to_file(file, "pw"));
    Wallet third;
    ASSERT_TRUE(third.load_from_file(file, "pw"));
    EXPECT_EQ(third.journal.size(), 1u);
}

// A payment of 5 units spending output 1 of transaction 9, as journals before the ancestry wrote
// it: purpose, state, times, wire bytes, counterparty, amount, fee, text, confirmations, refusal,
// replaced id, input values, details (and nothing after them).
Transaction older_payment() {
    Transaction sent;
    sent.inputs.resize(1);
    sent.inputs[0].prevout = OutPoint(uint256(uint64_t{9}), 1);
    sent.outputs.resize(1);
    sent.outputs[0].value = 5;
    return sent;
}

Bytes older_journal_entry(const Transaction& sent, uint8_t state, const std::string& counterparty) {
    const std::vector<uint8_t> wire = sent.serialize();
    Bytes entry;
    entry.push_back(0), entry.push_back(state);
    u64(entry, 100), u64(entry, 100);
    u32(entry, static_cast<uint32_t>(wire.size()));
    entry.insert(entry.end(), wire.begin(), wire.end());
    str(entry, counterparty), u64(entry, 5), u64(entry, 1), str(entry, ""), u32(entry, 0), str(entry, "");
    entry.insert(entry.end(), 32, 0);
    u32(entry, 0), u32(entry, 0);
    return entry;
}

// An older version could list a send as of unknown outcome and also hold its journal entry: it
// loads as that one entry, with its bytes (sent again as they are, its inputs reserved), never as a
// second entry without bytes beside it. Entries of that version end before the ancestry.
TEST_F(WalletFileTest, AnIdBothInTheOlderListAndInTheJournalLoadsAsTheEntryWithItsBytes) {
    const Transaction sent = older_payment();
    const std::vector<uint8_t> wire = sent.serialize();
    const std::vector<uint8_t> id = sent.get_txid().to_bytes();
    Bytes entry = older_journal_entry(sent, 2, "1Dave");  // a payment the node accepted, then its id
    entry.insert(entry.end(), id.begin(), id.end());
    const std::string file = path();
    for (const bool list_first : {true, false}) {
        SCOPED_TRACE(list_first ? "the older list before the journal" : "the journal before the older list");
        Bytes p = payload_head("x");
        u32(p, 0);
        u32(p, 0);
        auto older_list = [&] {
            u32(p, 0x4E4B4E55), u32(p, 1);
            p.insert(p.end(), id.begin(), id.end());
        };
        if (list_first) older_list();
        u32(p, 0x4C4E524A), u32(p, 1);
        u32(p, static_cast<uint32_t>(entry.size()));
        p.insert(p.end(), entry.begin(), entry.end());
        if (!list_first) older_list();
        write(file, format3(p, "pw"));

        Wallet w;
        ASSERT_TRUE(w.load_from_file(file, "pw"));
        ASSERT_EQ(w.get_journal().size(), 1u);
        const JournalEntry e = w.get_journal()[0];
        EXPECT_EQ(e.txid, sent.get_txid());
        EXPECT_EQ(e.wire, wire);
        EXPECT_EQ(e.state, JournalState::accepted);
        EXPECT_FALSE(e.ancestry_recorded);  // recorded at the next look at the node
        EXPECT_EQ(w.journal_reserved_inputs(), std::set<OutPoint>{sent.inputs[0].prevout});
    }
}

// The ancestry's count is checked against the bytes left before anything is read: a count one above the
// items present refuses the entry (a count of 0xFFFFFFFF would otherwise push four billion records),
// while one that matches them loads.
TEST_F(WalletFileTest, AnAncestorCountAboveTheBytesLeftRefusesTheEntry) {
    const Transaction sent = older_payment();
    const std::vector<uint8_t> id = sent.get_txid().to_bytes();
    const std::string file = path();
    struct Case {
        uint32_t items;  // written
        uint32_t count;  // said
        bool loads;
    };
    for (const Case c : {Case{2, 2, true}, Case{2, 3, false}, Case{0, 1, false}}) {
        SCOPED_TRACE("count " + std::to_string(c.count) + " over " + std::to_string(c.items) + " items");
        Bytes entry = older_journal_entry(sent, 2, "1Dave");
        entry.insert(entry.end(), id.begin(), id.end());
        u32(entry, c.count);
        for (uint32_t i = 0; i < c.items; ++i) {
            entry.insert(entry.end(), 32, static_cast<uint8_t>(0x31 + i));
            u32(entry, i);
            entry.insert(entry.end(), 32, 0x07);
        }
        entry.push_back(0);  // flags
        Bytes p = payload_head("x");
        u32(p, 0);
        u32(p, 0);
        u32(p, 0x4C4E524A), u32(p, 1);
        u32(p, static_cast<uint32_t>(entry.size()));
        p.insert(p.end(), entry.begin(), entry.end());
        write(file, format3(p, "pw"));

        Wallet w;
        ASSERT_TRUE(w.load_from_file(file, "pw"));
        ASSERT_EQ(w.get_journal().size(), c.loads ? 1u : 0u);
        if (c.loads) {
            EXPECT_EQ(w.get_journal()[0].ancestry.size(), c.items);
        }
    }
}

TEST_F(WalletFileTest, DamagedChatEndsOnlyItself) {
    const std::string file = path();
    std::vector<std::string> who;
    for (uint8_t k = 1; k <= 4; ++k) {
        Bytes key(32, 0);
        key[31] = k;
        who.push_back(crypto::pubkey_to_address(crypto::derive_public_key(key), 0));
    }
    std::sort(who.begin(), who.end());
    const std::string& a = who[0];
    const std::string& b = who[1];
    const std::string& c = who[2];
    const std::string& d = who[3];
    const uint256 unknown(uint64_t{77});
    const Transaction sent = older_payment();
    const Bytes entry = older_journal_entry(sent, 1, c);  // a payment whose outcome is unknown

    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;  // writes chat b, damaged
        size_t kept_of_b;
        bool b_listed = true;
    };
    const std::vector<Case> cases = {
        {"text length past the end", [&](Bytes& p) {
             str(p, b), u32(p, 3);
             message(p, a, "1Me", "b one", 1, 0x21, 0, 1);
             str(p, b), str(p, "1Me");
             u32(p, 0xFFFFFF00);  // the text's length: far past the payload
             p.insert(p.end(), 40, 'x');
         }, 1},
        {"first message's text length above the string bound", [&](Bytes& p) {
             str(p, b), u32(p, 2);
             str(p, b), str(p, "1Me");
             u32(p, 0x00A00001);  // one above the bound
             p.insert(p.end(), 70, 'y');
         }, 0},
        {"counterparty length garbage", [&](Bytes& p) {
             u32(p, 0xFFFFFFFF);  // the counterparty's length
             p.insert(p.end(), b.begin(), b.end());
             u32(p, 0);
         }, 0, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Bytes p = payload_head("x");
        u32(p, 0);
        u32(p, 4);
        str(p, a), u32(p, 1);
        message(p, a, "1Me", "from a", 1, 0x11, 0, 1);
        k.damage(p);
        str(p, c), u32(p, 2);
        message(p, c, "1Me", "c one", 3, 0x31, 0, 3);
        message(p, "1Me", c, "c two", 4, 0x41, 1, 4);
        str(p, d), u32(p, 0);
        // An older list of unknown outcomes, then the journal: both must be found past the damage.
        u32(p, 0x4E4B4E55), u32(p, 1);
        const std::vector<uint8_t> id = unknown.to_bytes();
        p.insert(p.end(), id.begin(), id.end());
        u32(p, 0x4C4E524A), u32(p, 1);
        u32(p, static_cast<uint32_t>(entry.size()));
        p.insert(p.end(), entry.begin(), entry.end());
        write(file, format3(p, "pw"));

        Wallet w;
        ASSERT_TRUE(w.load_from_file(file, "pw"));
        ASSERT_EQ(w.chats.size(), k.b_listed ? 4u : 3u);
        EXPECT_EQ(w.chats.at(a).size(), 1u);
        if (k.b_listed) {
            EXPECT_EQ(w.chats.at(b).size(), k.kept_of_b);
        }
        ASSERT_EQ(w.chats.at(c).size(), 2u);
        EXPECT_EQ(w.chats.at(c)[1].text, "c two");
        EXPECT_TRUE(w.chats.at(c)[1].is_outgoing);
        EXPECT_TRUE(w.chats.at(d).empty());
        ASSERT_EQ(w.journal.size(), 2u);
        EXPECT_EQ(w.journal[0].txid, sent.get_txid());
        EXPECT_EQ(w.journal[0].counterparty, c);
        EXPECT_EQ(w.journal[0].amount, 5);
        // The older list's id is carried over as an entry without bytes.
        EXPECT_EQ(w.journal[1].txid, unknown);
        EXPECT_TRUE(w.journal[1].byteless());
    }
    // The last chat damaged: no chat follows, and the journal after it is still found.
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string("last chat: ") + k.name);
        Bytes p = payload_head("x");
        u32(p, 0);
        u32(p, 2);
        str(p, a), u32(p, 1);
        message(p, a, "1Me", "from a", 1, 0x11, 0, 1);
        k.damage(p);
        u32(p, 0x4C4E524A), u32(p, 1);
        u32(p, static_cast<uint32_t>(entry.size()));
        p.insert(p.end(), entry.begin(), entry.end());
        write(file, format3(p, "pw"));

        Wallet w;
        ASSERT_TRUE(w.load_from_file(file, "pw"));
        EXPECT_EQ(w.chats.at(a).size(), 1u);
        ASSERT_EQ(w.journal.size(), 1u);
        EXPECT_EQ(w.journal[0].txid, sent.get_txid());
    }
    // A file of the previous version, whose list of unknown outcomes ends the payload (no journal after it):
    // the list is found past the damage, to its last byte.
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string("older file: ") + k.name);
        Bytes p = payload_head("x");
        u32(p, 0);
        u32(p, 2);
        str(p, a), u32(p, 1);
        message(p, a, "1Me", "from a", 1, 0x11, 0, 1);
        k.damage(p);
        u32(p, 0x4E4B4E55), u32(p, 1);
        const std::vector<uint8_t> id = unknown.to_bytes();
        p.insert(p.end(), id.begin(), id.end());
        write(file, format3(p, "pw"));

        Wallet w;
        ASSERT_TRUE(w.load_from_file(file, "pw"));
        EXPECT_EQ(w.chats.at(a).size(), 1u);
        ASSERT_EQ(w.journal.size(), 1u);
        EXPECT_EQ(w.journal[0].txid, unknown);
        EXPECT_TRUE(w.journal[0].byteless());
    }
}

}  // namespace
}  // namespace zelmor
