// The atomic file writer under the faults it exists for: a full disk, a cap
// that refuses, a process killed in the middle of a write, and names that are
// taken by files, directories or links.
#include "platform/atomic_file.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using zelmor::test::TempDir;
namespace platform = zelmor::platform;

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    while (const dirent* e = d ? ::readdir(d) : nullptr) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    if (d) ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

mode_t mode_of(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Makes every write past `limit` bytes of a file fail as on a full disk
// (EFBIG instead of the signal), for the lifetime of the object.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = old_;
        lowered.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    sighandler_t old_handler_;
};

}  // namespace

TEST(AtomicFile, WritesReplacesAndSetsTheMode) {
    TempDir dir("atomic-file");
    const std::string path = dir.file("wallet.dat");
    std::string error;
    ASSERT_TRUE(platform::write_file_atomically(path, std::string("first"), 0600, platform::kNoSizeCap, &error)) << error;
    EXPECT_EQ(read_text(path), "first");
    EXPECT_EQ(mode_of(path), 0600u);
    ASSERT_TRUE(platform::write_file_atomically(path, std::string(""), 0644));
    EXPECT_EQ(read_text(path), "");
    EXPECT_EQ(mode_of(path), 0644u);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"wallet.dat"});  // no temporary left
}

TEST(AtomicFile, RefusedAndFailedWritesKeepTheOldFile) {
    TempDir dir("atomic-file");
    const std::string path = dir.file("records");
    write_text(path, "old content");

    // Over the cap: refused before anything is created.
    std::string error;
    EXPECT_FALSE(platform::write_file_atomically(path, std::string(101, 'x'), 0600, 100, &error));
    EXPECT_EQ(error, "too large");
    EXPECT_TRUE(platform::write_file_atomically(path, std::string(100, 'y'), 0600, 100));
    write_text(path, "old content");

    // The disk fills up in the middle of the data, or right at its end.
    for (rlim_t room : {rlim_t{0}, rlim_t{4096}, rlim_t{65535}}) {
        FileSizeLimit full(room);
        EXPECT_FALSE(platform::write_file_atomically(path, std::string(65536, 'n'), 0600, platform::kNoSizeCap, &error))
            << room;
        EXPECT_NE(error.find("write failed"), std::string::npos) << error;
    }
    EXPECT_EQ(read_text(path), "old content");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"records"});

    // Streamed: a piece past the cap fails the file, and commit refuses.
    platform::AtomicFile file;
    ASSERT_TRUE(file.open(path, 0600, 10));
    EXPECT_TRUE(file.append("12345", 5));
    EXPECT_FALSE(file.append("123456", 6));
    EXPECT_FALSE(file.commit());
    EXPECT_EQ(read_text(path), "old content");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"records"});

    // A directory that does not exist: a clean refusal.
    EXPECT_FALSE(platform::write_file_atomically(dir.file("missing/x"), std::string("x")));
}

TEST(AtomicFile, KilledWriterLeavesOnlyATemporaryThatIsRemovedAtTheNextStart) {
    TempDir dir("atomic-file");
    const std::string path = dir.file("peers.dat");
    write_text(path, "whole old list\n");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        platform::AtomicFile file;
        const std::string half(1 << 20, 'h');
        const bool ok = file.open(path, 0644) && file.append(half.data(), half.size());
        const char c = ok ? '1' : '0';
        (void)!::write(ready[1], &c, 1);
        for (;;) ::pause();  // killed here, in the middle of the write
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_EQ(c, '1');

    EXPECT_EQ(read_text(path), "whole old list\n");
    std::vector<std::string> left = entries(dir.path());
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].rfind(".peers.dat.tmp-", 0), 0u);
    platform::remove_stale_temps(path);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"peers.dat"});

    // A temporary that a live writer holds stays.
    platform::AtomicFile live;
    ASSERT_TRUE(live.open(path, 0644));
    platform::remove_stale_temps(path);
    EXPECT_EQ(entries(dir.path()).size(), 2u);
    EXPECT_TRUE(live.append("new list\n", 9));
    EXPECT_TRUE(live.commit());
    EXPECT_EQ(read_text(path), "new list\n");

    // Things that only look like temporaries, or belong to another file, stay.
    ASSERT_EQ(::mkdir(dir.file(".peers.dat.tmp-dirdir").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(path.c_str(), dir.file(".peers.dat.tmp-linkln").c_str()), 0);
    write_text(dir.file(".peers.dat.tmp-toolong"), "x");
    write_text(dir.file(".other.tmp-abcdef"), "x");
    platform::remove_stale_temps(path);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{".other.tmp-abcdef", ".peers.dat.tmp-dirdir",
                                                              ".peers.dat.tmp-linkln", ".peers.dat.tmp-toolong",
                                                              "peers.dat"}));
}

TEST(AtomicFile, LiveWriterKeepsItsTemporaryWhileAnotherOwnerStarts) {
    // Two owners of one directory (two wallets in one folder, a reader polling the transfer
    // records): the second one's start-up clean-up must not pull the first one's file away.
    TempDir dir("atomic-file");
    const std::string path = dir.file("record.znft");
    write_text(path, "old\n");
    platform::AtomicFile file;
    ASSERT_TRUE(file.open(path, 0600));
    ASSERT_TRUE(file.append("new\n", 4));
    platform::remove_stale_temps(path);
    ASSERT_TRUE(file.commit(true)) << file.error();
    EXPECT_EQ(read_text(path), "new\n");
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"record.znft"}));
}

TEST(AtomicFile, TakenNamesAndLinks) {
    TempDir dir("atomic-file");
    const std::string target = dir.file("outside");
    write_text(target, "target");
    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
    write_text(dir.file("plain"), "plain");

    // Without replacing: a file, a directory or a link at the name refuses.
    for (const char* name : {"plain", "sub", "link"}) {
        platform::AtomicFile file;
        ASSERT_TRUE(file.open(dir.file(name), 0600, platform::kNoSizeCap, ".stem-"));
        EXPECT_EQ(file.temp_path().rfind(dir.file(".stem-"), 0), 0u);
        ASSERT_TRUE(file.append("new", 3));
        EXPECT_FALSE(file.commit(false)) << name;
        EXPECT_EQ(file.error(), "name taken");
    }
    EXPECT_EQ(read_text(target), "target");
    EXPECT_EQ(read_text(dir.file("plain")), "plain");

    // Replacing a link replaces the link itself; what it points at stays.
    ASSERT_TRUE(platform::write_file_atomically(link, std::string("replaced")));
    EXPECT_EQ(read_text(target), "target");
    EXPECT_EQ(read_text(link), "replaced");
    struct stat st{};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // A free name is taken; abandoning leaves nothing.
    platform::AtomicFile fresh;
    ASSERT_TRUE(fresh.open(dir.file("fresh")));
    ASSERT_TRUE(fresh.append("abc", 3));
    EXPECT_TRUE(fresh.commit(false));
    EXPECT_EQ(read_text(dir.file("fresh")), "abc");
    {
        platform::AtomicFile dropped;
        ASSERT_TRUE(dropped.open(dir.file("dropped"), 0600, platform::kNoSizeCap, ".stem-"));
        ASSERT_TRUE(dropped.append("abc", 3));
    }
    platform::remove_stale_temps_with_stem(dir.path(), ".stem-");
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"fresh", "link", "outside", "plain", "sub"}));
}
