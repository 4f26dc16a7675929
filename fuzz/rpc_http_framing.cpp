// The RPC server's HTTP framing, driven the way its I/O loops drive it: the stream arrives in reads
// of varying sizes (a kept-alive request takes only its own bytes), every read is framed, a
// kept-alive request is answered and its bytes dropped before the next one, and the client may end
// its side at the end. Each verdict (a request with its head, body and keep-alive, or a refusal) is
// compared with a small model that reads the whole stream at once.
//
// Input: byte 0 sets the head limit, byte 1 the body limit, byte 2 whether the client closes at
// the end, bytes 3..10 the read sizes (used in turn); the rest is the stream.
#include "fuzz_support.h"
#include "rpc/rpc_http_framing.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace zelmor;
using rpc::RequestFramer;

namespace {

struct Verdict {
    bool refused = false;
    std::string refusal;
    std::string head, body;
    bool keep_alive = false;
    bool operator==(const Verdict&) const = default;
};

constexpr size_t kSettings = 11;

// ---- the model ------------------------------------------------------------------------------------

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view strip(std::string_view s) {
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string_view::npos) return {};
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// nullopt: not a usable length. Absent means 0.
std::optional<uint64_t> model_length(std::string_view head) {
    const std::string l = lower(head);
    const size_t p = l.find("content-length:");
    if (p == std::string::npos) return 0;
    size_t e = l.find("\r\n", p);
    if (e == std::string::npos) e = l.size();
    std::string_view v = l;
    v = v.substr(p + 15, e - p - 15);
    v.remove_prefix(std::min(v.size(), v.find_first_not_of(" \t")));
    bool negative = false;
    if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
        negative = v[0] == '-';
        v.remove_prefix(1);
    }
    size_t digits = 0;
    while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    unsigned __int128 n = 0;
    for (size_t i = 0; i < digits; ++i) {
        n = n * 10 + static_cast<unsigned>(v[i] - '0');
        if (n > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
    }
    if (negative && n != 0) return std::nullopt;
    return static_cast<uint64_t>(n);
}

bool model_keep_alive(std::string_view head) {
    std::vector<std::string_view> lines;
    for (size_t at = 0;;) {
        const size_t e = head.find("\r\n", at);
        lines.push_back(head.substr(at, e == std::string_view::npos ? std::string_view::npos : e - at));
        if (e == std::string_view::npos) break;
        at = e + 2;
    }
    if (!lines[0].ends_with(" HTTP/1.1")) return false;
    for (size_t i = 1; i < lines.size(); ++i) {
        const size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos || lower(strip(lines[i].substr(0, colon))) != "connection") continue;
        std::string_view value = lines[i].substr(colon + 1);
        for (size_t at = 0;;) {
            const size_t comma = value.find(',', at);
            if (lower(strip(value.substr(at, comma == std::string_view::npos ? comma : comma - at))) == "close")
                return false;
            if (comma == std::string_view::npos) break;
            at = comma + 1;
        }
    }
    return true;
}

bool nul_in(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The verdicts on the whole stream. `read_ends` are where the reads ended: a closing request owns
// everything that came with the read that completed it.
std::vector<Verdict> model(std::string_view stream, bool closed, size_t max_head, size_t max_body,
                           const std::vector<size_t>& read_ends) {
    std::vector<Verdict> out;
    auto refuse = [&](const char* text) {
        Verdict v;
        v.refused = true;
        v.refusal = text;
        out.push_back(v);
    };
    size_t p = 0;
    while (p < stream.size()) {
        const std::string_view rest = stream.substr(p);
        const std::string_view window = rest.substr(0, max_head + 4);
        const size_t h = window.find("\r\n\r\n");
        if (h == std::string_view::npos) {
            if (nul_in(window)) refuse("Parse error");
            else if (window.size() == max_head + 4) refuse("Request too large");
            else if (closed && rest.size() > max_head) refuse("Request too large");
            else if (closed) out.push_back({false, "", std::string(rest), "", false});
            return out;
        }
        if (nul_in(rest.substr(0, h + 4))) {
            refuse("Parse error");
            return out;
        }
        const std::string_view head = rest.substr(0, h + 2);
        const std::optional<uint64_t> length = model_length(head);
        if (!length) {
            refuse("Invalid Content-Length");
            return out;
        }
        if (*length > max_body) {
            refuse("Request too large");
            return out;
        }
        const bool keep_alive = model_keep_alive(head);
        const uint64_t total = h + 4 + *length;
        Verdict v{false, "", std::string(rest.substr(0, h + 4)), "", false};
        if (rest.size() < total) {
            // Cut short: served as it is when the client closed, else still waited for.
            if (nul_in(rest.substr(h + 4))) return refuse("Parse error"), out;
            if (!closed) return out;
            v.body = rest.substr(h + 4);
            out.push_back(v);
            return out;
        }
        if (keep_alive) {
            if (nul_in(rest.substr(h + 4, *length))) return refuse("Parse error"), out;
            v.body = rest.substr(h + 4, *length);
            v.keep_alive = true;
            out.push_back(v);
            p += total;
            continue;
        }
        const size_t end = *std::lower_bound(read_ends.begin(), read_ends.end(), p + total);
        const std::string_view body = stream.substr(p + h + 4, end - p - h - 4);
        if (nul_in(body)) return refuse("Parse error"), out;
        v.body = body;
        out.push_back(v);
        return out;
    }
    return out;
}

// ---- the framing as the I/O loop runs it ------------------------------------------------------------

struct Run {
    std::vector<Verdict> verdicts;
    std::vector<size_t> read_ends;  // absolute stream positions
};

Run frame_stream(std::string_view stream, bool closes, size_t max_head, size_t max_body, const uint8_t* sizes) {
    Run run;
    RequestFramer framer(max_head, max_body);
    std::string in;
    size_t pos = 0;  // of the stream read so far
    size_t turn = 0;
    bool peer_closed = false;
    // Frames the buffer; false once the connection is done (refused or closed after a reply).
    auto frame = [&]() -> bool {
        for (;;) {
            switch (framer.advance(in, peer_closed)) {
                case RequestFramer::Step::more: return true;
                case RequestFramer::Step::refuse: {
                    Verdict v;
                    v.refused = true;
                    v.refusal = framer.refusal();
                    run.verdicts.push_back(v);
                    return false;
                }
                case RequestFramer::Step::head:
                    FUZZ_CHECK(framer.head_bytes() <= in.size());
                    FUZZ_CHECK(framer.head_bytes() <= max_head + 4);
                    continue;
                case RequestFramer::Step::request: {
                    FUZZ_CHECK(framer.request_bytes() <= in.size());
                    FUZZ_CHECK(framer.request_bytes() >= framer.head_bytes());
                    run.verdicts.push_back({false, "", in.substr(0, framer.head_bytes()),
                                            std::string(framer.body(in)), framer.keep_alive()});
                    // The reply is written; a kept-alive connection goes on with what follows.
                    if (!framer.keep_alive() || peer_closed) return false;
                    in.erase(0, framer.request_bytes());
                    framer.next_request();
                    if (in.empty()) return true;
                    continue;
                }
            }
        }
    };
    for (;;) {
        if (pos == stream.size()) {
            if (!closes || in.empty()) return run;
            peer_closed = true;
            frame();
            return run;
        }
        const uint8_t size_byte = sizes[turn++ % 8];
        const size_t room = size_byte == 0 ? 65536 : size_byte;
        const size_t want = framer.read_limit(in.size(), room);
        FUZZ_CHECK(want > 0);
        const size_t n = std::min(want, stream.size() - pos);
        in.append(stream.substr(pos, n));
        pos += n;
        run.read_ends.push_back(pos);
        if (!frame()) return run;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kSettings) return 0;
    const size_t max_head = 8 + data[0];
    const size_t max_body = static_cast<size_t>(data[1]) * 4;
    const bool closes = (data[2] & 1) != 0;
    const std::string_view stream(reinterpret_cast<const char*>(data) + kSettings, size - kSettings);
    const Run run = frame_stream(stream, closes, max_head, max_body, data + 3);
    std::vector<size_t> ends = run.read_ends;
    ends.push_back(stream.size());
    const std::vector<Verdict> expected = model(stream, closes, max_head, max_body, ends);
    FUZZ_CHECK(run.verdicts.size() == expected.size());
    for (size_t i = 0; i < expected.size(); ++i) FUZZ_CHECK(run.verdicts[i] == expected[i]);
    return 0;
}
