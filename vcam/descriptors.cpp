// What a program does with a node's descriptor besides ioctl: duplicate it (dup, dup2,
// dup3, fcntl F_DUPFD), read from it (uvcvideo has no read I/O), and wait on it with poll,
// ppoll, select, pselect or epoll. The waiting happens in the kernel on the descriptor's
// pipe, which holds a byte while poll has something to report; what is reported (POLLIN,
// POLLERR, POLLHUP) is the node's own state, as videobuf2 and the V4L2 core give it.
#undef _FORTIFY_SOURCE

#include "device.h"

#include <atomic>
#include <sys/select.h>
#include <sys/socket.h>

namespace vcam {
namespace {

// --- epoll registrations ------------------------------------------------------------------

// A node's descriptor in an epoll instance. The kernel is given a cookie as the event's
// data and the client's data is put back when the event comes.
struct EpollEntry {
    int epfd = -1, fd = -1;
    uint32_t events = 0;
    epoll_data_t data{};
    std::weak_ptr<OpenFile> file;
};

struct EpollTable {
    std::mutex m;
    std::map<uint64_t, EpollEntry> entries; // by cookie
    uint64_t next = 0x7663616d00000001ull;
    std::atomic<bool> any{false};
};

EpollTable &epolls() {
    static EpollTable *t = new EpollTable; // never destroyed, as the state
    return *t;
}

// The cookie of fd's registration in epfd, or 0.
uint64_t cookieOf(EpollTable &t, int epfd, int fd) {
    for (const auto &e : t.entries)
        if (e.second.epfd == epfd && e.second.fd == fd)
            return e.first;
    return 0;
}

// --- waiting --------------------------------------------------------------------------

bool anyNodes() {
    return state().anyHandles;
}

struct Deadline {
    bool forever = true;
    Clock::time_point at;
    explicit Deadline(const timespec *t) {
        if (t) {
            forever = false;
            at = Clock::now() + std::chrono::seconds(t->tv_sec) +
                 std::chrono::nanoseconds(t->tv_nsec);
        }
    }
    // The time left (zero once passed), or nullptr for no limit.
    const timespec *left(timespec &out) const {
        if (forever)
            return nullptr;
        const auto ns = std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::nanoseconds>(at - Clock::now()).count());
        out = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        return &out;
    }
    bool passed() const { return !forever && Clock::now() >= at; }
};

struct PollNode {
    size_t index;
    std::shared_ptr<OpenFile> file;
};

// ppoll with the nodes' entries answered from their state.
int pollNodes(pollfd *fds, nfds_t n, const timespec *timeout, const sigset_t *mask) {
    std::vector<PollNode> nodes;
    for (nfds_t i = 0; i < n; ++i)
        if (auto f = fileByFd(fds[i].fd, false))
            nodes.push_back({i, std::move(f)});
    if (nodes.empty())
        return real().ppoll(fds, n, timeout, mask);
    const Deadline deadline(timeout);
    for (;;) {
        // A node with something to report now (POLLERR needs no byte) is not waited for.
        bool now = false;
        for (const auto &p : nodes)
            now = now || pollEvents(*p.file, fds[p.index].events) != 0;
        timespec left{}, zero{};
        const int r = real().ppoll(fds, n, now ? &zero : deadline.left(left), mask);
        if (r < 0)
            return r;
        for (const auto &p : nodes)
            fds[p.index].revents = pollEvents(*p.file, fds[p.index].events);
        int count = 0;
        for (nfds_t i = 0; i < n; ++i)
            count += fds[i].revents != 0;
        if (count > 0 || deadline.passed() || (r == 0 && !now))
            return count;
        // Woken for a state that is over again: wait on for the time left.
    }
}

timespec fromMilliseconds(int ms) {
    return {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
}

int selectNodes(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, const timespec *timeout,
                const sigset_t *mask, bool &handled) {
    std::vector<pollfd> fds;
    bool node = false;
    for (int fd = 0; fd < nfds && fd < FD_SETSIZE; ++fd) {
        short events = 0;
        if (rd && FD_ISSET(fd, rd))
            events |= POLLIN | POLLRDNORM | POLLRDBAND;
        if (wr && FD_ISSET(fd, wr))
            events |= POLLOUT | POLLWRNORM | POLLWRBAND;
        if (ex && FD_ISSET(fd, ex))
            events |= POLLPRI;
        if (!events)
            continue;
        fds.push_back({fd, events, 0});
        node = node || fileByFd(fd, false);
    }
    handled = node;
    if (!node)
        return 0;
    const int r = pollNodes(fds.data(), fds.size(), timeout, mask);
    if (r < 0)
        return r;
    for (const auto &p : fds)
        if (p.revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
    int count = 0;
    for (const auto &p : fds) {
        // As the kernel's select counts them: errors and hang-up make a descriptor readable.
        const auto mark = [&](fd_set *set, short bits) {
            if (!set || !FD_ISSET(p.fd, set))
                return;
            if (p.revents & bits)
                ++count;
            else
                FD_CLR(p.fd, set);
        };
        mark(rd, POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR);
        mark(wr, POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR);
        mark(ex, POLLPRI);
    }
    return count;
}

int realEpollWait(int epfd, epoll_event *events, int max, const timespec *timeout,
                  const sigset_t *mask) {
    if (real().epoll_pwait2)
        return real().epoll_pwait2(epfd, events, max, timeout, mask);
    const long long ms =
        timeout ? (timeout->tv_sec * 1000LL + (timeout->tv_nsec + 999999) / 1000000) : -1;
    return real().epoll_pwait(epfd, events, max, static_cast<int>(std::min(ms, 1LL << 30)), mask);
}

// epoll_pwait2 with the nodes' events answered from their state.
int epollNodes(int epfd, epoll_event *events, int max, const timespec *timeout,
               const sigset_t *mask) {
    EpollTable &t = epolls();
    struct Watched {
        uint64_t cookie;
        EpollEntry entry;
        std::shared_ptr<OpenFile> file;
    };
    std::vector<Watched> watched;
    {
        std::lock_guard<std::mutex> lk(t.m);
        for (const auto &e : t.entries)
            if (e.second.epfd == epfd)
                if (auto f = e.second.file.lock())
                    watched.push_back({e.first, e.second, std::move(f)});
    }
    if (watched.empty() || max <= 0)
        return realEpollWait(epfd, events, max, timeout, mask);
    const auto asked = [](const Watched &w) { return static_cast<short>(w.entry.events & 0xffff); };
    const Deadline deadline(timeout);
    for (;;) {
        bool now = false;
        for (const auto &w : watched)
            now = now || pollEvents(*w.file, asked(w)) != 0;
        timespec left{}, zero{};
        const int r = realEpollWait(epfd, events, max, now ? &zero : deadline.left(left), mask);
        if (r < 0)
            return r;
        int count = 0;
        std::vector<uint64_t> seen;
        for (int i = 0; i < r; ++i) {
            epoll_event e = events[i];
            const auto w = std::find_if(watched.begin(), watched.end(),
                                        [&](const Watched &x) { return x.cookie == e.data.u64; });
            if (w != watched.end()) {
                seen.push_back(w->cookie);
                e.events = static_cast<uint16_t>(pollEvents(*w->file, asked(*w)));
                e.data = w->entry.data;
                if (!e.events)
                    continue;
            }
            events[count++] = e;
        }
        // Errors the pipe cannot show (asked for POLLPRI only, say) are reported too.
        for (const auto &w : watched) {
            if (count >= max || std::find(seen.begin(), seen.end(), w.cookie) != seen.end())
                continue;
            const short e = pollEvents(*w.file, asked(w));
            if (e)
                events[count++] = {static_cast<uint32_t>(static_cast<uint16_t>(e)), w.entry.data};
        }
        if (count > 0 || deadline.passed() || (r == 0 && !now))
            return count;
    }
}

} // namespace

std::mutex &epollMutex() {
    return epolls().m;
}

void forgetEpoll(int fd) {
    EpollTable &t = epolls();
    if (!t.any)
        return;
    std::lock_guard<std::mutex> lk(t.m);
    for (auto it = t.entries.begin(); it != t.entries.end();)
        it = it->second.epfd == fd || it->second.fd == fd ? t.entries.erase(it) : std::next(it);
    t.any = !t.entries.empty();
}

} // namespace vcam

using namespace vcam;

// --- duplicates ---------------------------------------------------------------------------

namespace {

// After a successful dup into `fd`: fd now refers to what `from` refers to, and whatever
// node descriptor fd was before is closed.
int followDup(int r, const std::shared_ptr<OpenFile> &from) {
    if (r < 0)
        return r;
    const int error = errno;
    forgetDescriptor(r); // dup2 onto a node's descriptor closed it
    if (from)
        adoptDescriptor(r, from);
    errno = error;
    return r;
}

} // namespace

VCAM_EXPORT int dup(int fd) __THROW {
    return followDup(real().dup(fd), fileByFd(fd));
}

VCAM_EXPORT int dup2(int fd, int fd2) __THROW {
    if (fd == fd2)
        return real().dup2(fd, fd2);
    return followDup(real().dup2(fd, fd2), fileByFd(fd));
}

VCAM_EXPORT int dup3(int fd, int fd2, int flags) __THROW {
    return followDup(real().dup3(fd, fd2, flags), fileByFd(fd));
}

namespace {

int fcntlCommon(int fd, int cmd, void *arg) {
    if (cmd == F_GETFL) {
        // The access mode the node was opened with, not the pipe's.
        const int r = real().fcntl(fd, cmd, arg);
        const auto f = r >= 0 ? fileByFd(fd, false) : nullptr;
        return f ? (r & ~O_ACCMODE) | (f->flags & O_ACCMODE) : r;
    }
    if (cmd != F_DUPFD && cmd != F_DUPFD_CLOEXEC)
        return real().fcntl(fd, cmd, arg);
    return followDup(real().fcntl(fd, cmd, arg), fileByFd(fd));
}

} // namespace

VCAM_EXPORT int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return fcntlCommon(fd, cmd, arg);
}

VCAM_EXPORT int fcntl64(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return fcntlCommon(fd, cmd, arg);
}

// --- descriptors passed over a socket -----------------------------------------------------

VCAM_EXPORT ssize_t recvmsg(int fd, msghdr *msg, int flags) {
    static const auto next = nextSymbol<ssize_t (*)(int, msghdr *, int)>("recvmsg");
    const ssize_t r = next(fd, msg, flags);
    if (r < 0 || !msg || !anyNodes())
        return r;
    const int error = errno;
    for (cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int passed;
            std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
            fileByFd(passed); // a node's descriptor is known from now on
        }
    }
    errno = error;
    return r;
}

// --- read ---------------------------------------------------------------------------------

VCAM_EXPORT ssize_t read(int fd, void *buf, size_t count) {
    const auto f = fileByFd(fd, false);
    if (!f)
        return real().read(fd, buf, count);
    // No V4L2_CAP_READWRITE: the V4L2 core answers EINVAL.
    logCall("read " + f->dev->cfg.path() + errorSuffix(EINVAL));
    errno = EINVAL;
    return -1;
}

VCAM_EXPORT ssize_t __read_chk(int fd, void *buf, size_t count, size_t) {
    return read(fd, buf, count);
}

// --- poll and select ----------------------------------------------------------------------

VCAM_EXPORT int poll(pollfd *fds, nfds_t n, int timeout) {
    if (!anyNodes())
        return real().poll(fds, n, timeout);
    const timespec t = fromMilliseconds(timeout);
    return pollNodes(fds, n, timeout < 0 ? nullptr : &t, nullptr);
}

VCAM_EXPORT int __poll_chk(pollfd *fds, nfds_t n, int timeout, size_t) {
    return poll(fds, n, timeout);
}

VCAM_EXPORT int ppoll(pollfd *fds, nfds_t n, const timespec *timeout, const sigset_t *mask) {
    if (!anyNodes())
        return real().ppoll(fds, n, timeout, mask);
    return pollNodes(fds, n, timeout, mask);
}

VCAM_EXPORT int __ppoll_chk(pollfd *fds, nfds_t n, const timespec *timeout, const sigset_t *mask,
                            size_t) {
    return ppoll(fds, n, timeout, mask);
}

VCAM_EXPORT int select(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, timeval *timeout) {
    static const auto next =
        nextSymbol<int (*)(int, fd_set *, fd_set *, fd_set *, timeval *)>("select");
    if (!anyNodes())
        return next(nfds, rd, wr, ex, timeout);
    timespec t{};
    if (timeout)
        t = {timeout->tv_sec, static_cast<long>(timeout->tv_usec) * 1000};
    const Deadline deadline(timeout ? &t : nullptr);
    bool handled = false;
    const int r = selectNodes(nfds, rd, wr, ex, timeout ? &t : nullptr, nullptr, handled);
    if (!handled)
        return next(nfds, rd, wr, ex, timeout);
    if (timeout) { // Linux leaves the time not slept in the timeout
        timespec left{};
        deadline.left(left);
        *timeout = {left.tv_sec, static_cast<suseconds_t>(left.tv_nsec / 1000)};
    }
    return r;
}

VCAM_EXPORT int pselect(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, const timespec *timeout,
                        const sigset_t *mask) {
    static const auto next =
        nextSymbol<int (*)(int, fd_set *, fd_set *, fd_set *, const timespec *, const sigset_t *)>(
            "pselect");
    if (!anyNodes())
        return next(nfds, rd, wr, ex, timeout, mask);
    bool handled = false;
    const int r = selectNodes(nfds, rd, wr, ex, timeout, mask, handled);
    return handled ? r : next(nfds, rd, wr, ex, timeout, mask);
}

// --- epoll --------------------------------------------------------------------------------

VCAM_EXPORT int epoll_ctl(int epfd, int op, int fd, epoll_event *event) __THROW {
    const auto f = fileByFd(fd);
    if (!f)
        return real().epoll_ctl(epfd, op, fd, event);
    EpollTable &t = epolls();
    std::lock_guard<std::mutex> lk(t.m);
    const uint64_t existing = cookieOf(t, epfd, fd);
    if (op == EPOLL_CTL_DEL) {
        const int r = real().epoll_ctl(epfd, op, fd, event);
        if (r == 0)
            t.entries.erase(existing);
        return r;
    }
    if (!event) {
        errno = EFAULT;
        return -1;
    }
    const uint64_t cookie = op == EPOLL_CTL_ADD ? t.next++ : existing;
    epoll_event mine = *event;
    mine.data.u64 = cookie;
    const int r = real().epoll_ctl(epfd, op, fd, &mine);
    if (r == 0 && cookie) {
        t.entries[cookie] = {epfd, fd, event->events, event->data, f};
        t.any = true;
    }
    return r;
}

VCAM_EXPORT int epoll_pwait2(int epfd, epoll_event *events, int max, const timespec *timeout,
                             const sigset_t *mask) {
    if (!epolls().any)
        return realEpollWait(epfd, events, max, timeout, mask);
    return epollNodes(epfd, events, max, timeout, mask);
}

VCAM_EXPORT int epoll_pwait(int epfd, epoll_event *events, int max, int timeout,
                            const sigset_t *mask) {
    if (!epolls().any)
        return real().epoll_pwait(epfd, events, max, timeout, mask);
    const timespec t = fromMilliseconds(timeout);
    return epollNodes(epfd, events, max, timeout < 0 ? nullptr : &t, mask);
}

VCAM_EXPORT int epoll_wait(int epfd, epoll_event *events, int max, int timeout) {
    if (!epolls().any)
        return real().epoll_wait(epfd, events, max, timeout);
    const timespec t = fromMilliseconds(timeout);
    return epollNodes(epfd, events, max, timeout < 0 ? nullptr : &t, nullptr);
}
