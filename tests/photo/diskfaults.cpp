// Preloaded into the photo tests: a folder on a disk that is slow, or that reports a failed
// write only when the file is closed (as some network and FUSE file systems do). It touches
// only files in the folder that DISKFAULTS_FOLDER names, and only while a control file exists
// in the folder that DISKFAULTS_CONTROL names:
//   hold        a write there waits, after creating "held", until "hold" is removed;
//   fail-close  close() of a file there closes it and then fails with EIO.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

template <typename Function> Function next(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The control folder when fd is a file in the faulty folder, else empty.
std::string controlFor(int fd) {
    const char *folder = std::getenv("DISKFAULTS_FOLDER");
    const char *control = std::getenv("DISKFAULTS_CONTROL");
    if (!folder || !control || !*folder || !*control)
        return std::string();
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0)
        return std::string();
    target[length] = '\0';
    const std::string prefix = std::string(folder) + "/";
    return std::strncmp(target, prefix.c_str(), prefix.size()) == 0 ? std::string(control)
                                                                    : std::string();
}

bool exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

} // namespace

extern "C" ssize_t write(int fd, const void *data, size_t size) {
    static const auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    const int saved = errno;
    const std::string control = controlFor(fd);
    if (!control.empty() && exists(control + "/hold")) {
        const int held = open((control + "/held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (held != -1)
            close(held);
        const timespec pause{0, 10 * 1000 * 1000};
        while (exists(control + "/hold"))
            nanosleep(&pause, nullptr);
    }
    errno = saved;
    return real(fd, data, size);
}

extern "C" int close(int fd) {
    static const auto real = next<int (*)(int)>("close");
    const std::string control = controlFor(fd);
    const bool fail = !control.empty() && exists(control + "/fail-close");
    const int result = real(fd);
    if (fail && result == 0) {
        errno = EIO;
        return -1;
    }
    return result;
}
