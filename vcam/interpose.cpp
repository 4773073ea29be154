// The interposed libc entry points: the open family, close, ioctl, mmap/munmap and the stat
// family, answered for the scenario's nodes and passed on for everything else. A node's
// buffers live in a memfd, so mappings of them are ordinary shared memory.
#undef _FORTIFY_SOURCE

#include "device.h"

namespace vcam {
namespace {

std::string openFlagsText(int flags) {
    // The access mode is a value within a mask, not a set of independent bits, and O_RDONLY is 0,
    // so it has to be masked and compared. Apart from O_NONBLOCK, other flags are left out of the
    // text.
    const int mode = flags & O_ACCMODE;
    std::string t = mode == O_RDONLY ? "O_RDONLY" : mode == O_WRONLY ? "O_WRONLY" : "O_RDWR";
    if (flags & O_NONBLOCK)
        t += "|O_NONBLOCK";
    return t;
}

// The open file of a new descriptor: a pipe whose read end the client gets. 0 or errno.
int makeFile(const std::shared_ptr<Device> &dev, int flags, std::shared_ptr<OpenFile> &out,
             int &fd) {
    int ends[2];
    // Both ends start close-on-exec, so that a program started by another thread meanwhile does
    // not inherit them. The client's end loses the flag below unless O_CLOEXEC was asked for.
    if (syscall(SYS_pipe2, ends, O_CLOEXEC) != 0)
        return errno;
    auto f = std::make_shared<OpenFile>();
    f->flags = flags;
    f->signal = ends[1];
    // A duplicate of the read end with its own descriptor number, so it does not depend on the
    // client keeping its descriptor open.
    f->ready = real().fcntl(ends[0], F_DUPFD_CLOEXEC, 0);
    struct stat st {};
    // The write end is made non-blocking so that writing to a full pipe fails instead of stalling.
    // O_NONBLOCK goes on the client's end only on request; ioctl reads it back from there.
    if (f->ready < 0 || real().fstat(ends[0], &st) != 0 ||
        real().fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0 ||
        (!(flags & O_CLOEXEC) && real().fcntl(ends[0], F_SETFD, 0) != 0) ||
        ((flags & O_NONBLOCK) && real().fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0)) {
        // Saved before the close, which may change errno. EIO stands in for 0, because 0 would
        // tell openNode that the file was made.
        const int error = errno;
        syscall(SYS_close, ends[0]);
        return error ? error : EIO; // f isn't registered with the device yet
    }
    // The pipe's inode stays the same across duplicates of the descriptor, so openNode can
    // register the file under it as well as under the descriptor number.
    f->inode = st.st_ino;
    f->dev = dev;
    fd = ends[0];
    out = std::move(f);
    return 0;
}

// Returns the new descriptor, or -1 with errno set.
int openNode(const std::shared_ptr<Device> &dev, int flags) {
    Device &d = *dev;
    int error = 0;
    {
        std::lock_guard<std::mutex> lk(d.m);
        // Refused opens count too. With openNth 2 the first open passes, the second fails with
        // openError and the third passes; with 0 they all fail. A missing node gives ENOENT ahead
        // of any configured error.
        ++d.opens;
        if (d.detached || d.unplugged)
            error = ENOENT;
        else if (d.cfg.openError && (d.cfg.openNth == 0 || d.cfg.openNth == d.opens))
            error = d.cfg.openError;
    }
    std::shared_ptr<OpenFile> file;
    int fd = -1;
    if (!error)
        error = makeFile(dev, flags, file, fd);
    if (!error) {
        {
            std::lock_guard<std::mutex> lk(d.m);
            ++d.handles;
            ++d.priorities[file->priority];
            // A plain pointer that does not own the file, so it must leave this list before the
            // file is destroyed. The shared pointer is kept in s.handles.
            d.files.push_back(file.get());
            updateReadiness(d);
        }
        State &s = state();
        std::lock_guard<std::mutex> lk(s.m);
        s.handles[fd] = file;
        s.anyHandles = true;
        s.byInode[file->inode] = file;
    }
    logCall("open " + d.cfg.path() + " " + openFlagsText(flags) + errorSuffix(error));
    if (error) {
        // Set last, because building and writing the log line may change errno.
        errno = error;
        return -1;
    }
    return fd;
}

// umockdev notes every open of a path under /dev in a table of 50 entries, and one that
// failed never leaves it: a sound library probing its 32 possible cards fills it, and the
// program aborts. A device that the testbed does not emulate gains nothing from umockdev,
// so it is opened past it.
bool pastUmockdev(const char *path) {
    if (!path || std::strncmp(path, "/dev/", 5) != 0)
        return false;
    const char *testbed = std::getenv("UMOCKDEV_DIR");
    if (!testbed || !*testbed)
        return false;
    const std::string mocked = testbed + std::string(path);
    struct stat st {};
    return rawSyscall(SYS_newfstatat, AT_FDCWD, reinterpret_cast<long>(mocked.c_str()),
                      reinterpret_cast<long>(&st), AT_SYMLINK_NOFOLLOW) != 0;
}

template <typename Next, typename... Args>
int openCommon(const char *path, int flags, int mode, Next next, Args... args) {
    if (const auto d = deviceByPath(path))
        return openNode(d, flags);
    if (pastUmockdev(path))
        return static_cast<int>(
            rawSyscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), flags, mode));
    return next(args...);
}

int modeArg(int flags, va_list ap) {
    // Callers pass a mode only when a file may be created, so the variadic argument is fetched on
    // those flags and 0 is handed on otherwise.
    return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, int) : 0;
}

// A template because stat and stat64 are distinct types with the same field names. Node 2 gets
// inode 1002 and the minor device number 2; the times and the size stay zero. statx fills in the
// same values by hand, so change both together.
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
    // Takes the device's mutex, so the caller must not hold it.
    std::lock_guard<std::mutex> lk(d->m);
    return !d->detached && !d->unplugged;
}

// Whether a stat-family call is about its descriptor rather than a path.
bool byDescriptor(int flags, const char *path) {
    // With AT_EMPTY_PATH and an empty path, the call is about dirfd itself. An empty path without
    // the flag is looked up as a path.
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
    // 1 can stand for "not a node" because the real calls return only 0 or -1.
    const auto d = statTarget(dirfd, path, flags);
    if (!d)
        return 1;
    // An open descriptor can still be examined after its node is unplugged, but the path is gone
    // by then. So only calls by path check for presence.
    if (!byDescriptor(flags, path) && !nodePresent(d)) {
        errno = ENOENT;
        return -1;
    }
    fillNodeStat(*d, st);
    return 0;
}

} // namespace
} // namespace vcam

using namespace vcam;

// --- interposed calls --------------------------------------------------------------------

VCAM_EXPORT int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int mode = modeArg(flags, ap);
    va_end(ap);
    return openCommon(path, flags, mode, real().open, path, flags, mode);
}

VCAM_EXPORT int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int mode = modeArg(flags, ap);
    va_end(ap);
    return openCommon(path, flags, mode, real().open64, path, flags, mode);
}

VCAM_EXPORT int openat(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int mode = modeArg(flags, ap);
    va_end(ap);
    return openCommon(path, flags, mode, real().openat, dirfd, path, flags, mode);
}

VCAM_EXPORT int openat64(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int mode = modeArg(flags, ap);
    va_end(ap);
    return openCommon(path, flags, mode, real().openat64, dirfd, path, flags, mode);
}

VCAM_EXPORT int __open_2(const char *path, int flags) {
    return openCommon(path, flags, 0, real().open_2, path, flags);
}

VCAM_EXPORT int __open64_2(const char *path, int flags) {
    return openCommon(path, flags, 0, real().open64_2, path, flags);
}

VCAM_EXPORT int __openat_2(int dirfd, const char *path, int flags) {
    return openCommon(path, flags, 0, real().openat_2, dirfd, path, flags);
}

VCAM_EXPORT int __openat64_2(int dirfd, const char *path, int flags) {
    return openCommon(path, flags, 0, real().openat64_2, dirfd, path, flags);
}

VCAM_EXPORT int close(int fd) {
    // The entry goes before the real close. Once that returns, another thread may be given the
    // same number, and its new entry must not be the one removed.
    std::shared_ptr<OpenFile> f = forgetDescriptor(fd);
    if (!f) {
        // A descriptor that is no node may still be one the epoll bookkeeping knows, so it is
        // dropped there before the number becomes free.
        forgetEpoll(fd);
        return real().close(fd);
    }
    const int r = real().close(fd);
    const int error = r == 0 ? 0 : errno;
    // Copied while f is held, since the reset may destroy the file and with it the last reference
    // to the device.
    const std::string path = f->dev->cfg.path();
    // The last descriptor of an open file releases it (and the queue it owns), unless a
    // call on it is still running, as the kernel keeps a file until its ioctls return.
    f.reset();
    logCall("close " + path + errorSuffix(error));
    errno = error;
    return r;
}

// f holds a reference to the open file until the call returns, so a close in another thread cannot
// destroy it midway. As an example of the masking, VIDIOC_QUERYCAP sign-extended to
// 0xffffffff80685600 becomes 0x80685600 again.
VCAM_EXPORT int ioctl(int fd, unsigned long request, ...) __THROW {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    // Only a V4L2 request is worth looking for a descriptor passed on.
    const auto f = fileByFd(fd, _IOC_TYPE(request) == 'V');
    if (!f)
        return real().ioctl(fd, request, arg);
    // Some callers sign-extend the 32-bit request code; the kernel takes the low 32 bits.
    const unsigned cmd = static_cast<unsigned>(request & 0xffffffffu);
    // Read on each call, so a client that changes O_NONBLOCK with fcntl after opening gets the new
    // behaviour. A failed F_GETFL gives -1, which has every bit set, hence the test for a negative
    // value.
    const int flags = real().fcntl(fd, F_GETFL);
    const bool nonblock = flags >= 0 && (flags & O_NONBLOCK);
    const int r = videoIoctl(*f, cmd, arg, nonblock);
    // videoIoctl reports failure as a negative errno value, in the kernel's style; this turns it
    // into the C library's -1 and errno.
    if (r < 0) {
        errno = -r;
        return -1;
    }
    return 0;
}

namespace {

// Works in three steps: find the buffer and count the mapping, map the device's memory, then
// record the address so munmap can undo the count. The device's mutex is released before s.m is
// taken, because plugCamera locks them in the opposite order.
void *mapNode(void *addr, size_t length, int prot, int flags, off64_t offset,
              const std::shared_ptr<Device> &d) {
    int error = 0;
    {
        std::lock_guard<std::mutex> lk(d->m);
        // Counts each attempt, including refused ones, and mmapNth is compared with this number.
        ++d->maps;
        const uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
        Buffer *buffer = nullptr;
        for (auto &b : d->buffers) {
            // Clients may ask for whole pages. With 4096-byte pages, a buffer of 460800 bytes
            // takes 112.5 pages, so lengths up to 113 pages, 462848 bytes, are accepted.
            const size_t room = (b.length + page - 1) / page * page;
            // The offset must be exactly the start of a buffer, and the mapping must be shared: a
            // private one could stop showing new frames once the client wrote to it.
            if (b.offset == offset && length > 0 && length <= room && (flags & MAP_SHARED))
                buffer = &b;
        }
        // A request that matches no buffer gets EINVAL even when a fault is configured. mmapNth 0
        // fails each matching request; 3 fails only the third attempt.
        if (!buffer)
            error = EINVAL;
        else if (d->cfg.mmapError && (d->cfg.mmapNth == 0 || d->cfg.mmapNth == d->maps))
            error = d->cfg.mmapError;
        else
            ++buffer->maps;
    }
    void *p = MAP_FAILED;
    int memory = 0;
    if (!error) {
        // The buffers live in the queue's memory, which every descriptor of the node maps.
        std::lock_guard<std::mutex> lk(d->m);
        p = real().mmap64(addr, length, prot, flags, d->memory, offset);
        // Read under the same lock as the mapping itself, so it names the very memory that was
        // mapped. munmap compares it later.
        memory = d->memoryNumber;
        if (p == MAP_FAILED)
            error = errno;
    }
    if (p != MAP_FAILED) {
        State &s = state();
        std::lock_guard<std::mutex> lk(s.m);
        // The record holds a reference to the device, which therefore outlives its mappings even
        // after the client closes the descriptor or the node is replaced.
        s.mappings[reinterpret_cast<uintptr_t>(p)] = {d, memory, static_cast<uint32_t>(offset),
                                                      length};
    }
    logCall("mmap " + d->cfg.path() + " offset=" + std::to_string(offset) +
            " length=" + std::to_string(length) + errorSuffix(error));
    errno = error;
    return p;
}

} // namespace

// The client's descriptor is really the end of a pipe, which cannot be mapped, so a node's request
// goes to mapNode and the device's own memory instead.
VCAM_EXPORT void *mmap(void *addr, size_t length, int prot, int flags, int fd,
                       off_t offset) __THROW {
    if (const auto d = deviceByFd(fd))
        return mapNode(addr, length, prot, flags, offset, d);
    return real().mmap(addr, length, prot, flags, fd, offset);
}

VCAM_EXPORT void *mmap64(void *addr, size_t length, int prot, int flags, int fd,
                         off64_t offset) __THROW {
    if (const auto d = deviceByFd(fd))
        return mapNode(addr, length, prot, flags, offset, d);
    return real().mmap64(addr, length, prot, flags, fd, offset);
}

VCAM_EXPORT int munmap(void *addr, size_t length) __THROW {
    Mapping m;
    bool ours = false;
    {
        State &s = state();
        std::lock_guard<std::mutex> lk(s.m);
        // Found by start address alone, so an unmapping that begins inside a mapping is passed on
        // without touching the records.
        const auto it = s.mappings.find(reinterpret_cast<uintptr_t>(addr));
        if (it != s.mappings.end()) {
            m = it->second;
            ours = true;
            // Erased before the real call. Once the range is free, another thread's mmap may get
            // the same address, and its new record must survive.
            s.mappings.erase(it);
        }
    }
    const int r = real().munmap(addr, length);
    if (!ours)
        return r;
    const int error = r == 0 ? 0 : errno;
    {
        std::lock_guard<std::mutex> lk(m.dev->m);
        // Offsets repeat from one buffer allocation to the next, so the memory number must match
        // too. If a mapping of memory 1 at offset 0 goes after the device has moved on to memory
        // 2, the new buffer at offset 0 keeps its count.
        for (auto &b : m.dev->buffers)
            if (m.memory == m.dev->memoryNumber && b.offset == m.offset && b.maps > 0)
                --b.maps;
    }
    logCall("munmap " + m.dev->cfg.path() + " offset=" + std::to_string(m.offset) +
            " length=" + std::to_string(length) + errorSuffix(error));
    errno = error;
    return r;
}

VCAM_EXPORT int stat(const char *path, struct stat *st) __THROW {
    // 0 or -1 is the final answer for a node, with errno already set on failure. Only 1 sends the
    // call on to the system. The functions below all read the result this way.
    const int r = statNode(AT_FDCWD, path, 0, st);
    return r != 1 ? r : real().stat(path, st);
}
// A node is reported as a character device here too, just as stat reports it.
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
// Phrased as an empty path with AT_EMPTY_PATH, so that statNode looks up the descriptor and skips
// the presence check.
VCAM_EXPORT int fstat(int fd, struct stat *st) __THROW {
    const int r = statNode(fd, "", AT_EMPTY_PATH, st);
    return r != 1 ? r : real().fstat(fd, st);
}
VCAM_EXPORT int fstat64(int fd, struct stat64 *st) __THROW {
    const int r = statNode(fd, "", AT_EMPTY_PATH, st);
    return r != 1 ? r : real().fstat64(fd, st);
}
// The caller's own flags are handed on, so this covers both cases: a path, or dirfd itself when
// AT_EMPTY_PATH comes with an empty path.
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
    // Without this test, a C library that lacks the symbol would lead to a call through a null
    // pointer. Calls about nodes are answered before they get here.
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    return next(args...);
}

} // namespace

VCAM_EXPORT int __xstat(int ver, const char *path, struct stat *st) {
    // Looked up on the first call and kept; C++ makes the initialisation of a local static
    // thread-safe. The version number plays no part in a node's answer and is only passed on.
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
// The descriptor forms take fd where the path forms take a path, and use the same empty-path
// request as fstat.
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
    // The same rule as in statNode: a path to an unplugged node fails with ENOENT, while an open
    // descriptor still gets an answer.
    if (!byDescriptor(flags, path) && !nodePresent(d)) {
        errno = ENOENT;
        return -1;
    }
    std::memset(stx, 0, sizeof *stx);
    // The basic fields are reported whatever mask asked for, which the statx interface allows. The
    // device numbers are separate fields here: stx_dev_major stays 0 from the memset, matching
    // makedev(0, 5) in fillNodeStat.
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

// For a node, only its presence counts: mode is not looked at, so a present node grants every kind
// of access asked for.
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
    // Nodes are found by path alone and answered as in access; dirfd, mode and flags matter only
    // when the call is passed on.
    if (auto d = deviceByPath(path)) {
        if (!nodePresent(d)) {
            errno = ENOENT;
            return -1;
        }
        return 0;
    }
    return real().faccessat(dirfd, path, mode, flags);
}
