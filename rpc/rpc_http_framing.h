// How the RPC server cuts the bytes of one connection into HTTP requests.
//
// The framer holds no bytes and does no I/O: the caller keeps the buffer (the
// current request from its first byte, then whatever arrived after it) and
// calls advance() after every append. The verdict depends only on the bytes
// and on where the reads ended, so the I/O loops and the fuzz target that
// checks them against a model share this one piece of code.
//
// Rules: the head ends at the first "\r\n\r\n" and may be at most
// `max_head_bytes` before it; a 0 byte in the request being read (its head,
// then its body) refuses it with "Parse error", and bytes after a kept-alive
// request, which belong to the next one, are never looked at; Content-Length
// (any letter case) frames the body, which may be at most `max_body_bytes`;
// an HTTP/1.1 request without "Connection: close" keeps the connection, and
// takes exactly its own bytes; a closing request takes everything that
// arrived with it. A client that ends its side before its request is whole
// has sent its request: a text without a blank line is all head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelmor::rpc {

class RequestFramer {
public:
    enum class Step {
        more,     // the request is not whole yet: read on
        head,     // its head has just become whole (reported once per request; call advance again)
        request,  // it is whole: bytes [0, request_bytes()) of the buffer
        refuse,   // answer refusal() and close
    };

    RequestFramer(size_t max_head_bytes, size_t max_body_bytes)
        : max_head_(max_head_bytes), max_body_(max_body_bytes) {}

    // `closed`: the client has ended its sending side, nothing more arrives. An empty buffer is
    // always `more` (a connection that sent nothing has nothing to answer).
    Step advance(std::string_view in, bool closed);
    // The kept-alive request has been answered: the caller drops request_bytes() from the buffer.
    void next_request() { *this = RequestFramer(max_head_, max_body_); }

    // How many bytes the next read may take when `room` are available and the buffer holds `have`.
    size_t read_limit(size_t have, size_t room) const;

    bool head_complete() const { return head_done_; }
    // The head's bytes through its blank line (all of a text that ended without one).
    size_t head_bytes() const { return head_bytes_; }
    bool keep_alive() const { return keep_alive_; }
    // Body bytes held so far in a buffer of `have` bytes (once the head is complete).
    size_t body_received(size_t have) const { return have > head_bytes_ ? have - head_bytes_ : 0; }
    // 0 until the request is whole.
    size_t request_bytes() const { return request_bytes_; }
    // The head's bytes and the body's announced length (once the head is complete).
    uint64_t announced_bytes() const { return head_bytes_ + body_length_; }
    std::string_view body(std::string_view in) const {
        return in.substr(head_bytes_, request_bytes_ - head_bytes_);
    }
    const std::string& refusal() const { return refusal_; }

private:
    Step refuse(const char* text);

    size_t max_head_;
    size_t max_body_;
    bool head_done_ = false;
    size_t head_bytes_ = 0;
    uint64_t body_length_ = 0;
    bool keep_alive_ = false;
    size_t scan_ = 0;         // the blank line is searched for from here
    size_t nul_checked_ = 0;  // bytes already searched for a 0 byte
    size_t request_bytes_ = 0;
    std::string refusal_;
};

}  // namespace zelmor::rpc
