// The background writeback of a file reached by name: it acts only on a regular file, never blocks on or acts
// on whatever else holds the name, and leaves the bytes the owner writes exactly as written.
#include "platform/writeback.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <vector>

using zelmor::test::TempDir;
namespace platform = zelmor::platform;
using namespace std::chrono_literals;

namespace {

// Pipes, directories, links and missing names: the object stays inert, and neither it nor its calls wait. A
// pipe nobody reads would hold an opening that waits for a reader for ever, so each case runs against a
// generous deadline.
TEST(Writeback, LeavesAnythingButARegularFileAlone) {
    TempDir dir;
    struct Case {
        const char* what;
        std::function<std::string()> make;  // the name to hand over
    };
    const std::vector<Case> cases = {
        {"a missing name", [&] { return dir.file("missing"); }},
        {"a directory", [&] {
             std::filesystem::create_directory(dir.file("sub"));
             return dir.file("sub");
         }},
        {"a pipe nobody reads", [&] {
             EXPECT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
             return dir.file("pipe");
         }},
        {"a link to a regular file", [&] {
             std::ofstream(dir.file("target")) << "data";
             std::filesystem::create_symlink(dir.file("target"), dir.file("link"));
             return dir.file("link");
         }},
    };
    for (const Case& c : cases) {
        const std::string path = c.make();
        auto done = std::async(std::launch::async, [&] {
            platform::Writeback writeback(path);
            writeback.written_up_to(64u << 20);
            return writeback.active();
        });
        ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << c.what << ": the writeback waited";
        EXPECT_FALSE(done.get()) << c.what;
    }
    std::ifstream target(dir.file("target"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "data") << "the link's target was touched";
}

// A file written through its own handle while the writeback runs several of its steps (writes started, data
// synced) on the same file: every byte is as written, and the file is whole when the object ends.
TEST(Writeback, ARegularFileKeepsEveryByteItsOwnerWrites) {
    TempDir dir;
    const std::string path = dir.file("data.tmp");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    constexpr size_t kPiece = 1 << 20;
    constexpr size_t kPieces = 72;  // beyond two of its sync steps
    std::vector<uint8_t> piece(kPiece);
    {
        platform::Writeback writeback(path);
        EXPECT_TRUE(writeback.active());
        uint64_t written = 0;
        for (size_t i = 0; i < kPieces; ++i) {
            for (size_t j = 0; j < kPiece; j += 4096) piece[j] = static_cast<uint8_t>(i * 31 + j / 4096);
            ASSERT_EQ(::write(fd, piece.data(), kPiece), static_cast<ssize_t>(kPiece));
            written += kPiece;
            writeback.written_up_to(written);
        }
    }
    EXPECT_EQ(::fsync(fd), 0);
    ::close(fd);
    ASSERT_EQ(std::filesystem::file_size(path), kPiece * kPieces);
    std::ifstream in(path, std::ios::binary);
    for (size_t i = 0; i < kPieces; ++i) {
        ASSERT_TRUE(in.read(reinterpret_cast<char*>(piece.data()), kPiece));
        for (size_t j = 0; j < kPiece; j += 4096)
            ASSERT_EQ(piece[j], static_cast<uint8_t>(i * 31 + j / 4096)) << "piece " << i << " page " << j / 4096;
    }
}

}  // namespace
