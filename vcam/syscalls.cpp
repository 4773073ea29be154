// syscall() itself: some clients (libv4l2 among them) open, control, map and close devices
// with raw system calls made through it, which no interposed libc function sees. The calls
// that can concern a node go to the interposed functions; everything else, and whatever the
// library itself asks for, goes to the system unchanged.
#include "device.h"

#include <atomic>

namespace vcam {
namespace {

using SyscallFunction = long (*)(long, ...);

// Found without a function-local static: the C++ runtime's guard for one may itself wait
// with syscall(SYS_futex), which would come back here.
std::atomic<SyscallFunction> nextSyscall{nullptr};

SyscallFunction next() {
    SyscallFunction f = nextSyscall.load(std::memory_order_acquire);
    if (!f) {
        f = nextSymbol<SyscallFunction>("syscall");
        nextSyscall.store(f, std::memory_order_release);
    }
    return f;
}

// Whether an address lies in this library's own code.
bool ownCode(const void *address) {
    Dl_info self{}, caller{};
    return dladdr(reinterpret_cast<const void *>(&ownCode), &self) != 0 &&
           dladdr(address, &caller) != 0 && caller.dli_fbase == self.dli_fbase;
}

bool aboutDescriptors(long number) {
    switch (number) {
    case SYS_open:
    case SYS_openat:
    case SYS_close:
    case SYS_ioctl:
    case SYS_mmap:
    case SYS_munmap:
    case SYS_read:
    case SYS_dup:
    case SYS_dup2:
    case SYS_dup3:
    case SYS_fcntl:
        return true;
    default:
        return false;
    }
}

} // namespace

long rawSyscall(long number, long a, long b, long c, long d, long e, long f) {
    return next()(number, a, b, c, d, e, f);
}

} // namespace vcam

using namespace vcam;

VCAM_EXPORT long syscall(long number, ...) __THROW {
    // Six arguments at most, as the kernel takes; the ones a call lacks are never used.
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long &x : a)
        x = va_arg(ap, long);
    va_end(ap);
    if (!aboutDescriptors(number) || ownCode(__builtin_return_address(0)))
        return rawSyscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    const int fd = static_cast<int>(a[0]);
    void *const pointer = reinterpret_cast<void *>(a[1]);
    switch (number) {
    case SYS_open:
        return open(reinterpret_cast<const char *>(a[0]), static_cast<int>(a[1]),
                    static_cast<int>(a[2]));
    case SYS_openat:
        return openat(fd, reinterpret_cast<const char *>(a[1]), static_cast<int>(a[2]),
                      static_cast<int>(a[3]));
    case SYS_close:
        return close(fd);
    case SYS_ioctl:
        return ioctl(fd, static_cast<unsigned long>(a[1]), reinterpret_cast<void *>(a[2]));
    case SYS_mmap: {
        void *const p = mmap64(reinterpret_cast<void *>(a[0]), static_cast<size_t>(a[1]),
                               static_cast<int>(a[2]), static_cast<int>(a[3]),
                               static_cast<int>(a[4]), static_cast<off64_t>(a[5]));
        return reinterpret_cast<long>(p);
    }
    case SYS_munmap:
        return munmap(reinterpret_cast<void *>(a[0]), static_cast<size_t>(a[1]));
    case SYS_read:
        return read(fd, pointer, static_cast<size_t>(a[2]));
    case SYS_dup:
        return dup(fd);
    case SYS_dup2:
        return dup2(fd, static_cast<int>(a[1]));
    case SYS_dup3:
        return dup3(fd, static_cast<int>(a[1]), static_cast<int>(a[2]));
    default: // SYS_fcntl
        return fcntl(fd, static_cast<int>(a[1]), a[2]);
    }
}
