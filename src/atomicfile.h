#ifndef ATOMICFILE_H
#define ATOMICFILE_H

#include <cstddef>
#include <string>

// A file written under a temporary name in the folder of its own name and renamed onto that name
// only once it is complete and on the disk: the name never holds part of a file, and whatever
// was at the name (a symlink, a FIFO, an older file) is replaced, never written through.
// The temporary file is created exclusively; until commit() succeeds, the destructor removes it.
class AtomicFile {
public:
    explicit AtomicFile(std::string path);
    ~AtomicFile();
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    // Creates the temporary file. False (with error()) when it cannot be made.
    bool open();
    // All size bytes, retrying short writes and EINTR. False (with error()) on failure.
    bool write(const void *data, size_t size);
    // Flushes the file to the disk, closes it, gives it the mode a new file would get and
    // renames it onto the path. False (with error()) when any step fails; the temporary file is
    // then gone and the path is as it was.
    bool commit();

    int fd() const { return descriptor; }
    const std::string &path() const { return target; }
    const std::string &temporaryPath() const { return temporary; }
    // errno of the step that failed, 0 while none has.
    int error() const { return failure; }

private:
    bool fail(int error);

    std::string target;
    std::string temporary;
    int descriptor = -1;
    int failure = 0;
    bool committed = false;
};

// Writes size bytes at data to path through an AtomicFile. Returns 0, or the errno that failed.
int writeFileAtomically(const std::string &path, const void *data, size_t size);

// Whether a file name (no folder) is one of AtomicFile's temporary names.
bool isTemporaryFileName(const std::string &name);

// Removes the regular files of AtomicFile's temporary names that a killed run left in folder
// (not below it, nothing else). Returns how many were removed.
int removeStaleTemporaryFiles(const std::string &folder);

#endif // ATOMICFILE_H
