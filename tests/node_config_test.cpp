/*
 * These tests check NodeConfig: its config-file reader and writer, its refusals at start, home
 * expansion, loopback detection and testnet defaults. The ConfigFile fixture gives each test its
 * own temporary folder and fixes HOME, so that "~" expands to a known value. Its load helper
 * writes the text to z.conf, expects the load to succeed, and returns whatever reached stderr, so
 * warnings are compared exactly. The table tests run each case on its own config and tag any
 * failure with the case's text, so a failing row can be found.
 */
#include "node/node_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace fs = std::filesystem;
using zelmor::NodeConfig;

namespace {

class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep parallel runs and separate tests from sharing one
        // folder.
        dir = fs::temp_directory_path() / ("zelmor_cfg_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        // The 1 replaces any real HOME, so every expected "~" path below starts with /home/tester.
        setenv("HOME", "/home/tester", 1);
    }
    // Removes the folder and every file the test wrote into it.
    void TearDown() override { fs::remove_all(dir); }

    // Every call overwrites the same z.conf, so a second load in one test replaces the first text.
    // Only the output of load_from_file itself is captured; err may be null when a test ignores
    // warnings.
    NodeConfig load(const std::string& text, std::string* err = nullptr) {
        std::string path = (dir / "z.conf").string();
        // The temporary stream is flushed and closed at the end of this statement, before the load
        // reads the file. Binary mode writes "\r\n" exactly as given.
        std::ofstream(path, std::ios::binary) << text;
        NodeConfig c;
        testing::internal::CaptureStderr();
        // EXPECT rather than ASSERT, so a failed load still returns the config and the captured
        // text to the test.
        EXPECT_TRUE(c.load_from_file(path));
        std::string e = testing::internal::GetCapturedStderr();
        if (err) *err = e;
        return c;
    }
    fs::path dir;
};

TEST_F(ConfigFile, CommentsAndBlankLinesOnlyExpandTheDataDirectory) {
    // Only comments and blank lines: nothing is set, yet the default "~/.zelmor" comes back
    // expanded against HOME.
    NodeConfig c = load("# nothing\n\n   \n#port=1\n");
    // A fresh default config, used to compare the port against the default value.
    NodeConfig d;
    EXPECT_EQ(c.datadir, "/home/tester/.zelmor");
    EXPECT_EQ(c.p2p_port, d.p2p_port);
    EXPECT_EQ(c.log_file, "");
}

TEST_F(ConfigFile, ValuesAliasesAndComments) {
    // Each line tests one rule. '#' ends a value even mid-word (abc#def gives abc). Spaces around
    // the key and value, and a trailing \r, are dropped. The later alias port= overrides p2p_port=
    // (9000 then 9001). An empty addnode is skipped. Unknown keys, a line without '=', and an
    // empty key are ignored. The last line needs no newline.
    NodeConfig c = load(
        "rpcpassword=abc#def\n"
        "  rpcuser  =  alice   # trailing\r\n"
        "p2p_port=9000\nport=9001\n"
        "rpc_port=9100\n"
        "max_peers=40\n"
        "mempoolsize=100\n"
        "dbcache=0\n"
        "addnode=1.2.3.4:8333\naddnode=\naddnode=host:1\n"
        "unknown=zzz\n"
        "nokeyline\n"
        "=value\n"
        "logfile=~/z.log\n"
        "datadir=~/chain");
    EXPECT_EQ(c.rpc_password, "abc");
    EXPECT_EQ(c.rpc_user, "alice");
    EXPECT_EQ(c.p2p_port, 9001);
    EXPECT_EQ(c.rpc_port, 9100);
    EXPECT_EQ(c.max_connections, 40u);
    // mempoolsize is read in MiB: 100 * 1024 * 1024 = 104857600 bytes.
    EXPECT_EQ(c.mempool_size, 104857600u);
    // Zero is accepted for dbcache.
    EXPECT_EQ(c.db_cache, 0u);
    EXPECT_EQ(c.add_nodes, (std::vector<std::string>{"1.2.3.4:8333", "host:1"}));
    EXPECT_EQ(c.log_file, "/home/tester/z.log");
    EXPECT_EQ(c.datadir, "/home/tester/chain");
}

// Numbers are whole decimal numbers and nothing else. A count that cannot be read is reported with what it
// should be and keeps its value; a port that cannot be read is an error the node does not start with (it
// would listen somewhere nobody looks). Neither says "stoi" or "stoul".
TEST_F(ConfigFile, NumberParsingTable) {
    struct Case {
        std::string line;
        uint16_t port;
        uint64_t maxconn;
        uint32_t bantime;
        std::string warning;
        std::string file_error;  // after "<key>=<value> in <path>: "
    };
    const std::string port_error = "expected a port from 1 to 65535";
    const std::string count_error = "expected a whole number from 0 to 4294967295, got '";
    // The values 8333, 125 and 86400 are the defaults, so they mean the line changed nothing. The
    // port rows cover trailing letters, values above 65535, 0, a negative, and a number beyond 32
    // bits. Each bad port becomes a file error rather than a stderr warning.
    const Case cases[] = {
        {"port=9000", 9000, 125, 86400, "", ""},
        {"port=65535", 65535, 125, 86400, "", ""},
        {"port=12abc", 8333, 125, 86400, "", port_error},
        {"port=70000", 8333, 125, 86400, "", port_error},
        {"port=65536", 8333, 125, 86400, "", port_error},
        {"port=0", 8333, 125, 86400, "", port_error},
        {"port=-1", 8333, 125, 86400, "", port_error},
        {"port=abc", 8333, 125, 86400, "", port_error},
        {"port=3000000000", 8333, 125, 86400, "", port_error},
        {"maxconnections=many", 8333, 125, 86400,
         "[Config] Warning: cannot parse value for key 'maxconnections': " + count_error + "many'; keeping 125\n", ""},
        // A negative count is refused, not wrapped to four billion.
        {"maxconnections=-5", 8333, 125, 86400,
         "[Config] Warning: cannot parse value for key 'maxconnections': " + count_error + "-5'; keeping 125\n", ""},
        {"max_peers= -0", 8333, 125, 86400,
         "[Config] Warning: cannot parse value for key 'max_peers': " + count_error + "-0'; keeping 125\n", ""},
        {"maxconnections=5000000000", 8333, 125, 86400,
         "[Config] Warning: cannot parse value for key 'maxconnections': " + count_error +
             "5000000000'; keeping 125\n",
         ""},
        {"bantime=4294967295", 8333, 125, 4294967295u, "", ""},
        {"bantime=1.5", 8333, 125, 86400,
         "[Config] Warning: cannot parse value for key 'bantime': " + count_error + "1.5'; keeping 86400\n", ""},
        {"bantime=-2", 8333, 125, 86400,
         "[Config] Warning: cannot parse value for key 'bantime': " + count_error + "-2'; keeping 86400\n", ""},
        {"addnode=nonsense", 8333, 125, 86400,
         "[Config] Warning: addnode=nonsense in " + (dir / "z.conf").string() +
             " ignored: expected host:port with a port from 1 to 65535, e.g. 127.0.0.1:8333\n",
         ""},
    };
    // Each case loads a fresh file holding only its one line.
    for (const auto& tc : cases) {
        std::string err;
        NodeConfig c = load(tc.line + "\n", &err);
        EXPECT_EQ(c.p2p_port, tc.port) << tc.line;
        EXPECT_EQ(c.max_connections, tc.maxconn) << tc.line;
        EXPECT_EQ(c.ban_time, tc.bantime) << tc.line;
        EXPECT_EQ(err, tc.warning) << tc.line;
        if (tc.file_error.empty()) {
            EXPECT_TRUE(c.file_errors.empty()) << tc.line;
        } else {
            // A file error reads "<line> in <path>: <message>", so the key, the value and the file
            // are all named.
            EXPECT_EQ(c.file_errors,
                      std::vector<std::string>{tc.line + " in " + (dir / "z.conf").string() + ": " + tc.file_error})
                << tc.line;
            // Every other setting is at its default, so the start problems are exactly the file
            // errors.
            EXPECT_EQ(c.start_problems(), c.file_errors) << tc.line;
        }
        // No case, including addnode=nonsense, adds a seed node.
        EXPECT_TRUE(c.add_nodes.empty()) << tc.line;
    }
    std::string err;
    // mempoolsize=-1 is refused. The size stays 300 MiB, and the warning states the kept value in
    // MiB (300), not in bytes.
    EXPECT_EQ(load("mempoolsize=-1\n", &err).mempool_size, 300ull * 1024 * 1024);
    EXPECT_EQ(err, "[Config] Warning: cannot parse value for key 'mempoolsize': " + count_error + "-1'; keeping 300\n");
}

// Paths in a file are read from the file's folder, wherever the node is started; "~" and absolute
// paths stay as they are.
TEST_F(ConfigFile, RelativePathsAreTakenFromTheFilesFolder) {
    // The expected paths are absolute and normalised, because the reader resolves "keys/../"
    // against the file's folder.
    const std::string folder = fs::absolute(dir).lexically_normal().string();
    // Both spellings of the TLS keys are accepted: rpctlscert and rpc_tls_key.
    NodeConfig c = load("rpctlscert=rpc.crt\nrpc_tls_key=keys/../rpc.key\ndatadir=chain\nlogfile=/var/log/z.log\n");
    EXPECT_EQ(c.rpc_tls_cert, folder + "/rpc.crt");
    EXPECT_EQ(c.rpc_tls_key, folder + "/rpc.key");
    EXPECT_EQ(c.datadir, folder + "/chain");
    EXPECT_EQ(c.log_file, "/var/log/z.log");
    // This reloads z.conf with new text and replaces c completely. The log file is now relative,
    // so it is read from the file's folder.
    c = load("rpctlskey=~/rpc.key\nlogfile=logs/z.log\n");
    EXPECT_EQ(c.rpc_tls_key, "/home/tester/rpc.key");
    EXPECT_EQ(c.log_file, folder + "/logs/z.log");
}

// What the node refuses to start with: each problem says what is wrong and what to write instead.
TEST(ConfigStart, SettingsTheNodeDoesNotRunWith) {
    struct Case {
        std::function<void(NodeConfig&)> set;
        std::string problem;  // empty: the node may start
    };
    // Each lambda changes a default config. The comma operator sets two fields in one statement.
    const Case cases[] = {
        {[](NodeConfig&) {}, ""},
        {[](NodeConfig& c) { c.rpc_user = "bob", c.rpc_password = "pw"; }, ""},
        {[](NodeConfig& c) { c.rpc_password = "pw"; }, ""},  // no user name: the password still guards
        {[](NodeConfig& c) { c.rpc_tls_cert = "a.crt", c.rpc_tls_key = "a.key"; }, ""},
        // An unset variable in a script: the chain would go to the filesystem root, peers.dat to the
        // current folder.
        {[](NodeConfig& c) { c.datadir = ""; },
         "the data directory is empty: name the folder for the chain with --datadir (or datadir= in the "
         "configuration file), e.g. --datadir ~/.zelmor"},
        {[](NodeConfig& c) { c.p2p_port = 0; },
         "the P2P port is 0: set port= in the file or --port to a port from 1 to 65535"},
        {[](NodeConfig& c) { c.rpc_port = 0; },
         "the RPC port is 0: set rpcport= in the file or --rpcport to a port from 1 to 65535"},
        {[](NodeConfig& c) { c.rpc_user = "bob"; },
         "rpcuser=bob is set without rpcpassword, so any password would do: add rpcpassword=<a long random "
         "password> to the configuration file, or remove rpcuser to run without authentication"},
        {[](NodeConfig& c) { c.rpc_tls_cert = "a.crt"; },
         "rpctlscert is set without rpctlskey, and RPC over TLS needs both: name the PEM certificate (rpctlscert=) "
         "and its private key (rpctlskey=), or remove both to serve plain HTTP"},
        {[](NodeConfig& c) { c.rpc_tls_key = "a.key"; },
         "rpctlskey is set without rpctlscert, and RPC over TLS needs both: name the PEM certificate (rpctlscert=) "
         "and its private key (rpctlskey=), or remove both to serve plain HTTP"},
        // Bind addresses are whole IPv4 addresses, refused before anything starts; a port inside one
        // names the port option.
        {[](NodeConfig& c) { c.p2p_bind = ""; }, ""},  // every interface, as 0.0.0.0
        {[](NodeConfig& c) { c.p2p_bind = "10.1.2.3", c.rpc_bind = "192.168.0.9"; }, ""},
        {[](NodeConfig& c) { c.p2p_bind = "127.0.0.1:8333"; },
         "the P2P bind address '127.0.0.1:8333' (--bind or p2p_bind=) holds a port: give the address alone, "
         "--bind 127.0.0.1, and the port with --port 8333 (or port=)"},
        {[](NodeConfig& c) { c.rpc_bind = "127.0.0.1:9000"; },
         "the RPC bind address '127.0.0.1:9000' (--rpcbind or rpc_bind=) holds a port: give the address alone, "
         "--rpcbind 127.0.0.1, and the port with --rpcport 9000 (or rpcport=)"},
        {[](NodeConfig& c) { c.rpc_bind = "::1"; },
         "the RPC bind address '::1' (--rpcbind or rpc_bind=) is not an IPv4 address: this node listens on IPv4 "
         "only (127.0.0.1 for this machine)"},
        {[](NodeConfig& c) { c.p2p_bind = "localhost"; },
         "the P2P bind address 'localhost' (--bind or p2p_bind=) is not an IPv4 address: give four numbers from 0 "
         "to 255 such as 127.0.0.1"},
        {[](NodeConfig& c) { c.rpc_bind = ""; },
         "the RPC bind address '' (--rpcbind or rpc_bind=) is empty: give an IPv4 address such as 127.0.0.1"},
    };
    // Each case starts from defaults, so only its own change can produce a problem.
    for (const Case& tc : cases) {
        NodeConfig c;
        tc.set(c);
        const std::vector<std::string> problems = c.start_problems();
        if (tc.problem.empty()) {
            // On failure, the first unexpected problem is printed.
            EXPECT_TRUE(problems.empty()) << (problems.empty() ? "" : problems[0]);
        } else {
            // A bad setting must produce exactly one problem, with this exact wording.
            EXPECT_EQ(problems, std::vector<std::string>{tc.problem});
        }
    }
}

// A flag is 1, true, 0 or false; any other word is reported and the setting keeps its value, so that
// listen=yes does not turn listening off without a word.
TEST_F(ConfigFile, FlagsAndNetworkModeLeavePortsAlone) {
    struct Case {
        std::string text;
        bool listen;
        bool testnet;
        std::string warning;
    };
    // Builds the expected warning. The value is the current one, printed as 1 or 0.
    const auto kept = [](const std::string& key, const std::string& got, const std::string& value) {
        return "[Config] Warning: cannot parse value for key '" + key + "': expected 1, true, 0 or false, got '" + got +
               "'; keeping " + value + "\n";
    };
    // Flags are case-sensitive: TRUE is refused. In "listen=0\nlisten=on", the refused second line
    // leaves the 0 from the first. network=mainnet after testnet=1 turns testnet off again.
    const Case cases[] = {
        {"listen=0", false, false, ""},
        {"listen=false", false, false, ""},
        {"listen=true", true, false, ""},
        {"listen=1", true, false, ""},
        {"listen=yes", true, false, kept("listen", "yes", "1")},
        {"listen=TRUE", true, false, kept("listen", "TRUE", "1")},
        {"listen=0\nlisten=on", false, false, kept("listen", "on", "0")},
        {"testnet=yes", true, false, kept("testnet", "yes", "0")},
        {"mining=no", true, false, kept("mining", "no", "0")},
        {"network=testnet", true, true, ""},
        {"testnet=1\nnetwork=mainnet", true, false, ""},
        {"testnet=1", true, true, ""},
    };
    for (const auto& tc : cases) {
        std::string err;
        NodeConfig c = load(tc.text + "\n", &err);
        EXPECT_EQ(err, tc.warning) << tc.text;
        EXPECT_EQ(c.listen, tc.listen) << tc.text;
        EXPECT_EQ(c.testnet, tc.testnet) << tc.text;
        // Loading with testnet on still leaves the mainnet ports and the data directory unchanged.
        // Testnet values come only from apply_network_defaults.
        EXPECT_EQ(c.p2p_port, 8333) << tc.text;
        EXPECT_EQ(c.rpc_port, 8332) << tc.text;
        EXPECT_EQ(c.datadir, "/home/tester/.zelmor") << tc.text;
    }
}

TEST_F(ConfigFile, MissingFileChangesNothing) {
    NodeConfig c;
    // A missing file returns false and leaves datadir as written, without expanding "~". Expansion
    // happens only when a file was read.
    EXPECT_FALSE(c.load_from_file((dir / "absent.conf").string()));
    EXPECT_EQ(c.datadir, "~/.zelmor");
}

TEST_F(ConfigFile, WriterLayoutReadsBack) {
    NodeConfig c;
    c.rpc_user = "u";
    c.rpc_password = "p";
    c.add_nodes = {"a:1", "b:2"};
    c.testnet = true;
    c.log_file = "/tmp/x.log";
    c.listen = false;
    std::string path = (dir / "out.conf").string();
    // Every setting is written in a fixed order, with its section comments. Commented-out examples
    // remain comments when the file is read back.
    ASSERT_TRUE(c.save_to_file(path));
    std::stringstream text;
    // Reads the whole file through its buffer.
    text << std::ifstream(path).rdbuf();
    // The writer stores datadir unexpanded and writes testnet as network=testnet. It writes no
    // mempoolsize line.
    const std::string expected =
        "# Zelmor Network Configuration (auto-generated)\n\n"
        "# Storage\ndatadir=~/.zelmor\n\n"
        "# P2P Network\np2p_bind=0.0.0.0\np2p_port=8333\n\n"
        "# RPC bind address \xE2\x80\x94 mirrors p2p_bind if not explicitly set\n"
        "rpc_bind=127.0.0.1\nrpcport=8332\n"
        "# SEC-5: RPC authentication (strongly recommended)\n# rpcuser=<username>\n# rpcpassword=<strong-password>\n"
        "rpcuser=u\nrpcpassword=p\n"
        "# SEC-7: TLS paths (optional \xE2\x80\x94 requires cert+key PEM files)\n"
        "# rpctlscert=/path/to/rpc.crt\n# rpctlskey=/path/to/rpc.key\n"
        "\n# Connections\nlisten=0\ndiscover=1\nmaxconnections=125\n\n"
        "# Mining\nmining=0\n\n"
        "# Network mode\nnetwork=testnet\n\n"
        "# Security\nbantime=86400\n\n"
        "# Logging\nloglevel=info\nlogfile=/tmp/x.log\n\n"
        "addnode=a:1\naddnode=b:2\n";
    EXPECT_EQ(text.str(), expected);

    NodeConfig back;
    ASSERT_TRUE(back.load_from_file(path));
    // Reading the file back expands the "~" that the writer kept.
    EXPECT_EQ(back.datadir, "/home/tester/.zelmor");
    EXPECT_EQ(back.rpc_user, "u");
    EXPECT_EQ(back.rpc_password, "p");
    EXPECT_EQ(back.add_nodes, c.add_nodes);
    EXPECT_TRUE(back.testnet);
    EXPECT_FALSE(back.listen);
    EXPECT_EQ(back.log_file, "/tmp/x.log");
    // No mempoolsize line was written, so the reloaded size is the default.
    EXPECT_EQ(back.mempool_size, NodeConfig{}.mempool_size);
}

// Loopback is read from the address itself: only 127.0.0.0/8 (and the name localhost) is this machine only;
// an address or a name that merely holds "127." is not, and gets the warning for a bind without credentials.
TEST(ConfigLoopback, AddressTable) {
    const struct {
        const char* address;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},       {"127.0.0.5", true},          {"127.255.255.254", true},
        {"localhost", true},       {"10.127.0.1", false},        {"192.168.127.1", false},
        {"1127.0.0.1", false},     {"0.0.0.0", false},           {"128.0.0.1", false},
        {"", false},               {"127.0.0.1.example", false}, {"127.example", false},
        {" 127.0.0.1", false},     {"::1", false},
    };
    // The address is shown in quotes, so a failing row with a leading space or an empty string can
    // be seen.
    for (const auto& c : cases)
        EXPECT_EQ(zelmor::config_parse::is_loopback_address(c.address), c.loopback) << "'" << c.address << "'";
}

TEST(ConfigHome, ExpandHomeTable) {
    // This test has no fixture, so it sets the environment itself. The changes last for the rest
    // of the process.
    setenv("HOME", "/h", 1);
    EXPECT_EQ(NodeConfig::expand_home("~/.zelmor"), "/h/.zelmor");
    // Only the leading "~" is replaced by HOME, with no user lookup: "~name" becomes "/hname".
    EXPECT_EQ(NodeConfig::expand_home("~name"), "/hname");
    // A "~" anywhere but at the start is left as it is.
    EXPECT_EQ(NodeConfig::expand_home("/abs/~"), "/abs/~");
    EXPECT_EQ(NodeConfig::expand_home(""), "");
    unsetenv("HOME");
    // USERPROFILE is used when HOME is unset.
    setenv("USERPROFILE", "/u", 1);
    EXPECT_EQ(NodeConfig::expand_home("~/x"), "/u/x");
    unsetenv("USERPROFILE");
    // With neither variable set, the path comes back unchanged.
    EXPECT_EQ(NodeConfig::expand_home("~/x"), "~/x");
}

TEST(ConfigNetwork, TestnetDefaultsOnlyReplaceDefaults) {
    NodeConfig c;
    c.testnet = true;
    // Testnet replaces the mainnet defaults: ports 18333 and 18332, and a testnet folder inside
    // the default data directory.
    c.apply_network_defaults();
    EXPECT_EQ(c.p2p_port, 18333);
    EXPECT_EQ(c.rpc_port, 18332);
    EXPECT_EQ(c.datadir, "~/.zelmor/testnet");
    NodeConfig d;
    d.testnet = true;
    // Values that differ from the defaults are kept: the port 9000 and "/data" survive
    // apply_network_defaults.
    d.p2p_port = 9000;
    d.datadir = "/data";
    d.apply_network_defaults();
    EXPECT_EQ(d.p2p_port, 9000);
    EXPECT_EQ(d.datadir, "/data");
}

}  // namespace
