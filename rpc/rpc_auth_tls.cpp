// Basic authentication, the Unauthorized reply, and the TLS server context.
#include "rpc/rpc_server.h"

#include "core/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace zelmor::rpc {
namespace {

// The standard base64 alphabet; a character's position in it is its 6-bit value.
constexpr char BASE64_CHARS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Builds the reverse lookup at compile time. Every byte maps to -1 except the 64 alphabet
// characters, which map to their index, so decoding costs one table read per input byte.
constexpr std::array<int8_t, 256> base64_table() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(BASE64_CHARS[i])] = static_cast<int8_t>(i);
    return t;
}

// Stops at the first byte outside the alphabet ('=' included); leftover bits are dropped.
std::string base64_decode(const std::string& token) {
    static constexpr std::array<int8_t, 256> table = base64_table();
    std::string out;
    out.reserve(token.size() * 3 / 4);
    uint32_t acc = 0;  // only the low bits matter; wrapping is harmless
    // Starting at -8 means a byte is emitted only once 8 bits are pending. For four characters,
    // bits goes -2, then 4 (emit, -4), then 2 (emit, -6), then 0 (emit, -8): three bytes out.
    int bits = -8;
    for (unsigned char c : token) {
        int v = table[c];
        if (v < 0) break;
        acc = (acc << 6) + static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

// Compares digests so that neither the content nor the length of the
// credentials shows in the time taken.
bool equal_in_constant_time(const std::string& a, const std::string& b) {
    // Hashing first gives both sides the same 32-byte size, so CRYPTO_memcmp always compares
    // equal-length buffers whatever the input lengths.
    unsigned char da[SHA256_DIGEST_LENGTH];
    unsigned char db[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
    SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
    return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

}  // namespace

bool RpcServer::check_auth(const std::string& request) const {
    // With both user and password empty, every request is accepted.
    if (rpc_user.empty() && rpc_password.empty()) return true;
    static const std::string kPrefix = "Authorization: Basic ";
    static const std::string kPrefixLower = "authorization: basic ";
    // Only the exact-case and all-lower-case spellings are matched, and the prefix is searched for
    // anywhere in the request text.
    size_t at = request.find(kPrefix);
    if (at == std::string::npos) at = request.find(kPrefixLower);
    if (at == std::string::npos) return false;
    // Both prefixes have the same length, so start is right for either match.
    const size_t start = at + kPrefix.size();
    const size_t end = request.find("\r\n", start);
    // A header with no CRLF after it is rejected.
    if (end == std::string::npos) return false;
    std::string token = request.substr(start, end - start);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.pop_back();
    std::string decoded = base64_decode(token);
    std::string expected = rpc_user + ":" + rpc_password;
    bool ok = equal_in_constant_time(decoded, expected);
    // Both plaintext credential strings are wiped before they are released, whatever the
    // comparison gave.
    zelmor::crypto::wipe_whole(decoded);
    zelmor::crypto::wipe_whole(expected);
    return ok;
}

const std::string& RpcServer::unauthorized_reply() {
    // Built once, on first use; Content-Length is the body's byte count, so the header and the
    // body always agree.
    static const std::string reply = [] {
        const std::string body = R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Unauthorized"},"id":null})";
        return "HTTP/1.1 401 Unauthorized\r\n"
               "WWW-Authenticate: Basic realm=\"zelmor\"\r\n"
               "Content-Type: application/json\r\n"
               "Content-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }();
    return reply;
}

const std::string& RpcServer::too_many_attempts_reply() {
    // Same construction as the 401 reply, with a 429 status and Retry-After of one second.
    static const std::string reply = [] {
        const std::string body =
            R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Too many authentication attempts"},"id":null})";
        return "HTTP/1.1 429 Too Many Requests\r\n"
               "Retry-After: 1\r\n"
               "Content-Type: application/json\r\n"
               "Content-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }();
    return reply;
}

namespace {

// Why OpenSSL could not load a PEM file, in words that say what to fix.
std::string unusable_because(const std::string& path, const char* expected) {
    // errno is cleared so that strerror reports fopen's own failure. If the file opens, it is
    // readable, so the fault lies in its content and the expected format is named.
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return std::string("cannot be read: ") + std::strerror(errno);
    std::fclose(f);
    return std::string("is not ") + expected;
}

}  // namespace

bool RpcServer::set_tls(const std::string& cert_file, const std::string& key_file) {
    {
        // The paths are recorded even when they are empty or fail to load below.
        std::lock_guard<std::mutex> lock(tls_mutex);
        tls_cert_path = cert_file;
        tls_key_path = key_file;
    }
    // An empty path returns false and leaves the current context in place.
    if (cert_file.empty() || key_file.empty()) return false;

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        std::cerr << "[RPC] TLS: SSL_CTX_new failed\n";
        return false;
    }
    // Handshakes below TLS 1.2 are refused.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    std::string failure;
    if (SSL_CTX_use_certificate_file(ctx, cert_file.c_str(), SSL_FILETYPE_PEM) != 1)
        failure = "[RPC] TLS: failed to load certificate: " + cert_file + " (" +
                  unusable_because(cert_file, "a PEM certificate") + ")\n";
    else if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        // OpenSSL also refuses here a key that does not belong to the certificate.
        failure = "[RPC] TLS: failed to load private key: " + key_file + " (" +
                  unusable_because(key_file, "the PEM private key of the certificate") + ")\n";
    else if (SSL_CTX_check_private_key(ctx) != 1)
        failure = "[RPC] TLS: certificate/key mismatch\n";
    if (!failure.empty()) {
        // The OpenSSL error queue is cleared so this failure's entries do not surface in later
        // OpenSSL calls on this thread.
        ERR_clear_error();
        SSL_CTX_free(ctx);
        std::cerr << failure;
        return false;
    }
    // The pointer is swapped under the lock so readers of ssl_ctx see either the old or the new
    // context; the old one is freed outside the lock.
    SSL_CTX* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(tls_mutex);
        old = ssl_ctx;
        ssl_ctx = ctx;
    }
    // Connections already using the old context hold their own reference to it.
    if (old != nullptr) SSL_CTX_free(old);
    std::cout << "[RPC] TLS enabled (cert: " + cert_file + ")\n";
    return true;
}

}  // namespace zelmor::rpc
