// The device library's shared core: the nodes' state, the next definitions of the
// interposed calls, and what the interposition, request and buffer queue parts share.
#pragma once

#include "control.h"
#include "frames.h"
#include "scenario.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

#define VCAM_EXPORT extern "C" __attribute__((visibility("default")))

namespace vcam {

using Clock = std::chrono::steady_clock;

template <typename F> F nextSymbol(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The next definitions in the lookup order (umockdev's, then libc's).
struct Real {
    int (*open)(const char *, int, ...) = nextSymbol<decltype(open)>("open");
    int (*open64)(const char *, int, ...) = nextSymbol<decltype(open64)>("open64");
    int (*openat)(int, const char *, int, ...) = nextSymbol<decltype(openat)>("openat");
    int (*openat64)(int, const char *, int, ...) = nextSymbol<decltype(openat64)>("openat64");
    int (*open_2)(const char *, int) = nextSymbol<decltype(open_2)>("__open_2");
    int (*open64_2)(const char *, int) = nextSymbol<decltype(open64_2)>("__open64_2");
    int (*openat_2)(int, const char *, int) = nextSymbol<decltype(openat_2)>("__openat_2");
    int (*openat64_2)(int, const char *, int) = nextSymbol<decltype(openat64_2)>("__openat64_2");
    int (*close)(int) = nextSymbol<decltype(close)>("close");
    int (*ioctl)(int, unsigned long, ...) = nextSymbol<decltype(ioctl)>("ioctl");
    void *(*mmap)(void *, size_t, int, int, int, off_t) = nextSymbol<decltype(mmap)>("mmap");
    void *(*mmap64)(void *, size_t, int, int, int,
                    off64_t) = nextSymbol<decltype(mmap64)>("mmap64");
    int (*munmap)(void *, size_t) = nextSymbol<decltype(munmap)>("munmap");
    int (*stat)(const char *, struct stat *) = nextSymbol<decltype(stat)>("stat");
    int (*lstat)(const char *, struct stat *) = nextSymbol<decltype(lstat)>("lstat");
    int (*fstat)(int, struct stat *) = nextSymbol<decltype(fstat)>("fstat");
    int (*fstatat)(int, const char *, struct stat *,
                   int) = nextSymbol<decltype(fstatat)>("fstatat");
    int (*stat64)(const char *, struct stat64 *) = nextSymbol<decltype(stat64)>("stat64");
    int (*lstat64)(const char *, struct stat64 *) = nextSymbol<decltype(lstat64)>("lstat64");
    int (*fstat64)(int, struct stat64 *) = nextSymbol<decltype(fstat64)>("fstat64");
    int (*fstatat64)(int, const char *, struct stat64 *,
                     int) = nextSymbol<decltype(fstatat64)>("fstatat64");
    int (*statx)(int, const char *, int, unsigned,
                 struct statx *) = nextSymbol<decltype(statx)>("statx");
    int (*fcntl)(int, int, ...) = nextSymbol<decltype(fcntl)>("fcntl");
    int (*dup)(int) = nextSymbol<decltype(dup)>("dup");
    int (*dup2)(int, int) = nextSymbol<decltype(dup2)>("dup2");
    int (*dup3)(int, int, int) = nextSymbol<decltype(dup3)>("dup3");
    ssize_t (*read)(int, void *, size_t) = nextSymbol<decltype(read)>("read");
    int (*poll)(struct pollfd *, nfds_t, int) = nextSymbol<decltype(poll)>("poll");
    int (*ppoll)(struct pollfd *, nfds_t, const struct timespec *,
                 const sigset_t *) = nextSymbol<decltype(ppoll)>("ppoll");
    int (*epoll_ctl)(int, int, int,
                     struct epoll_event *) = nextSymbol<decltype(epoll_ctl)>("epoll_ctl");
    int (*epoll_wait)(int, struct epoll_event *, int,
                      int) = nextSymbol<decltype(epoll_wait)>("epoll_wait");
    int (*epoll_pwait)(int, struct epoll_event *, int, int,
                       const sigset_t *) = nextSymbol<decltype(epoll_pwait)>("epoll_pwait");
    int (*epoll_pwait2)(int, struct epoll_event *, int, const struct timespec *,
                        const sigset_t *) = nextSymbol<decltype(epoll_pwait2)>("epoll_pwait2");
    int (*access)(const char *, int) = nextSymbol<decltype(access)>("access");
    int (*faccessat)(int, const char *, int, int) = nextSymbol<decltype(faccessat)>("faccessat");
};

inline const Real &real() {
    static const Real r;
    return r;
}

constexpr int v4lMajor = 81;
constexpr size_t keptFramesBytes = 96u << 20;
constexpr size_t keptFramesMax = 64;
constexpr size_t callLogMax = 200000;

// A buffer of the queue, in one of the places videobuf2 keeps it.
enum class Place { User, Queued, Done };

struct Buffer {
    uint32_t offset = 0, length = 0, bytesused = 0, sequence = 0;
    Place place = Place::User;
    bool error = false;  // came back unfilled (unplugged) or damaged in transfer
    bool failed = false; // its frame could not be made (VIDIOC_DQBUF says EIO)
    long number = -1;    // the frame it holds
    int maps = 0;
    timeval timestamp{};
};

struct FrameKey {
    long number = -1;
    uint32_t fourcc = 0;
    int width = 0, height = 0;
    bool operator==(const FrameKey &o) const {
        return number == o.number && fourcc == o.fourcc && width == o.width && height == o.height;
    }
};

struct OpenFile;

struct Device {
    Node cfg;
    uint32_t allCaps = 0; // capabilities of the whole USB device the node belongs to

    std::mutex m;
    std::condition_variable cv;
    bool detached = false; // the scenario was replaced; the node is gone
    uint32_t fourcc = 0;
    int width = 0, height = 0;
    int fps = 15;                    // the rate chosen (S_PARM), among those the size offers
    const OpenFile *owner = nullptr; // the open file that owns the buffer queue
    std::vector<Buffer> buffers;
    int memory = -1;            // memfd holding the buffers, shared by every mapping
    int memoryNumber = 0;       // counts the memories made, to tell old mappings apart
    std::deque<uint32_t> queue; // queued, waiting for a frame
    std::deque<uint32_t> done;  // filled, waiting to be dequeued
    bool streaming = false;
    bool waitingForBuffers = true; // nothing queued since the buffers were requested
    uint32_t sequence = 0;
    Clock::time_point due;
    long delivered = 0;
    bool unplugged = false; // the camera is not plugged in: unplugged, or not yet plugged
    bool removed = false;   // udev no longer lists it (or never did)
    std::map<std::string, int> callCounts;
    int opens = 0, handles = 0, maps = 0;
    std::vector<OpenFile *> files;
    int priorities[4] = {}; // open files at each V4L2 priority

    // The producer thread fills queued buffers on the node's clock, whether or not they
    // are dequeued, and makes the next frame while it waits.
    std::thread producer;
    bool stopProducer = false;
    FrameKey readyKey;
    bool readyOk = false;
    Frame ready;
    std::string producerError;
    std::unique_ptr<FrameMaker> maker;

    std::deque<Frame> kept;
    size_t keptBytes = 0;

    ~Device();
    void stop();
};

// One open() of a node, shared by the descriptors dup'ed from it, as the kernel's struct
// file is. The client's descriptor is the read end of a pipe that holds a byte while
// poll has something to report, so that poll, select and epoll wait in the kernel.
struct OpenFile {
    std::shared_ptr<Device> dev;
    int flags = 0;   // the open flags
    int ready = -1;  // the library's own descriptor of the pipe's read end
    int signal = -1; // the pipe's write end; closed when the camera is unplugged
    ino_t inode = 0; // the pipe's, to recognise descriptors passed on
    bool signalled = false;
    uint32_t priority = V4L2_PRIORITY_DEFAULT;
    ~OpenFile();
};

struct Mapping {
    std::shared_ptr<Device> dev;
    int memory = 0; // the queue memory it maps, by Device::memoryNumber
    uint32_t offset = 0;
    size_t length = 0;
};

// Run-time plugging: the scenario's timed plug and unplug events, and the removals that
// frame counts set off, carried out on a thread of their own and announced to the hook.
struct Hotplug {
    struct Event {
        Clock::time_point at;
        int node = 0;
        bool plug = false;
    };
    std::mutex m;
    std::condition_variable cv;
    std::thread thread;
    bool stop = false;
    std::vector<Event> timeline; // in time order
    std::deque<int> gone;        // nodes unplugged by a frame count, yet to be announced
    vcam_hotplug_hook hook = nullptr;
    void *hookContext = nullptr;
};

struct State {
    std::mutex m;
    Scenario scenario;
    std::vector<std::shared_ptr<Device>> devices;
    std::map<int, std::shared_ptr<OpenFile>> handles; // the client's descriptors of nodes
    std::map<ino_t, std::weak_ptr<OpenFile>> byInode;
    // Whether handles has any, for the calls every program makes all the time (poll, read)
    // to pass on without taking the lock. Set with m held.
    std::atomic<bool> anyHandles{false};
    std::map<uintptr_t, Mapping> mappings;

    Hotplug hotplug;

    std::mutex logMutex;
    std::deque<std::string> calls;
    int logFd = -1;
};

// The library's one state.
State &state();

void writeStderr(const std::string &text);
void logCall(const std::string &line);
std::string errorSuffix(int error);
std::string ioctlName(unsigned cmd);
uint32_t deviceCaps(const Node &n);

std::shared_ptr<Device> makeDevice(const Node &n, const Scenario &scenario);
void ensureInit();
std::shared_ptr<Device> deviceByPath(const char *path);

// Starts the scenario's hot-plug timeline; stops the one before.
void startHotplug(const Scenario &scenario);
void stopHotplug();
// Notes that node `number` was unplugged by its frame count; the hot-plug thread unplugs
// the rest of its camera and announces it.
void announceGone(int number);
// Unplugs the camera of node `number` (all its nodes), or plugs it in (again) as a fresh
// camera, and tells the hook. 0, or -1 if there is no such node or nothing to do.
int unplugCamera(int number);
int plugCamera(int number);
// Adds the nodes of `extra` to the scenario and plugs them in. 0, or -1 with error set.
int plugScenario(const Scenario &extra, std::string &error);
// The V4L2 side of an unplug: every call on the node now fails. Called with d.m held.
void unplugDevice(Device &d);

// Frees the buffer queue that the open file owns. Called with d.m held.
void releaseQueue(Device &d, const OpenFile &f);
// Makes every open file's pipe say what poll should: something to report, or not.
// Called with d.m held.
void updateReadiness(Device &d);
// What poll reports for the node now (POLLIN, POLLERR, POLLHUP...), of `events` asked.
short pollEvents(const OpenFile &f, short events);
void fillBuffer(const Device &d, uint32_t i, v4l2_buffer &b);
Clock::duration frameInterval(const Device &d);
// STREAMON, STREAMOFF and DQBUF as videobuf2 does them. Called with d.m held.
void streamOn(Device &d);
void streamOff(Device &d);
int dequeue(Device &d, std::unique_lock<std::mutex> &lk, v4l2_buffer &b, bool nonblock);
// Starts the producer thread if it isn't running. Called with d.m held.
void startProducer(Device &d);

// The open file of a client's descriptor; with passedOn also of a descriptor that reached
// the client some other way (recognised by the pipe's inode, at the cost of an fstat).
std::shared_ptr<OpenFile> fileByFd(int fd, bool passedOn = true);
std::shared_ptr<Device> deviceByFd(int fd);
// A new descriptor of an open file (dup), and a descriptor that is closed (or replaced by
// dup2): the file it referred to, to be let go of outside the library's locks.
void adoptDescriptor(int fd, const std::shared_ptr<OpenFile> &f);
std::shared_ptr<OpenFile> forgetDescriptor(int fd);
// Forgets the epoll registrations of a descriptor that is closed (an epoll instance's or
// a node's).
void forgetEpoll(int fd);
// The lock of the epoll registrations, the last one the library takes.
std::mutex &epollMutex();

// A system call made directly, past every interposed function (umockdev's too): -1 with
// errno set on failure.
long rawSyscall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0,
                long f = 0);

// Handles a request on a node and logs it. Returns 0 or minus the errno.
int videoIoctl(OpenFile &f, unsigned cmd, void *arg, bool nonblock);

} // namespace vcam
