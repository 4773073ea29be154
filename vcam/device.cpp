// The virtual camera: preloaded in front of umockdev's library, it answers the open family,
// close, ioctl, mmap/munmap and the stat family for the scenario's /dev/videoN nodes and
// passes every other call on. Each open node is a memfd, so mappings of its buffers are
// ordinary shared memory; frames are written into the buffers with pwrite.
#undef _FORTIFY_SOURCE

#include "control.h"
#include "frames.h"
#include "scenario.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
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
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

#define VCAM_EXPORT extern "C" __attribute__((visibility("default")))

using namespace vcam;
using Clock = std::chrono::steady_clock;

namespace {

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
    int (*access)(const char *, int) = nextSymbol<decltype(access)>("access");
    int (*faccessat)(int, const char *, int, int) = nextSymbol<decltype(faccessat)>("faccessat");
};

const Real &real() {
    static const Real r;
    return r;
}

constexpr int v4lMajor = 81;
constexpr size_t keptFramesBytes = 96u << 20;
constexpr size_t keptFramesMax = 64;
constexpr size_t callLogMax = 200000;

struct Buffer {
    uint32_t offset = 0, length = 0, bytesused = 0, sequence = 0;
    bool queued = false;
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

struct Device {
    Node cfg;
    uint32_t allCaps = 0; // capabilities of the whole USB device the node belongs to

    std::mutex m;
    std::condition_variable cv;
    bool detached = false; // the scenario was replaced; the node is gone
    uint32_t fourcc = 0;
    int width = 0, height = 0;
    int owner = -1; // descriptor that owns the buffer queue
    std::vector<Buffer> buffers;
    std::deque<uint32_t> queue;
    bool streaming = false;
    uint32_t sequence = 0;
    Clock::time_point due;
    long delivered = 0;
    bool unplugged = false;
    std::map<std::string, int> callCounts;
    int opens = 0, handles = 0, maps = 0;

    // The producer thread makes frame `want` while the application works on the last one.
    std::thread producer;
    bool stopProducer = false;
    bool wanted = false;
    FrameKey want, readyKey;
    bool readyOk = false;
    Frame ready;
    std::string producerError;
    std::unique_ptr<FrameMaker> maker;

    std::deque<Frame> kept;
    size_t keptBytes = 0;

    ~Device() { stop(); }
    void stop() {
        {
            std::lock_guard<std::mutex> lk(m);
            stopProducer = true;
        }
        cv.notify_all();
        if (producer.joinable())
            producer.join();
    }
};

struct Handle {
    std::shared_ptr<Device> dev;
};

struct Mapping {
    std::shared_ptr<Device> dev;
    uint32_t offset = 0;
    size_t length = 0;
};

struct State {
    std::mutex m;
    Scenario scenario;
    std::vector<std::shared_ptr<Device>> devices;
    std::map<int, Handle> handles;
    std::map<uintptr_t, Mapping> mappings;

    std::mutex logMutex;
    std::deque<std::string> calls;
    int logFd = -1;
};

// Never destroyed: producer threads and late close() calls may still run at exit.
State &state() {
    static State *s = new State;
    return *s;
}

void writeStderr(const std::string &text) {
    const std::string line = "vcam: " + text + "\n";
    if (::write(2, line.data(), line.size()) < 0) {
        // Nothing more to be done about a lost diagnostic.
    }
}

void logCall(const std::string &line) {
    State &s = state();
    std::lock_guard<std::mutex> lk(s.logMutex);
    s.calls.push_back(line);
    if (s.calls.size() > callLogMax)
        s.calls.pop_front();
    if (s.logFd >= 0) {
        const std::string text = line + "\n";
        if (::write(s.logFd, text.data(), text.size()) < 0) {
            // A full disk only loses the log file.
        }
    }
}

std::string errorSuffix(int error) {
    if (error == 0)
        return {};
    const char *name = errnoName(error);
    return std::string(" -> ") + (name ? name : std::to_string(error));
}

const std::map<unsigned, const char *> &ioctlNames() {
#define N(x)                                                                                       \
    { static_cast<unsigned>(x), #x }
    static const std::map<unsigned, const char *> names = {
        N(VIDIOC_QUERYCAP),
        N(VIDIOC_ENUM_FMT),
        N(VIDIOC_G_FMT),
        N(VIDIOC_S_FMT),
        N(VIDIOC_TRY_FMT),
        N(VIDIOC_REQBUFS),
        N(VIDIOC_QUERYBUF),
        N(VIDIOC_QBUF),
        N(VIDIOC_DQBUF),
        N(VIDIOC_STREAMON),
        N(VIDIOC_STREAMOFF),
        N(VIDIOC_G_PARM),
        N(VIDIOC_S_PARM),
        N(VIDIOC_G_INPUT),
        N(VIDIOC_S_INPUT),
        N(VIDIOC_ENUMINPUT),
        N(VIDIOC_G_STD),
        N(VIDIOC_S_STD),
        N(VIDIOC_ENUMSTD),
        N(VIDIOC_QUERYSTD),
        N(VIDIOC_ENUM_FRAMESIZES),
        N(VIDIOC_ENUM_FRAMEINTERVALS),
        N(VIDIOC_QUERYCTRL),
        N(VIDIOC_QUERY_EXT_CTRL),
        N(VIDIOC_QUERYMENU),
        N(VIDIOC_G_CTRL),
        N(VIDIOC_S_CTRL),
        N(VIDIOC_G_EXT_CTRLS),
        N(VIDIOC_S_EXT_CTRLS),
        N(VIDIOC_TRY_EXT_CTRLS),
        N(VIDIOC_CROPCAP),
        N(VIDIOC_G_CROP),
        N(VIDIOC_S_CROP),
        N(VIDIOC_G_SELECTION),
        N(VIDIOC_S_SELECTION),
        N(VIDIOC_G_PRIORITY),
        N(VIDIOC_S_PRIORITY),
        N(VIDIOC_SUBSCRIBE_EVENT),
        N(VIDIOC_UNSUBSCRIBE_EVENT),
        N(VIDIOC_DQEVENT),
        N(VIDIOC_EXPBUF),
        N(VIDIOC_CREATE_BUFS),
        N(VIDIOC_PREPARE_BUF),
        N(VIDIOC_LOG_STATUS),
        N(VIDIOC_ENUMAUDIO),
        N(VIDIOC_G_AUDIO),
        N(VIDIOC_ENUMOUTPUT),
        N(VIDIOC_G_OUTPUT),
        N(VIDIOC_S_OUTPUT),
        N(VIDIOC_G_TUNER),
        N(VIDIOC_G_FREQUENCY),
        N(VIDIOC_G_JPEGCOMP),
        N(VIDIOC_S_JPEGCOMP),
        N(VIDIOC_ENUM_DV_TIMINGS),
        N(VIDIOC_G_DV_TIMINGS),
        N(VIDIOC_QUERY_DV_TIMINGS),
        N(VIDIOC_DV_TIMINGS_CAP),
        N(VIDIOC_G_EDID),
        N(VIDIOC_G_FBUF),
        N(VIDIOC_G_MODULATOR),
        N(VIDIOC_G_ENC_INDEX),
        N(VIDIOC_ENCODER_CMD),
        N(VIDIOC_DECODER_CMD),
        N(VIDIOC_TRY_DECODER_CMD),
        N(VIDIOC_OVERLAY),
        N(VIDIOC_ENUM_FREQ_BANDS),
    };
#undef N
    return names;
}

std::string ioctlName(unsigned cmd) {
    const auto &names = ioctlNames();
    const auto it = names.find(cmd);
    if (it != names.end())
        return it->second;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", cmd);
    return hex;
}

// --- configuration ---------------------------------------------------------------------

void detachAll(std::vector<std::shared_ptr<Device>> &devices) {
    for (const auto &d : devices) {
        {
            std::lock_guard<std::mutex> lk(d->m);
            d->detached = true;
            d->streaming = false;
        }
        d->cv.notify_all();
        d->stop();
    }
    devices.clear();
}

uint32_t deviceCaps(const Node &n) {
    return (n.kind == Kind::Capture ? V4L2_CAP_VIDEO_CAPTURE : V4L2_CAP_META_CAPTURE) |
           V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
}

void applyScenario(const Scenario &scenario) {
    std::vector<std::shared_ptr<Device>> fresh;
    for (const auto &n : scenario.nodes) {
        auto d = std::make_shared<Device>();
        d->cfg = n;
        d->allCaps = V4L2_CAP_DEVICE_CAPS;
        for (const auto &other : scenario.nodes)
            if (&other == &n || (n.hasUsb && other.hasUsb && other.usbPort == n.usbPort))
                d->allCaps |= deviceCaps(other);
        if (!n.formats.empty()) {
            const Format &f = n.formats.front();
            d->fourcc = f.fourcc;
            d->width = f.stepwise ? f.max.width : f.sizes.empty() ? 640 : f.sizes.front().width;
            d->height = f.stepwise ? f.max.height : f.sizes.empty() ? 480 : f.sizes.front().height;
        }
        fresh.push_back(std::move(d));
    }
    std::vector<std::shared_ptr<Device>> old;
    {
        State &s = state();
        std::lock_guard<std::mutex> lk(s.m);
        old.swap(s.devices);
        s.devices = std::move(fresh);
        s.scenario = scenario;
    }
    detachAll(old);
    State &s = state();
    std::lock_guard<std::mutex> lk(s.logMutex);
    s.calls.clear();
}

void initFromEnvironment() {
    State &s = state();
    if (const char *log = std::getenv("VCAM_LOG"); log && *log) {
        s.logFd = static_cast<int>(
            syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (s.logFd < 0)
            writeStderr(std::string("cannot open the call log ") + log + ": " +
                        std::strerror(errno));
    }
    const char *path = std::getenv("VCAM_SCENARIO");
    if (!path || !*path)
        return;
    std::vector<unsigned char> bytes;
    if (!readWholeFile(path, bytes)) {
        writeStderr(std::string("cannot read the scenario ") + path + ": " + std::strerror(errno));
        return;
    }
    std::string dir = path;
    dir = dir.find('/') == std::string::npos ? "." : dir.substr(0, dir.rfind('/'));
    Scenario scenario;
    std::string error;
    if (!parseScenario(std::string(bytes.begin(), bytes.end()), dir, scenario, error)) {
        writeStderr(std::string(path) + ": " + error);
        return;
    }
    applyScenario(scenario);
}

void ensureInit() {
    static std::once_flag once;
    std::call_once(once, initFromEnvironment);
}

std::shared_ptr<Device> deviceByPath(const char *path) {
    if (!path || std::strncmp(path, "/dev/video", 10) != 0)
        return nullptr;
    ensureInit();
    State &s = state();
    std::lock_guard<std::mutex> lk(s.m);
    for (const auto &d : s.devices)
        if (d->cfg.path() == path)
            return d;
    return nullptr;
}

std::shared_ptr<Device> deviceByFd(int fd) {
    if (fd < 0)
        return nullptr;
    State &s = state();
    std::lock_guard<std::mutex> lk(s.m);
    const auto it = s.handles.find(fd);
    return it == s.handles.end() ? nullptr : it->second.dev;
}

// --- open, close, stat -----------------------------------------------------------------

std::string openFlagsText(int flags) {
    const int mode = flags & O_ACCMODE;
    std::string t = mode == O_RDONLY ? "O_RDONLY" : mode == O_WRONLY ? "O_WRONLY" : "O_RDWR";
    if (flags & O_NONBLOCK)
        t += "|O_NONBLOCK";
    return t;
}

// Returns the new descriptor, or -1 with errno set.
int openNode(const std::shared_ptr<Device> &dev, int flags) {
    Device &d = *dev;
    int error = 0;
    {
        std::lock_guard<std::mutex> lk(d.m);
        ++d.opens;
        if (d.detached || d.unplugged)
            error = ENOENT;
        else if (d.cfg.openError && (d.cfg.openNth == 0 || d.cfg.openNth == d.opens))
            error = d.cfg.openError;
    }
    int fd = -1;
    if (!error) {
        const std::string name = "vcam-video" + std::to_string(d.cfg.number);
        fd = static_cast<int>(
            syscall(SYS_memfd_create, name.c_str(), (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0u));
        if (fd < 0)
            error = errno;
        else if ((flags & O_NONBLOCK) && fcntl(fd, F_SETFL, O_NONBLOCK) != 0)
            error = errno;
    }
    if (!error) {
        {
            std::lock_guard<std::mutex> lk(d.m);
            ++d.handles;
        }
        State &s = state();
        std::lock_guard<std::mutex> lk(s.m);
        s.handles[fd].dev = dev;
    }
    logCall("open " + d.cfg.path() + " " + openFlagsText(flags) + errorSuffix(error));
    if (error) {
        if (fd >= 0)
            syscall(SYS_close, fd);
        errno = error;
        return -1;
    }
    return fd;
}

template <typename Next, typename... Args>
int openCommon(const char *path, int flags, Next next, Args... args) {
    if (const auto d = deviceByPath(path))
        return openNode(d, flags);
    return next(args...);
}

int modeArg(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, int) : 0;
}

// Frees the buffer queue that descriptor fd owns. Called with d.m held.
void releaseQueue(Device &d, int fd) {
    if (d.owner != fd)
        return;
    d.streaming = false;
    d.buffers.clear();
    d.queue.clear();
    d.owner = -1;
    d.cv.notify_all();
}

template <typename St> void fillNodeStat(const Device &d, St *st) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFCHR | 0660;
    st->st_rdev = makedev(v4lMajor, static_cast<unsigned>(d.cfg.number));
    st->st_nlink = 1;
    st->st_gid = 44; // the usual "video" group
    st->st_blksize = 4096;
    st->st_ino = 1000 + static_cast<unsigned>(d.cfg.number);
    st->st_dev = makedev(0, 5);
}

bool nodePresent(const std::shared_ptr<Device> &d) {
    std::lock_guard<std::mutex> lk(d->m);
    return !d->detached && !d->unplugged;
}

// Whether a stat-family call is about its descriptor rather than a path.
bool byDescriptor(int flags, const char *path) {
    return (flags & AT_EMPTY_PATH) && path && !*path;
}

// The node a stat-family call names, by descriptor or by path, if any.
std::shared_ptr<Device> statTarget(int dirfd, const char *path, int flags) {
    if (byDescriptor(flags, path))
        return deviceByFd(dirfd);
    return deviceByPath(path);
}

// Answers a stat-family call for a node (0, or -1 with ENOENT for one that is gone), or
// returns 1 when the call is not about a node and goes on to the system.
template <typename St> int statNode(int dirfd, const char *path, int flags, St *st) {
    const auto d = statTarget(dirfd, path, flags);
    if (!d)
        return 1;
    if (!byDescriptor(flags, path) && !nodePresent(d)) {
        errno = ENOENT;
        return -1;
    }
    fillNodeStat(*d, st);
    return 0;
}

// --- V4L2 --------------------------------------------------------------------------------

const Format *findFormat(const Node &n, uint32_t fourcc) {
    for (const auto &f : n.formats)
        if (f.fourcc == fourcc)
            return &f;
    return nullptr;
}

// The supported size nearest to w x h: the one whose area differs least from the request,
// counting the parts of either rectangle outside the other.
FrameSize nearestSize(const Format &f, int w, int h) {
    if (f.stepwise) {
        auto fit = [](int v, int lo, int hi, int step) {
            v = std::min(std::max(v, lo), hi);
            if (step > 1)
                v = lo + (v - lo + step / 2) / step * step;
            return std::min(v, hi);
        };
        return {fit(w, f.min.width, f.max.width, f.step.width),
                fit(h, f.min.height, f.max.height, f.step.height)};
    }
    FrameSize best = f.sizes.front();
    long bestScore = -1;
    for (const auto &s : f.sizes) {
        const long overlap = static_cast<long>(std::min(s.width, w)) * std::min(s.height, h);
        const long score =
            static_cast<long>(s.width) * s.height + static_cast<long>(w) * h - 2 * overlap;
        if (bestScore < 0 || score < bestScore) {
            best = s;
            bestScore = score;
        }
    }
    return best;
}

bool sizeOffered(const Format &f, int w, int h) {
    if (f.stepwise)
        return w >= f.min.width && w <= f.max.width && h >= f.min.height && h <= f.max.height;
    for (const auto &s : f.sizes)
        if (s.width == w && s.height == h)
            return true;
    return false;
}

const char *formatDescription(uint32_t fourcc) {
    switch (fourcc) {
    case V4L2_PIX_FMT_MJPEG:
        return "Motion-JPEG";
    case V4L2_PIX_FMT_YUYV:
        return "YUYV 4:2:2";
    case V4L2_PIX_FMT_H264:
        return "H.264";
    case V4L2_PIX_FMT_NV12:
        return "Y/UV 4:2:0";
    default:
        return nullptr;
    }
}

void fillPix(const Device &d, uint32_t fourcc, int w, int h, v4l2_pix_format &p) {
    std::memset(&p, 0, sizeof p);
    p.width = static_cast<uint32_t>(w);
    p.height = static_cast<uint32_t>(h);
    p.pixelformat = fourcc;
    p.field = V4L2_FIELD_NONE;
    p.bytesperline = fourcc == V4L2_PIX_FMT_MJPEG ? 0 : static_cast<uint32_t>(w) * 2;
    p.sizeimage = FrameMaker::bufferSize(d.cfg, fourcc, w, h);
    p.colorspace = V4L2_COLORSPACE_SRGB;
    p.priv = V4L2_PIX_FMT_PRIV_MAGIC;
}

void fillMeta(v4l2_format &f) {
    std::memset(&f.fmt, 0, sizeof f.fmt);
    f.fmt.meta.dataformat = V4L2_META_FMT_UVC;
    f.fmt.meta.buffersize = 10240;
}

timeval toTimeval(Clock::time_point t) {
    // steady_clock is CLOCK_MONOTONIC on Linux, as V4L2 timestamps are.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch());
    return {static_cast<time_t>(us.count() / 1000000),
            static_cast<suseconds_t>(us.count() % 1000000)};
}

void fillBuffer(const Device &d, uint32_t i, bool done, v4l2_buffer &b) {
    const Buffer &buf = d.buffers[i];
    const uint32_t type = b.type;
    std::memset(&b, 0, sizeof b);
    b.index = i;
    b.type = type;
    b.memory = V4L2_MEMORY_MMAP;
    b.bytesused = buf.bytesused;
    b.field = V4L2_FIELD_NONE;
    b.timestamp = buf.timestamp;
    b.sequence = buf.sequence;
    b.m.offset = buf.offset;
    b.length = buf.length;
    b.flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_SOE;
    if (buf.queued)
        b.flags |= V4L2_BUF_FLAG_QUEUED;
    if (done)
        b.flags |= V4L2_BUF_FLAG_DONE;
    if (buf.maps > 0)
        b.flags |= V4L2_BUF_FLAG_MAPPED;
}

void producerLoop(Device *d) {
    std::unique_lock<std::mutex> lk(d->m);
    for (;;) {
        d->cv.wait(lk, [d] { return d->stopProducer || (d->wanted && !(d->readyKey == d->want)); });
        if (d->stopProducer)
            return;
        const FrameKey key = d->want;
        lk.unlock();
        Frame frame;
        std::string error;
        const bool ok = d->maker->make(key.number, key.fourcc, key.width, key.height, frame, error);
        lk.lock();
        d->ready = std::move(frame);
        d->readyKey = key;
        d->readyOk = ok;
        d->producerError = error;
        d->cv.notify_all();
    }
}

// Asks the producer for the node's next frame in the current format. Called with d.m held.
void wantNext(Device &d) {
    d.want = {d.delivered, d.fourcc, d.width, d.height};
    d.wanted = true;
    if (!d.producer.joinable()) {
        d.maker = std::make_unique<FrameMaker>(d.cfg);
        d.producer = std::thread(producerLoop, &d);
    }
    d.cv.notify_all();
}

Clock::duration frameInterval(const Device &d) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / d.cfg.fps));
}

void keepFrame(Device &d, Frame &&f) {
    d.keptBytes += f.bytes.size();
    d.kept.push_back(std::move(f));
    while (d.kept.size() > 2 && (d.keptBytes > keptFramesBytes || d.kept.size() > keptFramesMax)) {
        d.keptBytes -= d.kept.front().bytes.size();
        d.kept.pop_front();
    }
}

int dequeue(int fd, Device &d, std::unique_lock<std::mutex> &lk, v4l2_buffer &b, bool nonblock) {
    for (;;) {
        if (d.detached || d.unplugged)
            return -ENODEV;
        if (!d.streaming)
            return -EINVAL;
        if (d.cfg.unplugAfter >= 0 && d.delivered >= d.cfg.unplugAfter) {
            d.unplugged = true;
            d.cv.notify_all();
            return -ENODEV;
        }
        const bool stalled = d.cfg.stallAfter >= 0 && d.delivered >= d.cfg.stallAfter;
        if (stalled || d.queue.empty()) {
            if (nonblock)
                return -EAGAIN;
            d.cv.wait(lk);
            continue;
        }
        if (Clock::now() < d.due) {
            if (nonblock)
                return -EAGAIN;
            d.cv.wait_until(lk, d.due);
            continue;
        }
        const FrameKey key{d.delivered, d.fourcc, d.width, d.height};
        if (!(d.want == key) || !d.wanted)
            wantNext(d);
        if (!(d.readyKey == key)) {
            d.cv.wait(lk);
            continue;
        }
        break;
    }
    if (!d.readyOk) {
        writeStderr("video" + std::to_string(d.cfg.number) + ": " + d.producerError);
        return -EIO;
    }
    const uint32_t i = d.queue.front();
    d.queue.pop_front();
    Buffer &buf = d.buffers[i];
    buf.queued = false;
    Frame frame = std::move(d.ready);
    d.readyKey = FrameKey{};
    const size_t n = std::min<size_t>(frame.bytes.size(), buf.length);
    if (n > 0 && pwrite(fd, frame.bytes.data(), n, buf.offset) != static_cast<ssize_t>(n))
        return -EIO;
    buf.bytesused = static_cast<uint32_t>(n);
    buf.timestamp = toTimeval(d.due);
    buf.sequence = d.sequence++;
    const long number = d.delivered++;
    keepFrame(d, std::move(frame));

    const auto interval = frameInterval(d);
    const auto now = Clock::now();
    d.due += interval;
    // After a pause, catch up by at most the queued buffers' worth of frames, as a driver
    // whose buffers filled up meanwhile would.
    const auto floor =
        now - interval * static_cast<long>(std::max<size_t>(1, d.buffers.size()) - 1);
    if (d.due < floor)
        d.due = floor;
    wantNext(d);

    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fillBuffer(d, i, true, b);
    if (d.cfg.badIndexFrame == number)
        b.index = static_cast<uint32_t>(d.cfg.badIndex);
    return 0;
}

// The arguments of a request as the log shows them, read before the call changes them.
std::string requestDetail(unsigned cmd, const void *arg) {
    if (!arg)
        return {};
    switch (cmd) {
    case VIDIOC_TRY_FMT:
    case VIDIOC_S_FMT: {
        const auto *f = static_cast<const v4l2_format *>(arg);
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return {};
        return " " + fourccText(f->fmt.pix.pixelformat) + " " + std::to_string(f->fmt.pix.width) +
               "x" + std::to_string(f->fmt.pix.height);
    }
    case VIDIOC_REQBUFS:
        return " count=" + std::to_string(static_cast<const v4l2_requestbuffers *>(arg)->count);
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF:
        return " index=" + std::to_string(static_cast<const v4l2_buffer *>(arg)->index);
    case VIDIOC_S_INPUT:
        return " index=" + std::to_string(*static_cast<const int *>(arg));
    default:
        return {};
    }
}

int handleIoctl(int fd, Device &d, std::unique_lock<std::mutex> &lk, unsigned cmd, void *arg,
                std::string &detail, bool nonblock) {
    if (d.detached || d.unplugged)
        return -ENODEV;
    const std::string name = ioctlName(cmd);
    const int count = ++d.callCounts[name];
    for (const auto &f : d.cfg.ioctlFaults)
        if (f.name == name && (f.nth == 0 || f.nth == count))
            return -f.error;
    if (!arg && _IOC_SIZE(cmd) > 0)
        return -EFAULT;

    const bool capture = d.cfg.kind == Kind::Capture;
    const auto videoType = [&](uint32_t type) {
        return capture && type == V4L2_BUF_TYPE_VIDEO_CAPTURE;
    };
    switch (cmd) {
    case VIDIOC_QUERYCAP: {
        auto *c = static_cast<v4l2_capability *>(arg);
        std::memset(c, 0, sizeof *c);
        std::strncpy(reinterpret_cast<char *>(c->driver), d.cfg.driver.c_str(),
                     sizeof c->driver - 1);
        std::strncpy(reinterpret_cast<char *>(c->card), d.cfg.card.c_str(), sizeof c->card - 1);
        std::strncpy(reinterpret_cast<char *>(c->bus_info), d.cfg.busInfo.c_str(),
                     sizeof c->bus_info - 1);
        c->version = d.cfg.version;
        c->device_caps = deviceCaps(d.cfg);
        c->capabilities = d.allCaps | c->device_caps;
        return 0;
    }
    case VIDIOC_ENUM_FMT: {
        auto *f = static_cast<v4l2_fmtdesc *>(arg);
        const uint32_t index = f->index, type = f->type;
        uint32_t fourcc = 0, flags = 0;
        std::string text;
        if (videoType(type) && index < d.cfg.formats.size()) {
            fourcc = d.cfg.formats[index].fourcc;
            flags = fourcc == V4L2_PIX_FMT_MJPEG ? V4L2_FMT_FLAG_COMPRESSED : 0;
            const char *desc = formatDescription(fourcc);
            text = desc ? desc : fourccText(fourcc);
        } else if (!capture && type == V4L2_BUF_TYPE_META_CAPTURE && index == 0) {
            fourcc = V4L2_META_FMT_UVC;
            text = "UVC Payload Header Metadata";
        } else {
            return -EINVAL;
        }
        std::memset(f, 0, sizeof *f);
        f->index = index;
        f->type = type;
        f->flags = flags;
        f->pixelformat = fourcc;
        std::strncpy(reinterpret_cast<char *>(f->description), text.c_str(),
                     sizeof f->description - 1);
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        if (!capture)
            return -ENOTTY;
        auto *s = static_cast<v4l2_frmsizeenum *>(arg);
        const Format *f = findFormat(d.cfg, s->pixel_format);
        if (!f)
            return -EINVAL;
        const uint32_t index = s->index;
        std::memset(reinterpret_cast<char *>(s) + offsetof(v4l2_frmsizeenum, type), 0,
                    sizeof *s - offsetof(v4l2_frmsizeenum, type));
        if (f->stepwise) {
            if (index != 0)
                return -EINVAL;
            const bool continuous = f->step.width == 1 && f->step.height == 1;
            s->type = continuous ? V4L2_FRMSIZE_TYPE_CONTINUOUS : V4L2_FRMSIZE_TYPE_STEPWISE;
            s->stepwise = {
                static_cast<uint32_t>(f->min.width),  static_cast<uint32_t>(f->max.width),
                static_cast<uint32_t>(f->step.width), static_cast<uint32_t>(f->min.height),
                static_cast<uint32_t>(f->max.height), static_cast<uint32_t>(f->step.height)};
            return 0;
        }
        if (index >= f->sizes.size())
            return -EINVAL;
        s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        s->discrete.width = static_cast<uint32_t>(f->sizes[index].width);
        s->discrete.height = static_cast<uint32_t>(f->sizes[index].height);
        return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
        if (!capture)
            return -ENOTTY;
        auto *iv = static_cast<v4l2_frmivalenum *>(arg);
        const Format *f = findFormat(d.cfg, iv->pixel_format);
        if (!f || iv->index != 0 ||
            !sizeOffered(*f, static_cast<int>(iv->width), static_cast<int>(iv->height)))
            return -EINVAL;
        iv->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        iv->discrete = {1, static_cast<uint32_t>(d.cfg.fps)};
        std::memset(iv->reserved, 0, sizeof iv->reserved);
        return 0;
    }
    case VIDIOC_G_FMT:
    case VIDIOC_TRY_FMT:
    case VIDIOC_S_FMT: {
        auto *f = static_cast<v4l2_format *>(arg);
        if (!capture && f->type == V4L2_BUF_TYPE_META_CAPTURE) {
            fillMeta(*f);
            return 0;
        }
        if (!videoType(f->type))
            return -EINVAL;
        if (cmd == VIDIOC_G_FMT) {
            fillPix(d, d.fourcc, d.width, d.height, f->fmt.pix);
            return 0;
        }
        const Format *fmt = findFormat(d.cfg, f->fmt.pix.pixelformat);
        if (!fmt)
            fmt = &d.cfg.formats.front();
        const FrameSize size = nearestSize(*fmt, static_cast<int>(f->fmt.pix.width),
                                           static_cast<int>(f->fmt.pix.height));
        if (cmd == VIDIOC_S_FMT) {
            if (!d.buffers.empty())
                return -EBUSY;
            d.fourcc = fmt->fourcc;
            d.width = size.width;
            d.height = size.height;
        }
        fillPix(d, fmt->fourcc, size.width, size.height, f->fmt.pix);
        return 0;
    }
    case VIDIOC_REQBUFS: {
        auto *r = static_cast<v4l2_requestbuffers *>(arg);
        if (!videoType(r->type) || r->memory != V4L2_MEMORY_MMAP)
            return -EINVAL;
        if (d.owner != -1 && d.owner != fd)
            return -EBUSY;
        if (d.streaming)
            return -EBUSY;
        std::memset(r->reserved, 0, sizeof r->reserved);
        r->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
        d.buffers.clear();
        d.queue.clear();
        d.owner = -1;
        if (r->count == 0)
            return 0;
        const uint32_t count = d.cfg.buffers > 0 ? static_cast<uint32_t>(d.cfg.buffers)
                                                 : std::min<uint32_t>(r->count, 32);
        const uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
        const uint32_t length = FrameMaker::bufferSize(d.cfg, d.fourcc, d.width, d.height);
        const uint32_t stride = (length + page - 1) / page * page;
        struct stat st {};
        if (real().fstat(fd, &st) != 0)
            return -errno;
        const off_t needed = static_cast<off_t>(stride) * count;
        if (st.st_size < needed && ftruncate(fd, needed) != 0)
            return -ENOMEM;
        d.buffers.resize(count);
        for (uint32_t i = 0; i < count; ++i) {
            d.buffers[i].offset = i * stride;
            d.buffers[i].length = length;
        }
        d.owner = fd;
        r->count = count;
        return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF:
    case VIDIOC_DQBUF: {
        auto *b = static_cast<v4l2_buffer *>(arg);
        if (!videoType(b->type))
            return -EINVAL;
        if (cmd == VIDIOC_QUERYBUF) {
            if (b->index >= d.buffers.size())
                return -EINVAL;
            fillBuffer(d, b->index, false, *b);
            return 0;
        }
        if (b->memory != V4L2_MEMORY_MMAP)
            return -EINVAL;
        if (d.owner != fd)
            return d.owner == -1 ? -EINVAL : -EBUSY;
        if (cmd == VIDIOC_DQBUF) {
            const int r = dequeue(fd, d, lk, *b, nonblock);
            if (r == 0)
                detail = " index=" + std::to_string(b->index);
            return r;
        }
        if (b->index >= d.buffers.size() || d.buffers[b->index].queued)
            return -EINVAL;
        d.buffers[b->index].queued = true;
        d.queue.push_back(b->index);
        fillBuffer(d, b->index, false, *b);
        d.cv.notify_all();
        return 0;
    }
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: {
        const auto type = *static_cast<const int *>(arg);
        if (!videoType(static_cast<uint32_t>(type)))
            return -EINVAL;
        if (d.owner != -1 && d.owner != fd)
            return -EBUSY;
        if (cmd == VIDIOC_STREAMOFF) {
            d.streaming = false;
            for (auto &buf : d.buffers)
                buf.queued = false;
            d.queue.clear();
            d.cv.notify_all();
            return 0;
        }
        if (d.buffers.empty())
            return -EINVAL;
        if (d.streaming)
            return 0;
        d.streaming = true;
        d.sequence = 0;
        d.due = Clock::now() + frameInterval(d);
        wantNext(d);
        return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
        auto *p = static_cast<v4l2_streamparm *>(arg);
        if (!videoType(p->type))
            return -EINVAL;
        std::memset(&p->parm, 0, sizeof p->parm);
        p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        p->parm.capture.timeperframe = {1, static_cast<uint32_t>(d.cfg.fps)};
        return 0;
    }
    case VIDIOC_G_INPUT:
        if (!capture)
            return -ENOTTY;
        *static_cast<int *>(arg) = 0;
        return 0;
    case VIDIOC_S_INPUT: {
        if (!capture)
            return -ENOTTY;
        const int input = *static_cast<const int *>(arg);
        return input == 0 ? 0 : -EINVAL;
    }
    case VIDIOC_ENUMINPUT: {
        if (!capture)
            return -ENOTTY;
        auto *in = static_cast<v4l2_input *>(arg);
        if (in->index != 0)
            return -EINVAL;
        std::memset(in, 0, sizeof *in);
        std::strncpy(reinterpret_cast<char *>(in->name), "Camera 1", sizeof in->name - 1);
        in->type = V4L2_INPUT_TYPE_CAMERA;
        return 0;
    }
    case VIDIOC_G_PRIORITY:
        *static_cast<uint32_t *>(arg) = V4L2_PRIORITY_DEFAULT;
        return 0;
    case VIDIOC_S_PRIORITY:
        return 0;
    case VIDIOC_QUERYCTRL:
    case VIDIOC_QUERY_EXT_CTRL:
    case VIDIOC_QUERYMENU:
    case VIDIOC_G_CTRL:
    case VIDIOC_S_CTRL:
        return -EINVAL; // a camera without controls
    case VIDIOC_G_EXT_CTRLS:
    case VIDIOC_S_EXT_CTRLS:
    case VIDIOC_TRY_EXT_CTRLS:
        return static_cast<v4l2_ext_controls *>(arg)->count == 0 ? 0 : -EINVAL;
    default:
        return -ENOTTY;
    }
}

// Handles the request and logs it before letting go of the node, so that a call this one
// wakes (a DQBUF woken by STREAMOFF) comes after it in the log.
int videoIoctl(int fd, Device &d, unsigned cmd, void *arg, bool nonblock) {
    std::string detail = requestDetail(cmd, arg);
    std::unique_lock<std::mutex> lk(d.m);
    const int r = handleIoctl(fd, d, lk, cmd, arg, detail, nonblock);
    logCall("ioctl " + d.cfg.path() + " " + ioctlName(cmd) + detail + errorSuffix(-r));
    return r;
}

} // namespace

// --- interposed calls --------------------------------------------------------------------

VCAM_EXPORT int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int mode = modeArg(flags, ap);
    va_end(ap);
    return openCommon(path, flags, real().open, path, flags, mode);
}

VCAM_EXPORT int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int mode = modeArg(flags, ap);
    va_end(ap);
    return openCommon(path, flags, real().open64, path, flags, mode);
}

VCAM_EXPORT int openat(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int mode = modeArg(flags, ap);
    va_end(ap);
    return openCommon(path, flags, real().openat, dirfd, path, flags, mode);
}

VCAM_EXPORT int openat64(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int mode = modeArg(flags, ap);
    va_end(ap);
    return openCommon(path, flags, real().openat64, dirfd, path, flags, mode);
}

VCAM_EXPORT int __open_2(const char *path, int flags) {
    return openCommon(path, flags, real().open_2, path, flags);
}

VCAM_EXPORT int __open64_2(const char *path, int flags) {
    return openCommon(path, flags, real().open64_2, path, flags);
}

VCAM_EXPORT int __openat_2(int dirfd, const char *path, int flags) {
    return openCommon(path, flags, real().openat_2, dirfd, path, flags);
}

VCAM_EXPORT int __openat64_2(int dirfd, const char *path, int flags) {
    return openCommon(path, flags, real().openat64_2, dirfd, path, flags);
}

VCAM_EXPORT int close(int fd) {
    std::shared_ptr<Device> d;
    {
        State &s = state();
        std::lock_guard<std::mutex> lk(s.m);
        const auto it = fd >= 0 ? s.handles.find(fd) : s.handles.end();
        if (it != s.handles.end()) {
            d = it->second.dev;
            s.handles.erase(it);
        }
    }
    if (!d)
        return real().close(fd);
    // Under the node's lock, as for ioctls: a dequeue that closing wakes is logged after.
    std::lock_guard<std::mutex> lk(d->m);
    releaseQueue(*d, fd);
    --d->handles;
    const int r = real().close(fd);
    const int error = r == 0 ? 0 : errno;
    logCall("close " + d->cfg.path() + errorSuffix(error));
    errno = error;
    return r;
}

VCAM_EXPORT int ioctl(int fd, unsigned long request, ...) __THROW {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    const auto d = deviceByFd(fd);
    if (!d)
        return real().ioctl(fd, request, arg);
    // Some callers sign-extend the 32-bit request code; the kernel takes the low 32 bits.
    const unsigned cmd = static_cast<unsigned>(request & 0xffffffffu);
    const int flags = fcntl(fd, F_GETFL);
    const bool nonblock = flags >= 0 && (flags & O_NONBLOCK);
    const int r = videoIoctl(fd, *d, cmd, arg, nonblock);
    if (r < 0) {
        errno = -r;
        return -1;
    }
    return 0;
}

namespace {

void *mapNode(void *addr, size_t length, int prot, int flags, int fd, off64_t offset,
              const std::shared_ptr<Device> &d) {
    int error = 0;
    {
        std::lock_guard<std::mutex> lk(d->m);
        ++d->maps;
        const uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
        Buffer *buffer = nullptr;
        for (auto &b : d->buffers) {
            const size_t room = (b.length + page - 1) / page * page;
            if (b.offset == offset && length > 0 && length <= room && (flags & MAP_SHARED))
                buffer = &b;
        }
        if (!buffer)
            error = EINVAL;
        else if (d->cfg.mmapError && (d->cfg.mmapNth == 0 || d->cfg.mmapNth == d->maps))
            error = d->cfg.mmapError;
        else
            ++buffer->maps;
    }
    void *p = MAP_FAILED;
    if (!error) {
        p = real().mmap64(addr, length, prot, flags, fd, offset);
        if (p == MAP_FAILED)
            error = errno;
    }
    if (p != MAP_FAILED) {
        State &s = state();
        std::lock_guard<std::mutex> lk(s.m);
        s.mappings[reinterpret_cast<uintptr_t>(p)] = {d, static_cast<uint32_t>(offset), length};
    }
    logCall("mmap " + d->cfg.path() + " offset=" + std::to_string(offset) +
            " length=" + std::to_string(length) + errorSuffix(error));
    errno = error;
    return p;
}

} // namespace

VCAM_EXPORT void *mmap(void *addr, size_t length, int prot, int flags, int fd,
                       off_t offset) __THROW {
    if (const auto d = deviceByFd(fd))
        return mapNode(addr, length, prot, flags, fd, offset, d);
    return real().mmap(addr, length, prot, flags, fd, offset);
}

VCAM_EXPORT void *mmap64(void *addr, size_t length, int prot, int flags, int fd,
                         off64_t offset) __THROW {
    if (const auto d = deviceByFd(fd))
        return mapNode(addr, length, prot, flags, fd, offset, d);
    return real().mmap64(addr, length, prot, flags, fd, offset);
}

VCAM_EXPORT int munmap(void *addr, size_t length) __THROW {
    Mapping m;
    bool ours = false;
    {
        State &s = state();
        std::lock_guard<std::mutex> lk(s.m);
        const auto it = s.mappings.find(reinterpret_cast<uintptr_t>(addr));
        if (it != s.mappings.end()) {
            m = it->second;
            ours = true;
            s.mappings.erase(it);
        }
    }
    const int r = real().munmap(addr, length);
    if (!ours)
        return r;
    const int error = r == 0 ? 0 : errno;
    {
        std::lock_guard<std::mutex> lk(m.dev->m);
        for (auto &b : m.dev->buffers)
            if (b.offset == m.offset && b.maps > 0)
                --b.maps;
    }
    logCall("munmap " + m.dev->cfg.path() + " offset=" + std::to_string(m.offset) +
            " length=" + std::to_string(length) + errorSuffix(error));
    errno = error;
    return r;
}

VCAM_EXPORT int stat(const char *path, struct stat *st) __THROW {
    const int r = statNode(AT_FDCWD, path, 0, st);
    return r != 1 ? r : real().stat(path, st);
}
VCAM_EXPORT int lstat(const char *path, struct stat *st) __THROW {
    const int r = statNode(AT_FDCWD, path, 0, st);
    return r != 1 ? r : real().lstat(path, st);
}
VCAM_EXPORT int stat64(const char *path, struct stat64 *st) __THROW {
    const int r = statNode(AT_FDCWD, path, 0, st);
    return r != 1 ? r : real().stat64(path, st);
}
VCAM_EXPORT int lstat64(const char *path, struct stat64 *st) __THROW {
    const int r = statNode(AT_FDCWD, path, 0, st);
    return r != 1 ? r : real().lstat64(path, st);
}
VCAM_EXPORT int fstat(int fd, struct stat *st) __THROW {
    const int r = statNode(fd, "", AT_EMPTY_PATH, st);
    return r != 1 ? r : real().fstat(fd, st);
}
VCAM_EXPORT int fstat64(int fd, struct stat64 *st) __THROW {
    const int r = statNode(fd, "", AT_EMPTY_PATH, st);
    return r != 1 ? r : real().fstat64(fd, st);
}
VCAM_EXPORT int fstatat(int dirfd, const char *path, struct stat *st, int flags) __THROW {
    const int r = statNode(dirfd, path, flags, st);
    return r != 1 ? r : real().fstatat(dirfd, path, st, flags);
}
VCAM_EXPORT int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags) __THROW {
    const int r = statNode(dirfd, path, flags, st);
    return r != 1 ? r : real().fstatat64(dirfd, path, st, flags);
}

// The versioned forms that binaries built against older C libraries call, and that the
// sanitizers' runtimes forward stat and fstat to. The C library keeps them for those
// binaries only, so they are declared here.
extern "C" {
int __xstat(int, const char *, struct stat *);
int __lxstat(int, const char *, struct stat *);
int __fxstat(int, int, struct stat *);
int __fxstatat(int, int, const char *, struct stat *, int);
int __xstat64(int, const char *, struct stat64 *);
int __lxstat64(int, const char *, struct stat64 *);
int __fxstat64(int, int, struct stat64 *);
int __fxstatat64(int, int, const char *, struct stat64 *, int);
}

namespace {

// Calls the next definition of a versioned stat function, or fails with ENOSYS.
template <typename F, typename... Args> int passOn(F next, Args... args) {
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    return next(args...);
}

} // namespace

VCAM_EXPORT int __xstat(int ver, const char *path, struct stat *st) {
    static const auto next = nextSymbol<decltype(&__xstat)>("__xstat");
    const int r = statNode(AT_FDCWD, path, 0, st);
    return r != 1 ? r : passOn(next, ver, path, st);
}
VCAM_EXPORT int __lxstat(int ver, const char *path, struct stat *st) {
    static const auto next = nextSymbol<decltype(&__lxstat)>("__lxstat");
    const int r = statNode(AT_FDCWD, path, 0, st);
    return r != 1 ? r : passOn(next, ver, path, st);
}
VCAM_EXPORT int __xstat64(int ver, const char *path, struct stat64 *st) {
    static const auto next = nextSymbol<decltype(&__xstat64)>("__xstat64");
    const int r = statNode(AT_FDCWD, path, 0, st);
    return r != 1 ? r : passOn(next, ver, path, st);
}
VCAM_EXPORT int __lxstat64(int ver, const char *path, struct stat64 *st) {
    static const auto next = nextSymbol<decltype(&__lxstat64)>("__lxstat64");
    const int r = statNode(AT_FDCWD, path, 0, st);
    return r != 1 ? r : passOn(next, ver, path, st);
}
VCAM_EXPORT int __fxstat(int ver, int fd, struct stat *st) {
    static const auto next = nextSymbol<decltype(&__fxstat)>("__fxstat");
    const int r = statNode(fd, "", AT_EMPTY_PATH, st);
    return r != 1 ? r : passOn(next, ver, fd, st);
}
VCAM_EXPORT int __fxstat64(int ver, int fd, struct stat64 *st) {
    static const auto next = nextSymbol<decltype(&__fxstat64)>("__fxstat64");
    const int r = statNode(fd, "", AT_EMPTY_PATH, st);
    return r != 1 ? r : passOn(next, ver, fd, st);
}
VCAM_EXPORT int __fxstatat(int ver, int dirfd, const char *path, struct stat *st, int flags) {
    static const auto next = nextSymbol<decltype(&__fxstatat)>("__fxstatat");
    const int r = statNode(dirfd, path, flags, st);
    return r != 1 ? r : passOn(next, ver, dirfd, path, st, flags);
}
VCAM_EXPORT int __fxstatat64(int ver, int dirfd, const char *path, struct stat64 *st, int flags) {
    static const auto next = nextSymbol<decltype(&__fxstatat64)>("__fxstatat64");
    const int r = statNode(dirfd, path, flags, st);
    return r != 1 ? r : passOn(next, ver, dirfd, path, st, flags);
}

VCAM_EXPORT int statx(int dirfd, const char *path, int flags, unsigned mask,
                      struct statx *stx) __THROW {
    const auto d = statTarget(dirfd, path, flags);
    if (!d)
        return real().statx(dirfd, path, flags, mask, stx);
    if (!byDescriptor(flags, path) && !nodePresent(d)) {
        errno = ENOENT;
        return -1;
    }
    std::memset(stx, 0, sizeof *stx);
    stx->stx_mask = STATX_BASIC_STATS;
    stx->stx_mode = S_IFCHR | 0660;
    stx->stx_nlink = 1;
    stx->stx_gid = 44;
    stx->stx_blksize = 4096;
    stx->stx_ino = 1000 + static_cast<unsigned>(d->cfg.number);
    stx->stx_rdev_major = v4lMajor;
    stx->stx_rdev_minor = static_cast<uint32_t>(d->cfg.number);
    stx->stx_dev_minor = 5;
    return 0;
}

VCAM_EXPORT int access(const char *path, int mode) __THROW {
    if (auto d = deviceByPath(path)) {
        if (!nodePresent(d)) {
            errno = ENOENT;
            return -1;
        }
        return 0;
    }
    return real().access(path, mode);
}

VCAM_EXPORT int faccessat(int dirfd, const char *path, int mode, int flags) __THROW {
    if (auto d = deviceByPath(path)) {
        if (!nodePresent(d)) {
            errno = ENOENT;
            return -1;
        }
        return 0;
    }
    return real().faccessat(dirfd, path, mode, flags);
}

// --- control interface -------------------------------------------------------------------

namespace {

char *copyText(const std::string &s) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (p)
        std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

} // namespace

VCAM_EXPORT int vcam_configure(const char *text, const char *baseDir, char *error,
                               size_t errorSize) {
    ensureInit();
    Scenario scenario;
    std::string message;
    if (!parseScenario(text ? text : "", baseDir ? baseDir : "", scenario, message)) {
        if (error && errorSize > 0) {
            std::strncpy(error, message.c_str(), errorSize - 1);
            error[errorSize - 1] = '\0';
        }
        return -1;
    }
    applyScenario(scenario);
    return 0;
}

VCAM_EXPORT char *vcam_describe(void) {
    ensureInit();
    State &s = state();
    std::lock_guard<std::mutex> lk(s.m);
    return copyText(umockdevDescription(s.scenario));
}

VCAM_EXPORT char *vcam_nodes(void) {
    ensureInit();
    State &s = state();
    std::lock_guard<std::mutex> lk(s.m);
    std::string out;
    for (const auto &n : s.scenario.nodes)
        out += (out.empty() ? "" : " ") + n.path();
    return copyText(out);
}

VCAM_EXPORT char *vcam_calls(void) {
    State &s = state();
    std::lock_guard<std::mutex> lk(s.logMutex);
    std::string out;
    for (const auto &line : s.calls)
        out += line + "\n";
    return copyText(out);
}

VCAM_EXPORT void vcam_clear_calls(void) {
    State &s = state();
    std::lock_guard<std::mutex> lk(s.logMutex);
    s.calls.clear();
}

VCAM_EXPORT int vcam_frame(const char *node, long number, vcam_frame_info *info,
                           unsigned char **data, size_t *size) {
    const auto d = deviceByPath(node);
    if (!d)
        return -1;
    std::lock_guard<std::mutex> lk(d->m);
    for (const auto &f : d->kept) {
        if (f.number != number)
            continue;
        if (info)
            *info = {f.number, f.fourcc, f.width, f.height};
        if (data && size) {
            *size = f.bytes.size();
            *data = static_cast<unsigned char *>(std::malloc(std::max<size_t>(1, f.bytes.size())));
            if (!*data)
                return -1;
            std::memcpy(*data, f.bytes.data(), f.bytes.size());
        }
        return 0;
    }
    return -1;
}

VCAM_EXPORT int vcam_state(const char *node, vcam_node_state *st) {
    const auto d = deviceByPath(node);
    if (!d || !st)
        return -1;
    std::lock_guard<std::mutex> lk(d->m);
    st->fourcc = d->fourcc;
    st->width = d->width;
    st->height = d->height;
    st->streaming = d->streaming ? 1 : 0;
    st->frames = d->delivered;
    st->open_handles = d->handles;
    st->buffers = static_cast<int>(d->buffers.size());
    st->unplugged = d->unplugged ? 1 : 0;
    return 0;
}

VCAM_EXPORT void vcam_free(void *p) {
    std::free(p);
}
