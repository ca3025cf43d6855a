// The transfers that carry on: reads that end at the file's end, writes that the system takes
// in parts or that a signal interrupts, and the errno of a call that fails.
#include "base/system.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "test_support.h"

namespace {

TEST(ReadAt, StopsAtTheEndOfTheFileOrAtAFailure)
{
    const std::string path = temp_path("read_at.bin");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    int error_number = -1;
    ASSERT_EQ(WriteAt(fd, "0123456789", 10, 0, &error_number), 10u);
    EXPECT_EQ(error_number, 0);
    struct Case {
        const char *why;
        int fd;
        uint64_t offset;
        size_t bytes;
        size_t moved;
        const char *text;
        int error_number;
    } cases[] = {
        {"all of it", fd, 0, 10, 10, "0123456789", 0},
        {"a part inside", fd, 3, 4, 4, "3456", 0},
        {"past the end: what there is, and no error", fd, 6, 10, 4, "6789", 0},
        {"at or beyond the end: nothing", fd, 10, 5, 0, "", 0},
        {"far beyond 4 GB", fd, 1ULL << 40, 5, 0, "", 0},
        {"a closed descriptor: its errno", -1, 0, 5, 0, "", EBADF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        char buffer[16] = {};
        EXPECT_EQ(ReadAt(c.fd, buffer, c.bytes, c.offset, &error_number), c.moved);
        EXPECT_EQ(std::string(buffer, c.moved), c.text);
        EXPECT_EQ(error_number, c.error_number);
    }
    close(fd);
}

TEST(WriteAll, AFullDeviceIsNoSpaceAndABadDescriptorItsErrno)
{
    int error_number = 0;
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    EXPECT_EQ(WriteAll(full, "abc", 3, &error_number), 0u);
    EXPECT_EQ(error_number, ENOSPC);
    close(full);
    EXPECT_EQ(WriteAll(-1, "abc", 3, &error_number), 0u);
    EXPECT_EQ(error_number, EBADF);
    EXPECT_EQ(WriteAt(-1, "abc", 3, 0, &error_number), 0u);
    EXPECT_EQ(error_number, EBADF);
}

std::atomic<int> signals_caught{0};
void CountSignal(int) { signals_caught++; }

// A pipe holds 64 KB: writing 2 MB into it blocks until a slow reader drains it, and a
// signal whose handler does not restart calls (no SA_RESTART) cuts each blocked write short
// or fails it with EINTR. Every byte must still arrive once, in order.
TEST(WriteAll, CarriesOnThroughSignalsAndPartialWrites)
{
    struct sigaction action = {}, before = {};
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);

    std::string data(2 << 20, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 131 + i / 977);
    std::string received;
    std::thread reader([&] {
        // Nothing is read until signals have reached the writer blocked on the full pipe, so
        // that the write is interrupted however the threads are scheduled (at most 10 s).
        for (int waited = 0; waited < 10000 && signals_caught.load() < 3; waited++)
            usleep(1000);
        char buffer[8192];
        ssize_t n;
        while ((n = read(ends[0], buffer, sizeof buffer)) != 0) {
            if (n > 0)
                received.append(buffer, (size_t)n);
            usleep(20);  // slower than the writer, so that its writes block
        }
    });
    std::atomic<bool> done{false};
    const pthread_t writer = pthread_self();
    std::thread signaller([&] {
        while (!done) {
            pthread_kill(writer, SIGUSR1);
            usleep(200);
        }
    });
    int error_number = -1;
    const size_t moved = WriteAll(ends[1], data.data(), data.size(), &error_number);
    done = true;
    signaller.join();
    close(ends[1]);
    reader.join();
    close(ends[0]);
    sigaction(SIGUSR1, &before, nullptr);

    EXPECT_EQ(moved, data.size());
    EXPECT_EQ(error_number, 0);
    EXPECT_GT(signals_caught.load(), 0);
    EXPECT_TRUE(received == data) << "received " << received.size() << " of " << data.size() << " bytes";
}

} // namespace
