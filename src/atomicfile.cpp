#include "atomicfile.h"

#include <QtGlobal>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// ".tovaki-" + six characters of mkstemp's + ".part": hidden, and never one of a photo's names.
constexpr char kPrefix[] = ".tovaki-";
constexpr char kSuffix[] = ".part";
constexpr size_t kRandomLength = 6;

// The process's umask, read once before any thread could create files: umask() can only be read
// by setting it.
const mode_t processUmask = [] {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}();

std::string folderOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool isRandomChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

} // namespace

AtomicFile::AtomicFile(std::string path) : target(std::move(path)) {}

AtomicFile::~AtomicFile() {
    if (descriptor != -1)
        ::close(descriptor);
    if (!committed && !temporary.empty())
        ::unlink(temporary.c_str());
}

bool AtomicFile::fail(int error) {
    if (failure == 0)
        failure = error != 0 ? error : EIO;
    if (descriptor != -1) {
        ::close(descriptor);
        descriptor = -1;
    }
    if (!temporary.empty()) {
        ::unlink(temporary.c_str());
        temporary.clear();
    }
    return false;
}

bool AtomicFile::open() {
    // One temporary file per object: a second open would leak the first.
    if (descriptor != -1 || !temporary.empty() || committed) {
        if (failure == 0)
            failure = EBUSY;
        return false;
    }
    if (target.empty() || target.back() == '/')
        return fail(EINVAL);
    std::string pattern =
        folderOf(target) + "/" + kPrefix + std::string(kRandomLength, 'X') + kSuffix;
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // O_EXCL inside: never opens an existing name, a symlink included.
    descriptor = mkostemps(name.data(), int(sizeof kSuffix - 1), O_CLOEXEC);
    if (descriptor == -1)
        return fail(errno);
    temporary = name.data();
    return true;
}

bool AtomicFile::write(const void *data, size_t size) {
    if (descriptor == -1)
        return fail(EBADF);
    const char *bytes = static_cast<const char *>(data);
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(descriptor, bytes + written, size - written);
        if (n > 0)
            written += size_t(n);
        else if (n == 0)
            return fail(EIO);
        else if (errno != EINTR)
            return fail(errno);
    }
    return true;
}

bool AtomicFile::commit() {
    if (descriptor == -1)
        return fail(EBADF);
    // mkstemp's 0600, widened to what open(O_CREAT, 0666) would have given.
    if (::fchmod(descriptor, 0666 & ~processUmask) != 0)
        return fail(errno);
    if (::fsync(descriptor) != 0)
        return fail(errno);
    // Some file systems (network, FUSE) report a failed write only here.
    const int fd = std::exchange(descriptor, -1);
    if (::close(fd) != 0)
        return fail(errno);
    if (std::rename(temporary.c_str(), target.c_str()) != 0)
        return fail(errno);
    committed = true;
    // The rename itself on the disk; a folder that can't be synced still holds the file.
    const int folder = ::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder != -1) {
        if (::fsync(folder) != 0 && errno != EINVAL)
            qDebug("fsync of the folder of %s failed %d(%s)", target.c_str(), errno,
                   std::strerror(errno));
        ::close(folder);
    }
    return true;
}

int writeFileAtomically(const std::string &path, const void *data, size_t size) {
    AtomicFile file(path);
    if (file.open() && file.write(data, size) && file.commit())
        return 0;
    return file.error();
}

bool isTemporaryFileName(const std::string &name) {
    const size_t prefix = sizeof kPrefix - 1, suffix = sizeof kSuffix - 1;
    if (name.size() != prefix + kRandomLength + suffix || name.compare(0, prefix, kPrefix) != 0 ||
        name.compare(prefix + kRandomLength, suffix, kSuffix) != 0)
        return false;
    for (size_t i = prefix; i < prefix + kRandomLength; ++i)
        if (!isRandomChar(name[i]))
            return false;
    return true;
}

int removeStaleTemporaryFiles(const std::string &folder) {
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return 0;
    int removed = 0;
    const int dirFd = ::dirfd(dir);
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!isTemporaryFileName(name))
            continue;
        struct stat st;
        // Only regular files of the pattern, never through a symlink.
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (::unlinkat(dirFd, name.c_str(), 0) == 0) {
            ++removed;
            qDebug("removed %s/%s, left by an earlier run", folder.c_str(), name.c_str());
        }
    }
    ::closedir(dir);
    return removed;
}
