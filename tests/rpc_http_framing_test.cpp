// The RPC server's request framing on its own: the verdicts on a stream must not depend on where
// the reads cut it, and a bad request must not cost the requests before it.
#include "rpc/rpc_http_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using zelmor::rpc::RequestFramer;
using namespace std::string_literals;

namespace {

constexpr size_t kMaxHead = 64;
constexpr size_t kMaxBody = 100;

// Each request as "head|body|k" (k: kept alive) or the refusal text, in order.
std::vector<std::string> frame_in_two_reads(const std::string& stream, size_t cut) {
    std::vector<std::string> out;
    RequestFramer framer(kMaxHead, kMaxBody);
    std::string in;
    for (const std::string& part : {stream.substr(0, cut), stream.substr(cut)}) {
        in += part;
        for (bool more = true; more;) {
            switch (framer.advance(in, false)) {
                case RequestFramer::Step::more: more = false; break;
                case RequestFramer::Step::head: break;
                case RequestFramer::Step::refuse: out.push_back(framer.refusal()); return out;
                case RequestFramer::Step::request:
                    out.push_back(in.substr(0, framer.head_bytes()) + "|" + std::string(framer.body(in)) +
                                  (framer.keep_alive() ? "|k" : "|"));
                    if (!framer.keep_alive()) return out;
                    in.erase(0, framer.request_bytes());
                    framer.next_request();
                    break;
            }
        }
    }
    return out;
}

std::string post(const std::string& body, const std::string& headers = "") {
    return "POST / HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

TEST(RpcHttpFraming, VerdictsDoNotDependOnWhereTheReadsEnd) {
    // A head whose blank line ends exactly at the limit, and one a byte past it.
    const std::string at_limit = "POST / HTTP/1.1\r\nX: " + std::string(kMaxHead - 20, 'a') + "\r\n\r\n";
    ASSERT_EQ(at_limit.size(), kMaxHead + 4);
    const std::string past_limit = "POST / HTTP/1.1\r\nX: " + std::string(kMaxHead - 19, 'a') + "\r\n\r\n";
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"pipelined, the last closing", post("{}") + post("[1]", "Connection: close\r\n"),
         {"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n|{}|k",
          "POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: 3\r\n\r\n|[1]|"}},
        {"0 byte in the second body", post("{}") + post("{\0}"s),
         {"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n|{}|k", "Parse error"}},
        {"0 byte in the second head", post("{}") + "POST / HTTP/1.1\r\nX: \0\r\n\r\n"s,
         {"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n|{}|k", "Parse error"}},
        {"head ending at the limit", at_limit + post("{}"), {at_limit + "||k", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n|{}|k"}},
        {"head past the limit", past_limit, {"Request too large"}},
        {"body past the limit", post(std::string(kMaxBody + 1, ' ')), {"Request too large"}},
        {"length that is no number", "POST / HTTP/1.1\r\ncontent-length: x\r\n\r\n", {"Invalid Content-Length"}},
    };
    for (const Case& c : cases) {
        for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
            EXPECT_EQ(frame_in_two_reads(c.stream, cut), c.expected) << c.name << ", cut at " << cut;
        }
    }
}

// A client that ends its side has sent its request: a text without a blank line is all head, and a
// body cut short is served as it came, never kept alive.
TEST(RpcHttpFraming, ClientClosingEndsTheRequest) {
    RequestFramer framer(kMaxHead, kMaxBody);
    std::string in = "GET / HTTP/1.1\r\nHost: x";
    EXPECT_EQ(framer.advance(in, false), RequestFramer::Step::more);
    EXPECT_EQ(framer.advance(in, true), RequestFramer::Step::head);
    EXPECT_EQ(framer.advance(in, true), RequestFramer::Step::request);
    EXPECT_EQ(framer.head_bytes(), in.size());
    EXPECT_EQ(framer.body(in), "");

    RequestFramer cut(kMaxHead, kMaxBody);
    in = "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n{\"a\"";
    EXPECT_EQ(cut.advance(in, false), RequestFramer::Step::head);
    EXPECT_EQ(cut.advance(in, false), RequestFramer::Step::more);
    EXPECT_EQ(cut.read_limit(in.size(), 65536), 6u);  // a kept-alive request takes only its own bytes
    EXPECT_EQ(cut.advance(in, true), RequestFramer::Step::request);
    EXPECT_EQ(cut.body(in), "{\"a\"");
    EXPECT_FALSE(cut.keep_alive());

    RequestFramer nothing(kMaxHead, kMaxBody);
    EXPECT_EQ(nothing.advance("", true), RequestFramer::Step::more);
}
