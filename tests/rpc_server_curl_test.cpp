// The RPC server driven by real clients on 127.0.0.1: curl over HTTP and
// HTTPS, and OpenSSL clients that speak TLS versions the server must refuse.
#include "rpc/rpc_server.h"

#include "platform/socket.h"
#include "support/http_exchange.h"
#include "support/loopback.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

using namespace zelmor::rpc;
using zelmor::test::run_command;
namespace fs = std::filesystem;

namespace {

// curl speaks HTTP/1.1 and keeps its connection open.
std::string ok_reply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: keep-alive\r\n\r\n" + body;
}

// curl as a user would run it; -i prints the reply head as received.
std::string curl(const std::string& args) {
    return "curl -s -i --noproxy '*' --max-time 20 " + args + " 2>/dev/null";
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "zelmor-rpc-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data()) ? pattern : "";
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class RpcServerCurlTest : public ::testing::Test {
protected:
    void SetUp() override {
        port = zelmor::test::free_loopback_port();
        server = std::make_unique<RpcServer>(port, "127.0.0.1");
        server->register_method("echo", [](const JsonValue& p) { return p; });
    }
    void TearDown() override { server->stop(); }

    std::string url(const char* scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/";
    }

    // A self-signed certificate and key made now by the openssl command line.
    void make_certificate() {
        ASSERT_FALSE(dir.path().empty());
        cert = dir.path() + "/cert.pem";
        key = dir.path() + "/key.pem";
        auto r = run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                             "-subj /CN=127.0.0.1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1");
        ASSERT_EQ(r.exit_code, 0);
    }

    uint16_t port = 0;
    std::unique_ptr<RpcServer> server;
    TempDir dir;
    std::string cert, key;
};

// Runs a TLS client hand-shake limited to max_version; when it succeeds, sends
// one request and returns the reply. nullopt when the hand-shake failed.
std::optional<std::string> tls_request(uint16_t port, int max_version, const std::string& request) {
    using namespace zelmor::platform;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    // Let the client offer old versions at all; the server alone must refuse them.
    SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), max_version);
    Socket s = open_tcp();
    if (!connect_ipv4(s, {0x7F000001, port}, 2000)) return std::nullopt;
    set_recv_timeout(s, 5000);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), s.fd());
    if (SSL_connect(ssl.get()) != 1) {
        ERR_clear_error();
        // Refused: the server closes without a reply.
        char c;
        EXPECT_NE(recv_some(s, &c, 1).status, IoStatus::ok);
        return std::nullopt;
    }
    SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
    std::string reply;
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
    ERR_clear_error();
    return reply;
}

}  // namespace

TEST_F(RpcServerCurlTest, PlainHttpPostAndGet) {
    ASSERT_TRUE(server->start());
    auto post = run_command(curl("-H 'Content-Type: application/json' --data '{\"jsonrpc\":\"2.0\",\"method\":\"echo\","
                                 "\"params\":[\"hi\",2.5],\"id\":\"c1\"}' " + url()));
    EXPECT_EQ(post.exit_code, 0);
    EXPECT_EQ(post.output, ok_reply(R"({"id":"c1","jsonrpc":"2.0","result":["hi",2.5]})"));

    auto get = run_command(curl(url() + "any/path"));
    EXPECT_EQ(get.exit_code, 0);
    EXPECT_EQ(get.output, ok_reply(R"({"error":{"code":-1,"message":"Method not found: "},"id":"","jsonrpc":"2.0"})"));
}

TEST_F(RpcServerCurlTest, BasicAuthentication) {
    server->rpc_user = "user";
    server->rpc_password = "pass";
    ASSERT_TRUE(server->start());
    const std::string data = "--data '{\"method\":\"echo\",\"params\":1,\"id\":\"a\"}' ";

    auto anonymous = run_command(curl(data + url()));
    EXPECT_EQ(anonymous.exit_code, 0);
    EXPECT_EQ(anonymous.output, RpcServer::unauthorized_reply());

    auto wrong = run_command(curl("-u user:wrong " + data + url()));
    EXPECT_EQ(wrong.output, RpcServer::unauthorized_reply());

    auto right = run_command(curl("-u user:pass " + data + url()));
    EXPECT_EQ(right.exit_code, 0);
    EXPECT_EQ(right.output, ok_reply(R"({"id":"a","jsonrpc":"2.0","result":1})"));
}

TEST_F(RpcServerCurlTest, TlsServesHttpsAndRefusesPlainHttpAndOldTls) {
    make_certificate();
    testing::internal::CaptureStdout();
    server->set_tls(cert, key);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[RPC] TLS enabled (cert: " + cert + ")\n");
    ASSERT_TRUE(server->start());
    const std::string data = "--data '{\"method\":\"echo\",\"params\":\"tls\",\"id\":\"t\"}' ";
    const std::string good = ok_reply(R"({"id":"t","jsonrpc":"2.0","result":"tls"})");

    auto https = run_command(curl("-k " + data + url("https")));
    EXPECT_EQ(https.exit_code, 0);
    EXPECT_EQ(https.output, good);

    auto plain = run_command(curl(data + url("http")));
    EXPECT_NE(plain.exit_code, 0);
    EXPECT_EQ(plain.output, "");

    const std::string request = zelmor::test::http_post(R"({"method":"echo","params":"tls","id":"t"})");
    EXPECT_EQ(tls_request(port, TLS1_1_VERSION, request), std::nullopt);
    EXPECT_EQ(tls_request(port, TLS1_VERSION, request), std::nullopt);
    // This request asks to close after the reply.
    const std::string closing = RpcServer::build_http_response(R"({"id":"t","jsonrpc":"2.0","result":"tls"})", 200);
    EXPECT_EQ(tls_request(port, TLS1_2_VERSION, request), closing);
    EXPECT_EQ(tls_request(port, TLS1_3_VERSION, request), closing);
}

TEST_F(RpcServerCurlTest, TlsClientsThatHangUpDoNotDisturbOthers) {
    make_certificate();
    server->set_tls(cert, key);
    ASSERT_TRUE(server->start());
    using namespace zelmor::platform;

    // Half a ClientHello, then gone.
    Socket s = open_tcp();
    ASSERT_TRUE(connect_ipv4(s, {0x7F000001, port}, 2000));
    send_all(s, "\x16\x03\x01\x02\x00\x01", 6);
    s.reset();

    // A finished hand-shake, part of a request, then gone.
    {
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
        Socket c = open_tcp();
        ASSERT_TRUE(connect_ipv4(c, {0x7F000001, port}, 2000));
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
        SSL_set_fd(ssl.get(), c.fd());
        ASSERT_EQ(SSL_connect(ssl.get()), 1);
        const std::string part = "POST / HTTP/1.1\r\nContent-Length: 500\r\n\r\n{\"method\":";
        SSL_write(ssl.get(), part.data(), static_cast<int>(part.size()));
    }

    auto https = run_command(curl("-k --data '{\"method\":\"echo\",\"params\":3}' " + url("https")));
    EXPECT_EQ(https.output, ok_reply(R"({"id":"","jsonrpc":"2.0","result":3})"));
}

TEST_F(RpcServerCurlTest, TlsSetupFailuresKeepPlainHttp) {
    make_certificate();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(server->set_tls(cert, dir.path() + "/missing.pem"));
    EXPECT_FALSE(server->set_tls(dir.path() + "/missing.pem", key));
    EXPECT_FALSE(server->set_tls(cert, ""));  // one path empty: nothing happens, nothing is said
    // A key that does not belong to the certificate.
    const std::string other_key = dir.path() + "/other.pem";
    ASSERT_EQ(run_command("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out " + other_key +
                          " >/dev/null 2>&1")
                  .exit_code,
              0);
    EXPECT_FALSE(server->set_tls(cert, other_key));
    // Not a PEM file at all.
    EXPECT_FALSE(server->set_tls(key, key));
    // Each line says what is wrong with which file.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[RPC] TLS: failed to load private key: " + dir.path() +
                  "/missing.pem (cannot be read: No such file or directory)\n"
              "[RPC] TLS: failed to load certificate: " + dir.path() +
                  "/missing.pem (cannot be read: No such file or directory)\n"
              // OpenSSL already refuses a key that does not match while loading it.
              "[RPC] TLS: failed to load private key: " + other_key +
                  " (is not the PEM private key of the certificate)\n"
              "[RPC] TLS: failed to load certificate: " + key + " (is not a PEM certificate)\n");

    ASSERT_TRUE(server->start());
    auto plain = run_command(curl("--data '{\"method\":\"echo\",\"params\":4}' " + url()));
    EXPECT_EQ(plain.output, ok_reply(R"({"id":"","jsonrpc":"2.0","result":4})"));
}

TEST_F(RpcServerCurlTest, LargeBodyFromCurlIsRefusedAndTheServerGoesOn) {
    ASSERT_TRUE(server->start());
    const std::string file = dir.path() + "/big.json";
    ASSERT_EQ(run_command("head -c 10485760 /dev/zero | tr '\\0' ' ' > " + file).exit_code, 0);
    auto big = run_command(curl("--data-binary @" + file + " " + url()));
    // Refused before the body is read: curl sees the refusal or a closed connection.
    if (!big.output.empty()) {
        EXPECT_EQ(big.output, RpcServer::build_http_response(
                                  R"({"error":{"code":-1,"message":"Request too large"},"id":"","jsonrpc":"2.0"})", 200));
    }
    auto after = run_command(curl("--data '{\"method\":\"echo\",\"params\":5}' " + url()));
    EXPECT_EQ(after.output, ok_reply(R"({"id":"","jsonrpc":"2.0","result":5})"));
}

// Several requests on one connection, as curl sends them with --next: over HTTP, behind Basic
// authentication, and over TLS. num_connects counts the connections each transfer had to open.
TEST_F(RpcServerCurlTest, SeveralRequestsOnOneConnection) {
    make_certificate();
    server->rpc_user = "user";
    server->rpc_password = "pass";
    ASSERT_TRUE(server->start());
    auto three = [&](const std::string& scheme, const std::string& extra) {
        std::string cmd = "curl -s --noproxy '*' --max-time 20";
        for (int i = 0; i < 3; ++i) {
            // Options before --next belong to one transfer only.
            cmd += std::string(i > 0 ? " --next " : " ") + extra + " -w '|%{num_connects}\\n'";
            cmd += " -u user:pass --data '{\"method\":\"echo\",\"params\":" + std::to_string(i) + "}' " +
                   url(scheme.c_str());
        }
        return run_command(cmd + " 2>/dev/null");
    };
    const std::string expected = R"({"id":"","jsonrpc":"2.0","result":0}|1)" "\n"
                                 R"({"id":"","jsonrpc":"2.0","result":1}|0)" "\n"
                                 R"({"id":"","jsonrpc":"2.0","result":2}|0)" "\n";
    auto plain = three("http", "");
    EXPECT_EQ(plain.exit_code, 0);
    EXPECT_EQ(plain.output, expected);


    server->stop();
    server->set_tls(cert, key);
    ASSERT_TRUE(server->start());
    auto tls = three("https", "-k");
    EXPECT_EQ(tls.exit_code, 0);
    EXPECT_EQ(tls.output, expected);
}
