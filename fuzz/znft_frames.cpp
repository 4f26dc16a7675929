// File-transfer frames off a connection: every frame read carries the header and payload bytes it
// was sent with, never more than the frame limit; the reader stops at the first incomplete frame.
#include "fuzz_support.h"
#include "znft/znft_p2p.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

using namespace znft;
using zelmor::platform::Socket;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    Socket reader = Socket::adopt(fds[0]);
    std::thread writer([fd = fds[1], data, size] {
        for (size_t off = 0; off < size;) {
            const ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        ::close(fd);
    });
    size_t offset = 0;
    ZnftFrameHeader header;
    Bytes payload;
    while (ZnftP2PServer::recv_frame(reader, header, payload)) {
        FUZZ_CHECK(header.length == payload.size() && header.length <= kMaxFramePayload);
        FUZZ_CHECK(offset + kFrameHeaderSize + payload.size() <= size);
        const uint8_t* frame = data + offset;
        FUZZ_CHECK(header.version == frame[0]);
        FUZZ_CHECK(std::memcmp(header.transfer_id.bytes.data(), frame + 1, 16) == 0);
        FUZZ_CHECK(static_cast<uint8_t>(header.msg_type) == frame[17]);
        FUZZ_CHECK(std::equal(payload.begin(), payload.end(), frame + kFrameHeaderSize));
        offset += kFrameHeaderSize + payload.size();
    }
    reader.reset();
    writer.join();
    return 0;
}
