// A node's descriptor as the kernel's: poll, select and epoll report what videobuf2 would
// (an error before streaming, nothing while waiting, a frame, hang-up once unplugged),
// duplicates and descriptors passed on reach the same open file, and closing one in
// another thread leaves a waiting dequeue alone.
#include "v4l2client.h"
#include "vcamtest.h"

#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>

using v4l2test::Client;
using v4l2test::xioctl;
using vcamtest::Cameras;

namespace {

const uint32_t MJPG = V4L2_PIX_FMT_MJPEG;
const char *const node = "/dev/video0";

std::string scenario(const std::string &more = "") {
    return "[video0]\nusb = 1778:0210\nfps = 30\nformat = MJPG 320x240\n" + more;
}

enum class Mechanism { Poll, Ppoll, Select, Epoll };

// What a wait of up to `ms` on fd reports: POLLIN, POLLERR, POLLHUP bits (select can only
// say "readable", given as POLLIN), 0 when nothing came.
short waitOn(Mechanism m, int fd, int ms) {
    switch (m) {
    case Mechanism::Poll: {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) == 1 ? p.revents : 0;
    }
    case Mechanism::Ppoll: {
        pollfd p{fd, POLLIN, 0};
        const timespec t{ms / 1000, (ms % 1000) * 1000000L};
        return ppoll(&p, 1, &t, nullptr) == 1 ? p.revents : 0;
    }
    case Mechanism::Select: {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd, &rd);
        timeval t{ms / 1000, (ms % 1000) * 1000};
        return select(fd + 1, &rd, nullptr, nullptr, &t) == 1 && FD_ISSET(fd, &rd) ? POLLIN : 0;
    }
    case Mechanism::Epoll: {
        const int ep = epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = 0x1234;
        short out = 0;
        if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0) {
            epoll_event got{};
            if (epoll_wait(ep, &got, 1, ms) == 1 && got.data.u64 == 0x1234)
                out = static_cast<short>(got.events);
        } else {
            out = -1;
        }
        close(ep);
        return out;
    }
    }
    return -1;
}

struct ReadinessCase {
    const char *name;
    const char *more; // scenario lines
    std::function<void(Cameras &, Client &)> setUp;
    short poll; // what poll reports
};

void requestOnly(Cameras &, Client &c) {
    v4l2_format f;
    uint32_t granted = 0;
    ASSERT_EQ(c.setFormat(MJPG, 320, 240, f), 0);
    ASSERT_EQ(c.request(3, granted), 0);
}

const ReadinessCase readinessCases[] = {
    {"NoBuffers", "", [](Cameras &, Client &) {}, POLLERR},
    {"BuffersNotStreaming", "", requestOnly, POLLERR},
    {"StreamingNothingQueued", "",
     [](Cameras &cameras, Client &c) {
         requestOnly(cameras, c);
         ASSERT_EQ(c.streamOn(), 0);
     },
     POLLERR},
    {"StalledCamera", "fault.stall_after = 0\n",
     [](Cameras &, Client &c) { ASSERT_EQ(c.start(MJPG, 320, 240, 3), 0); }, 0},
    {"FrameWaiting", "",
     [](Cameras &, Client &c) {
         ASSERT_EQ(c.start(MJPG, 320, 240, 3), 0);
         pollfd p{c.fd(), POLLIN, 0};
         ASSERT_EQ(poll(&p, 1, 20000), 1); // the first frame
     },
     POLLIN},
    {"StreamOff", "",
     [](Cameras &, Client &c) {
         ASSERT_EQ(c.start(MJPG, 320, 240, 3), 0);
         ASSERT_EQ(c.streamOff(), 0);
     },
     POLLERR},
    {"Unplugged", "",
     [](Cameras &cameras, Client &c) {
         ASSERT_EQ(c.start(MJPG, 320, 240, 3), 0);
         cameras.unplug(node);
     },
     POLLERR | POLLHUP},
};

class Readiness : public ::testing::TestWithParam<ReadinessCase> {};

TEST_P(Readiness, PollSelectAndEpollReportTheQueuesState) {
    const ReadinessCase &c = GetParam();
    Cameras cameras(scenario(c.more));
    Client client(node);
    ASSERT_GE(client.fd(), 0);
    c.setUp(cameras, client);
    // Nothing to report means the wait runs out; a short one is enough to tell.
    const int ms = c.poll ? 20000 : 150;
    EXPECT_EQ(waitOn(Mechanism::Poll, client.fd(), ms), c.poll);
    EXPECT_EQ(waitOn(Mechanism::Ppoll, client.fd(), ms), c.poll);
    EXPECT_EQ(waitOn(Mechanism::Select, client.fd(), ms), c.poll ? POLLIN : 0);
    EXPECT_EQ(waitOn(Mechanism::Epoll, client.fd(), ms), c.poll);
}

INSTANTIATE_TEST_SUITE_P(States, Readiness, ::testing::ValuesIn(readinessCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The loop of a program that waits for frames with poll and dequeues without blocking.
TEST(Readiness, APollLoopWakesOnceAFrame) {
    Cameras cameras(scenario());
    Client client(node, O_RDWR | O_NONBLOCK);
    ASSERT_EQ(client.start(MJPG, 320, 240, 4), 0);
    int wakes = 0, frames = 0;
    while (frames < 10) {
        pollfd p{client.fd(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 20000), 1);
        ASSERT_EQ(p.revents, POLLIN);
        ++wakes;
        v4l2_buffer b;
        const int e = client.dequeue(b);
        if (e == EAGAIN)
            continue;
        ASSERT_EQ(e, 0);
        ++frames;
        ASSERT_EQ(client.queue(b.index), 0);
    }
    EXPECT_EQ(wakes, frames);
}

// A blocked poll wakes when the stream goes off in another thread, as videobuf2's does.
TEST(Readiness, StreamOffWakesAWaitingPoll) {
    Cameras cameras(scenario("fault.stall_after = 0\n"));
    Client client(node);
    ASSERT_EQ(client.start(MJPG, 320, 240, 3), 0);
    auto waiting = std::async(std::launch::async,
                              [&client] { return waitOn(Mechanism::Poll, client.fd(), 30000); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    ASSERT_EQ(client.streamOff(), 0);
    EXPECT_EQ(waiting.get(), POLLERR);
}

// --- descriptors ----------------------------------------------------------------------

struct DupCase {
    const char *name;
    std::function<int(int)> dup;
};

// Passes fd over a socket to this same process, as a helper process would hand it on.
int passedOn(int fd) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    int received = -1;
    if (sendmsg(pair[0], &msg, 0) == 1 && recvmsg(pair[1], &msg, 0) == 1)
        std::memcpy(&received, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof received);
    close(pair[0]);
    close(pair[1]);
    return received;
}

const DupCase dupCases[] = {
    {"dup", [](int fd) { return dup(fd); }},
    {"dup2", [](int fd) { return dup2(fd, 100); }},
    {"dup3", [](int fd) { return dup3(fd, 101, O_CLOEXEC); }},
    {"F_DUPFD", [](int fd) { return fcntl(fd, F_DUPFD, 50); }},
    {"F_DUPFD_CLOEXEC", [](int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 50); }},
    {"passed_on", passedOn},
};

class Duplicate : public ::testing::TestWithParam<DupCase> {};

TEST_P(Duplicate, IsTheSameOpenFile) {
    Cameras cameras(scenario());
    const int fd = open(node, O_RDWR);
    ASSERT_GE(fd, 0);
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = 320;
    f.fmt.pix.height = 240;
    f.fmt.pix.pixelformat = MJPG;
    ASSERT_EQ(xioctl(fd, VIDIOC_S_FMT, &f), 0);
    v4l2_requestbuffers r{};
    r.count = 2;
    r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    r.memory = V4L2_MEMORY_MMAP;
    ASSERT_EQ(xioctl(fd, VIDIOC_REQBUFS, &r), 0);

    const int copy = GetParam().dup(fd);
    ASSERT_GE(copy, 0);
    EXPECT_EQ(fcntl(copy, F_GETFL) & O_ACCMODE, O_RDWR);
    // The copy owns the queue that the original asked for, and outlives it.
    ASSERT_EQ(close(fd), 0);
    EXPECT_EQ(cameras.state(node).buffers, 2);
    for (uint32_t i = 0; i < 2; ++i) {
        v4l2_buffer b = Client::bufferRecord(i);
        ASSERT_EQ(xioctl(copy, VIDIOC_QBUF, &b), 0);
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(xioctl(copy, VIDIOC_STREAMON, &type), 0);
    v4l2_buffer b = Client::bufferRecord(0);
    ASSERT_EQ(xioctl(copy, VIDIOC_DQBUF, &b), 0);
    pollfd p{copy, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    ASSERT_EQ(close(copy), 0);
    // The last descriptor gone, the queue is freed.
    EXPECT_EQ(cameras.state(node).buffers, 0);
    EXPECT_EQ(cameras.state(node).openHandles, 0);
    EXPECT_FALSE(cameras.state(node).streaming);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, Duplicate, ::testing::ValuesIn(dupCases),
                         [](const auto &info) { return std::string(info.param.name); });

// On Linux a call in progress keeps its file: closing the descriptor in another thread
// does not end a waiting dequeue; turning the stream off does.
TEST(Descriptors, CloseInAnotherThreadDoesNotWakeADequeue) {
    Cameras cameras(scenario("fault.stall_after = 0\n"));
    Client client(node);
    ASSERT_EQ(client.start(MJPG, 320, 240, 3), 0);
    const int other = dup(client.fd());
    ASSERT_GE(other, 0);
    const int fd = client.fd();
    auto blocked = std::async(std::launch::async, [fd] {
        v4l2_buffer b = Client::bufferRecord(0);
        return xioctl(fd, VIDIOC_DQBUF, &b);
    });
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    client.close();
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(xioctl(other, VIDIOC_STREAMOFF, &type), 0);
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(blocked.get(), EINVAL);
    close(other);
}

} // namespace
