// The reader every upload goes through: regular files only, never through a link, never
// waiting on a pipe, and a read that fails part-way is an error rather than a shorter file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>

#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "utils/file_read.h"
#include "utils/unique_fd.h"

namespace quorvy {
namespace {

namespace fs = std::filesystem;

// A listening-free Unix socket bound at `path`; the descriptor keeps it alive.
UniqueFd bind_socket(const fs::path& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds, so the last byte stays zero from the
    // initialisation above and the path is always terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // bind() is what creates the socket entry in the file system; without it there would be a
    // descriptor but nothing at the path.
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// One directory with an entry of each kind. The member order matters: the paths are built from
// dir, and socket_fd binds to a path that must already be set.
struct SpecialEntries {
    TempDir dir;
    fs::path file = dir.path() / "file.txt";
    fs::path folder = dir.path() / "folder";
    fs::path link = dir.path() / "link.txt";
    fs::path folder_link = dir.path() / "folder-link";
    fs::path pipe = dir.path() / "pipe";
    fs::path socket = dir.path() / "socket";
    UniqueFd socket_fd = bind_socket(socket);

    SpecialEntries() {
        test::write_file(file, "contents");
        fs::create_directory(folder);
        fs::create_symlink(file, link);
        fs::create_directory_symlink(folder, folder_link);
        // Nobody opens the pipe for writing, so a plain blocking open for reading would wait
        // forever. That is the trap the read test sets.
        EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    }
};

TEST(FileRead, NamesEveryEntryKindThatIsNeverRead) {
    SpecialEntries entries;
    // The target does not exist, so this is recognised as a link only if the entry itself is
    // examined and not what it points to.
    fs::create_symlink(entries.dir.path() / "nowhere", entries.dir.path() / "dangling");
    // No kind does not mean readable: the folder and the missing path give none either, and it is
    // the read itself that reports them, as the next test shows.
    const std::pair<fs::path, std::optional<std::string_view>> cases[] = {
        {entries.file, std::nullopt},
        {entries.folder, std::nullopt},
        {entries.dir.path() / "missing", std::nullopt},
        {entries.link, "a symbolic link"},
        {entries.folder_link, "a symbolic link"},
        {entries.dir.path() / "dangling", "a symbolic link"},
        {entries.pipe, "a named pipe"},
        {entries.socket, "a socket"},
        {"/dev/null", "a device"},
    };
    for (const auto& [path, kind] : cases) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(unreadable_entry_kind(path), kind);
    }
}

TEST(FileRead, ReadsOnlyRegularFilesAndNeverWaitsOnAPipe) {
    SpecialEntries entries;
    const fs::path empty = entries.dir.path() / "empty";
    test::write_file(empty, "");
    // The messages come from two places. "Is a directory", "No such device or address" and "No
    // such file or directory" are system error texts, the second being what Linux gives for
    // opening a socket by path. The others are the reader's own words. An empty file is a success
    // with empty contents, not an error.
    const std::pair<fs::path, Result<std::string, std::string>> cases[] = {
        {entries.file, std::string("contents")},
        {empty, std::string()},
        {entries.folder, make_unexpected(std::string("Is a directory"))},
        {entries.link, make_unexpected(std::string("is a symbolic link"))},
        {entries.folder_link, make_unexpected(std::string("is a symbolic link"))},
        {entries.pipe, make_unexpected(std::string("not a regular file"))},
        {entries.socket, make_unexpected(std::string("No such device or address"))},
        {"/dev/null", make_unexpected(std::string("not a regular file"))},
        {entries.dir.path() / "missing", make_unexpected(std::string("No such file or directory"))},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path.string());
        // Runs on its own thread so that a blocked open cannot hang the test, and takes its own
        // copy of the path.
        auto read = std::async(std::launch::async, [p = path] { return read_regular_file(p); });
        if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Let a reader stuck in open() go (a writer appears), then fail.
            UniqueFd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
            ADD_FAILURE() << "the read waited on the entry";
        }
        EXPECT_EQ(read.get(), expected);
    }
}

// /proc/self/mem reads this process's memory: a range whose second page is unmapped gives the
// first page, then EIO, the way a disk that fails part-way does.
TEST(FileRead, AReadThatFailsPartWayIsAnErrorNotAShorterFile) {
    // The page size is asked for because it differs between machines, and unmapping works in whole
    // pages.
    const long page = ::sysconf(_SC_PAGESIZE);
    void* mapped =
        ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    std::memset(mapped, 'x', page);
    // Leaves a hole right behind the filled page. With 4096-byte pages, the bytes from 4096 on can
    // no longer be read.
    ASSERT_EQ(::munmap(static_cast<char*>(mapped) + page, page), 0);

    UniqueFd mem(::open("/proc/self/mem", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(mem.get(), 0);
    // In /proc/self/mem the file offset is the memory address, so seeking to the mapping makes the
    // next read start at its first byte.
    ASSERT_EQ(::lseek(mem.get(), reinterpret_cast<off_t>(mapped), SEEK_SET),
              reinterpret_cast<off_t>(mapped));
    // Reads on from the descriptor's current position, which is why the seek comes first. The
    // remaining page is released before the result is judged, so a failed assertion does not leave
    // it mapped.
    auto read = read_descriptor(mem.get());
    ::munmap(mapped, page);
    ASSERT_FALSE(read) << "read " << read->size() << " bytes and called it the whole file";
    EXPECT_EQ(read.error(), "Input/output error");
}

TEST(FileRead, ADescriptorWhoseReadFailsAtOnceIsAnError) {
    TempDir dir;
    // Linux lets a directory be opened for reading but refuses read() on it, which gives a valid
    // descriptor whose very first read fails. Here no data comes before the error, unlike in the
    // test above.
    UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(folder.get(), 0);
    auto read = read_descriptor(folder.get());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "Is a directory");
}

}  // namespace
}  // namespace quorvy
