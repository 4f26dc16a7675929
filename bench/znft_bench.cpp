// The file transfer's per-byte and per-chunk costs: chunk encryption, the
// whole-set fingerprints, reassembly into a file, the chunk frame's HMAC, the
// per-transfer key wrapping; and a whole transfer over loopback against a raw
// TCP copy, with the receiver's peak memory.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "platform/socket.h"
#include "znft/znft_chunker.h"
#include "znft/znft_crypto.h"
#include "znft/znft_p2p.h"

namespace {

using znft::Bytes;
using znft::ChunkData;
using znft::FileChunker;
using znft::Hash32;

constexpr size_t kFileBytes = 16 << 20;

const Bytes& file_key() {
    static const Bytes k = znft::crypto::generate_file_key();
    return k;
}

const Bytes& sample_file() {
    static const Bytes data = znft::crypto::random_bytes(kFileBytes);
    return data;
}

const std::vector<ChunkData>& sample_chunks() {
    static const std::vector<ChunkData> chunks =
        FileChunker::chunk_and_encrypt_data(sample_file(), file_key(), znft::kChunkSize);
    return chunks;
}

void BM_ZnftChunkAndEncrypt16MiB(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(FileChunker::chunk_and_encrypt_data(sample_file(), file_key(), znft::kChunkSize));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
}
BENCHMARK(BM_ZnftChunkAndEncrypt16MiB)->Unit(benchmark::kMillisecond);

void BM_ZnftCiphertextHash16MiB(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(FileChunker::compute_ciphertext_hash(sample_chunks()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
}
BENCHMARK(BM_ZnftCiphertextHash16MiB)->Unit(benchmark::kMillisecond);

// The largest chunk set a transfer may announce.
void BM_ZnftMerkleRoot65536Leaves(benchmark::State& state) {
    std::vector<Hash32> leaves(znft::kMaxChunks);
    for (size_t i = 0; i < leaves.size(); ++i) leaves[i] = znft::crypto::sha256(reinterpret_cast<uint8_t*>(&i), sizeof i);
    for (auto _ : state) benchmark::DoNotOptimize(FileChunker::compute_merkle_root(leaves));
}
BENCHMARK(BM_ZnftMerkleRoot65536Leaves)->Unit(benchmark::kMillisecond);

void BM_ZnftReassemble16MiB(benchmark::State& state) {
    const std::vector<ChunkData>& chunks = sample_chunks();
    const Hash32 ciphertext_hash = FileChunker::compute_ciphertext_hash(chunks);
    std::vector<Hash32> leaves;
    for (const ChunkData& c : chunks) leaves.push_back(c.hash);
    const Hash32 root = FileChunker::compute_merkle_root(leaves);
    const std::string path = "/tmp/znft-bench-" + std::to_string(::getpid());
    for (auto _ : state) {
        FileChunker::reassemble_and_decrypt(chunks, file_key(), path, ciphertext_hash, root);
        state.PauseTiming();
        ::unlink(path.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
}
BENCHMARK(BM_ZnftReassemble16MiB)->Unit(benchmark::kMillisecond);

void BM_ZnftChunkFrameHmac(benchmark::State& state) {
    const Bytes session = znft::crypto::random_bytes(32);
    const Bytes body = znft::crypto::random_bytes(8 + znft::kChunkSize + 16 + 32);
    for (auto _ : state) benchmark::DoNotOptimize(znft::crypto::hmac_sha256(session, body));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ZnftChunkFrameHmac);

void BM_ZnftWrapAndUnwrapFileKey(benchmark::State& state) {
    const znft::crypto::EphemeralKeyPair receiver = znft::crypto::generate_ephemeral_keypair();
    for (auto _ : state) {
        const Bytes wrapped = znft::crypto::ecies_encrypt_key(file_key(), receiver.public_key);
        benchmark::DoNotOptimize(znft::crypto::ecies_decrypt_key(wrapped, receiver.private_key));
    }
}
BENCHMARK(BM_ZnftWrapAndUnwrapFileKey)->Unit(benchmark::kMicrosecond);


// ---- End to end over loopback, against a raw TCP copy ---------------------------------
//
// One transfer from connection to verified output file (handshake, chunk
// frames, chunk files, verification, decryption, output synced and named),
// against the plainest copy of the same file: TCP over loopback into a file,
// fsync at the end. Both run alternately in the same process, five rounds
// each; the counter `ratio` is best raw time / best transfer time and
// `ratio_median` the median of the rounds' ratios. The receiver's peak
// memory is measured in a child process of its own (`rss_peak_MiB`, and the
// growth over its size at start in `rss_growth_MiB`).

namespace e2e {

namespace platform = zelmor::platform;
using Clock = std::chrono::steady_clock;

struct Side {
    Bytes private_key, public_key;
    std::string address;
};

Side make_side() {
    znft::crypto::EphemeralKeyPair k = znft::crypto::generate_ephemeral_keypair();
    return {k.private_key, k.public_key, zelmor::crypto::pubkey_to_address(k.public_key, 0)};
}

class Fixture {
public:
    explicit Fixture(uint64_t bytes) {
        char tmpl[] = "/tmp/znft-e2e-XXXXXX";
        dir = ::mkdtemp(tmpl);
        file = dir + "/in.bin";
        {
            std::FILE* f = std::fopen(file.c_str(), "wb");
            const Bytes block = znft::crypto::random_bytes(1 << 20);
            for (uint64_t done = 0; done < bytes; done += block.size())
                std::fwrite(block.data(), 1, std::min<uint64_t>(block.size(), bytes - done), f);
            std::fclose(f);
        }
        file_key = znft::crypto::generate_file_key();
        h32 = znft::crypto::random_bytes(32);
        sender = make_side();
        receiver = make_side();
        outgoing.id = znft::TransferId::generate();
        outgoing.chunks_dir = dir + "/sent";
        const znft::ChunkSetSummary set =
            FileChunker::chunk_file_to_dir(file, file_key, znft::kChunkSize, outgoing.chunks_dir);
        outgoing.file_size = set.file_size;
        outgoing.total_chunks = set.total_chunks;
        outgoing.chunk_size = znft::kChunkSize;
        outgoing.ciphertext_hash = set.ciphertext_hash;
        outgoing.merkle_root = set.merkle_root;
        outgoing.recipient_address = receiver.address;
        incoming = outgoing;
        incoming.sender_address = sender.address;
        incoming.peer_ip = "127.0.0.1";
        incoming.chunks_dir = dir + "/received";
    }
    ~Fixture() { std::filesystem::remove_all(dir); }

    // The receiving wallet's side, as the manager runs it.
    bool receive(const std::string& out) {
        znft::TransferRecord record = incoming;
        znft::ChunkAssembler assembler(file_key, record.ciphertext_hash, record.merkle_root);
        assembler.open(out);
        const znft::ChunkObserver observer = [&](uint32_t i, const uint8_t* c, size_t n, const Hash32& h) {
            if (i == assembler.count()) assembler.add(c, n, h, i, true);
        };
        if (!znft::ZnftP2PClient::download_transfer(record, receiver.private_key, receiver.public_key, h32.data(),
                                                    record.chunks_dir, {}, observer))
            return false;
        Bytes body;
        for (uint32_t i = assembler.count(); i < record.total_chunks; ++i) {
            const size_t n = FileChunker::read_chunk_body(record.chunks_dir, i, record.chunk_size + 16, body);
            Hash32 h;
            std::memcpy(h.data(), body.data() + n - 32, 32);
            assembler.add(body.data() + 8, n - 40, h, i, false);
        }
        assembler.finish(out);
        return true;
    }

    // Seconds from connecting to the named, synced, verified output.
    double transfer_once() {
        const std::string out = dir + "/out.bin";
        ::unlink(out.c_str());
        std::filesystem::remove_all(incoming.chunks_dir);  // a first download: no chunk files yet
        ::sync();
        znft::ZnftP2PServer server;
        if (!server.bind(0, "127.0.0.1")) return -1;
        incoming.port = server.bound_port();
        std::thread serving([&] {
            server.serve_transfer(outgoing, sender.private_key, sender.public_key, h32.data(), 60, {});
        });
        const auto start = Clock::now();
        const bool ok = receive(out);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        serving.join();
        return ok ? seconds : -1;
    }

    // Seconds for a raw TCP copy of the same file into a file, fsync included.
    double raw_once() {
        const std::string out = dir + "/raw.bin";
        ::unlink(out.c_str());
        ::sync();
        platform::Socket listener = platform::listen_tcp("127.0.0.1", 0, 1);
        const uint16_t port = platform::local_endpoint(listener)->port;
        std::thread sending([&] {
            platform::Socket s = platform::accept_connection(listener);
            const int fd = ::open(file.c_str(), O_RDONLY);
            std::vector<uint8_t> block(1 << 16);
            for (ssize_t n; (n = ::read(fd, block.data(), block.size())) > 0;)
                platform::send_all(s, block.data(), static_cast<size_t>(n));
            ::close(fd);
        });
        const auto start = Clock::now();
        platform::Socket c = platform::open_tcp();
        platform::connect_ipv4(c, {0x7F000001, port}, 5000);
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<uint8_t> block(1 << 16);
        for (;;) {
            const platform::IoResult r = platform::recv_some(c, block.data(), block.size());
            if (r.status != platform::IoStatus::ok) break;
            if (::write(fd, block.data(), r.bytes) != static_cast<ssize_t>(r.bytes)) break;
        }
        ::fsync(fd);
        ::close(fd);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        sending.join();
        return seconds;
    }

    // The receiver in a child process: its peak resident memory and its size
    // when it started, in bytes (from /proc/self/status).
    std::pair<uint64_t, uint64_t> receiver_memory() {
        znft::ZnftP2PServer server;
        if (!server.bind(0, "127.0.0.1")) return {0, 0};
        incoming.port = server.bound_port();
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return {0, 0};
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipe_fds[0]);
            std::ofstream("/proc/self/clear_refs") << "5";  // peak := now
            uint64_t values[2] = {status_kib("VmRSS:"), 0};
            receive(dir + "/rss-out.bin");
            values[1] = status_kib("VmHWM:");
            (void)!::write(pipe_fds[1], values, sizeof values);
            ::_exit(0);
        }
        ::close(pipe_fds[1]);
        server.serve_transfer(outgoing, sender.private_key, sender.public_key, h32.data(), 120, {});
        uint64_t values[2] = {0, 0};
        (void)!::read(pipe_fds[0], values, sizeof values);
        ::close(pipe_fds[0]);
        ::waitpid(child, nullptr, 0);
        return {values[1] * 1024, values[0] * 1024};
    }

    static uint64_t status_kib(const std::string& key) {
        std::ifstream in("/proc/self/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
        return 0;
    }

    std::string dir, file;
    Bytes file_key, h32;
    Side sender, receiver;
    znft::TransferRecord outgoing, incoming;
};

}  // namespace e2e

void BM_ZnftEndToEndVsRawTcpCopy(benchmark::State& state) {
    const uint64_t bytes = static_cast<uint64_t>(state.range(0)) << 20;
    e2e::Fixture fixture(bytes);
    // Alternating rounds, so that both see the same load on a shared machine; the ratio of each round pair
    // gives the median, the best times the best ratio.
    constexpr int kRounds = 5;
    std::vector<double> ratios;
    double best_transfer = 1e9, best_raw = 1e9;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            const double raw = fixture.raw_once();
            const double t = fixture.transfer_once();
            if (t < 0) {
                state.SkipWithError("transfer failed");
                return;
            }
            best_raw = std::min(best_raw, raw);
            best_transfer = std::min(best_transfer, t);
            ratios.push_back(raw / t);
        }
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["transfer_MBps"] = static_cast<double>(bytes) / 1e6 / best_transfer;
    state.counters["raw_MBps"] = static_cast<double>(bytes) / 1e6 / best_raw;
    state.counters["ratio"] = best_raw / best_transfer;
    state.counters["ratio_median"] = ratios[ratios.size() / 2];
}
BENCHMARK(BM_ZnftEndToEndVsRawTcpCopy)->Arg(50)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ZnftReceiverPeakMemory(benchmark::State& state) {
    const uint64_t bytes = static_cast<uint64_t>(state.range(0)) << 20;
    e2e::Fixture fixture(bytes);
    std::pair<uint64_t, uint64_t> peak{0, 0};
    for (auto _ : state) peak = fixture.receiver_memory();
    if (peak.first == 0) {
        state.SkipWithError("receiver failed");
        return;
    }
    state.counters["rss_peak_MiB"] = static_cast<double>(peak.first) / (1 << 20);
    state.counters["rss_growth_MiB"] = static_cast<double>(peak.first - peak.second) / (1 << 20);
}
BENCHMARK(BM_ZnftReceiverPeakMemory)->Arg(200)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
