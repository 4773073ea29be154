// Files written whole or not at all: AtomicFile and the photo saver on top of it, against what
// may already stand at the name (symlinks, a FIFO, a directory), folders it cannot write, a full
// disk, a close() that reports the failed write, and a kill in the middle of a photo. Runs with
// diskfaults preloaded (see its CTest command) and, as root, on small tmpfs mounts.
#include "atomicfile.h"
#include "jiupian.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// The folder that diskfaults makes faulty (DISKFAULTS_FOLDER) and its control folder, made for
// the test run and removed with what they hold.
struct FaultFolders {
    FaultFolders() {
        char name[] = "/tmp/atomicfiletest.XXXXXX";
        root = mkdtemp(name);
        folder = root + "/photos";
        control = root + "/control";
        std::filesystem::create_directory(folder);
        std::filesystem::create_directory(control);
        setenv("DISKFAULTS_FOLDER", folder.c_str(), 1);
        setenv("DISKFAULTS_CONTROL", control.c_str(), 1);
    }
    ~FaultFolders() {
        ::umount2(folder.c_str(), MNT_DETACH);
        std::filesystem::remove_all(root);
    }
    std::string root, folder, control;
};

FaultFolders &folders() {
    static FaultFolders made;
    return made;
}

// The faulty folder, emptied for each test (and unmounted if a test left a mount).
class Files : public testing::Test {
protected:
    void SetUp() override {
        ::umount2(dir().c_str(), MNT_DETACH);
        for (const auto &entry : std::filesystem::directory_iterator(folders().root))
            std::filesystem::remove_all(entry.path());
        std::filesystem::create_directory(dir());
        std::filesystem::create_directory(folders().control);
    }
    static const std::string &dir() { return folders().folder; }
    static std::string file(const std::string &name) { return dir() + "/" + name; }
    static std::string control(const std::string &name) { return folders().control + "/" + name; }
};

std::string contentsOf(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::set<std::string> namesIn(const std::string &folder) {
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

bool isRegularFile(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

mode_t currentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Fills what room is left on the file system of folder.
void fill(const std::string &path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, "x", 1) == 1) {
    }
    ::close(fd);
}

const cv::Mat &smallFrame() {
    static const cv::Mat frame = [] {
        cv::Mat rgb(48, 64, CV_8UC3);
        cv::randu(rgb, 0, 256);
        return rgb;
    }();
    return frame;
}

int capturePhoto(const std::string &path) {
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    return capture(name.data(), 0, false, smallFrame().clone());
}

// The two writers: AtomicFile with a text, and the photo saver with a frame. Each says whether
// what the name holds now is what it wrote.
struct Writer {
    const char *name;
    std::function<int(const std::string &)> write; // 0 or an errno; -1 for capture's failure
    std::function<bool(const std::string &)> wrote;
};

const std::vector<Writer> &writers() {
    static const std::vector<Writer> all = {
        {"AtomicFile",
         [](const std::string &path) {
             const std::string text = "the new contents";
             return writeFileAtomically(path, text.data(), text.size());
         },
         [](const std::string &path) {
             return isRegularFile(path) && contentsOf(path) == "the new contents";
         }},
        {"capture", capturePhoto,
         [](const std::string &path) {
             const cv::Mat back = cv::imread(path, cv::IMREAD_COLOR);
             return isRegularFile(path) && back.size() == smallFrame().size();
         }},
    };
    return all;
}

// What stands at the name before the write, and what must hold afterwards.
struct AtTheName {
    const char *what;
    std::function<void(const std::string &name, const std::string &other)> plant;
    bool written;
    std::function<bool(const std::string &name, const std::string &other)> left;
};

TEST_F(Files, TheNameHoldsTheWholeFileOrStaysAsItWas) {
    const auto otherUntouched = [](const std::string &, const std::string &other) {
        return contentsOf(other) == "another file";
    };
    const auto otherMissing = [](const std::string &, const std::string &other) {
        return access(other.c_str(), F_OK) != 0;
    };
    const std::vector<AtTheName> cases = {
        {"nothing", [](const std::string &, const std::string &) {}, true, otherMissing},
        {"an older file", [](const std::string &name, const std::string &) { put(name, "old"); },
         true, otherMissing},
        {"a dangling symlink",
         [](const std::string &name, const std::string &other) {
             ASSERT_EQ(symlink(other.c_str(), name.c_str()), 0);
         },
         true, otherMissing},
        {"a symlink to a file",
         [](const std::string &name, const std::string &other) {
             put(other, "another file");
             ASSERT_EQ(symlink(other.c_str(), name.c_str()), 0);
         },
         true, otherUntouched},
        {"a FIFO",
         [](const std::string &name, const std::string &) {
             ASSERT_EQ(mkfifo(name.c_str(), 0644), 0);
         },
         true, otherMissing},
        {"a directory",
         [](const std::string &name, const std::string &) {
             ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
             put(name + "/inside", "kept");
         },
         false,
         [](const std::string &name, const std::string &) {
             return contentsOf(name + "/inside") == "kept";
         }},
    };
    const mode_t mode = 0666 & ~currentUmask();
    for (const Writer &writer : writers())
        for (const AtTheName &at : cases) {
            SCOPED_TRACE(std::string(writer.name) + ", " + at.what + " at the name");
            SetUp();
            const std::string name = file("photo.png");
            // Outside the folder, as a planted link would point.
            const std::string other = folders().root + "/other.png";
            std::filesystem::remove(other);
            at.plant(name, other);
            const int result = writer.write(name);
            EXPECT_EQ(result == 0, at.written) << result;
            if (at.written) {
                EXPECT_TRUE(writer.wrote(name));
                struct stat st;
                ASSERT_EQ(stat(name.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 0777, mode);
            }
            EXPECT_TRUE(at.left(name, other));
            // Nothing else in the folder: no temporary file left behind.
            EXPECT_EQ(namesIn(dir()), std::set<std::string>{"photo.png"});
            std::filesystem::remove(other);
        }
}

// A folder or disk the file cannot be written to.
struct Failure {
    const char *what;
    std::function<bool()> arrange; // false: the case cannot be made here
    int error;
};

TEST_F(Files, AFailedWriteLeavesTheOlderFileAndNoTemporary) {
    const std::vector<Failure> cases = {
        {"a missing folder", [] { return true; }, ENOENT},
        {"a read-only folder",
         [] {
             if (::mount("tmpfs", dir().c_str(), "tmpfs", 0, "size=64k") != 0)
                 return false;
             put(file("photo.bmp"), "old");
             return ::mount(nullptr, dir().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=64k") ==
                    0;
         },
         EROFS},
        {"a full disk",
         [] {
             if (::mount("tmpfs", dir().c_str(), "tmpfs", 0, "size=64k") != 0)
                 return false;
             put(file("photo.bmp"), "old");
             fill(file("filler"));
             return true;
         },
         ENOSPC},
        {"a close() that fails",
         [] {
             put(file("photo.bmp"), "old");
             put(control("fail-close"), "");
             return true;
         },
         EIO},
    };
    // Larger than the full disk's last free page, whatever the encoder makes of it.
    cv::Mat noise(200, 200, CV_8UC3);
    cv::randu(noise, 0, 256);
    std::vector<unsigned char> bmp;
    ASSERT_TRUE(cv::imencode(".bmp", noise, bmp));
    for (const Failure &failure : cases)
        for (bool viaCapture : {false, true}) {
            SCOPED_TRACE(std::string(failure.what) + (viaCapture ? ", capture" : ", AtomicFile"));
            SetUp();
            // The tmpfs cases need root; without it they are skipped.
            if (!failure.arrange()) {
                std::printf("skipped: %s cannot be made here\n", failure.what);
                continue;
            }
            const std::string folder =
                failure.error == ENOENT ? dir() + "/missing" : std::string(dir());
            const std::string name = folder + "/photo.bmp";
            const std::set<std::string> before = namesIn(dir());
            if (viaCapture) {
                std::vector<char> path(name.begin(), name.end());
                path.push_back('\0');
                EXPECT_EQ(capture(path.data(), 0, false, noise.clone()), -1);
            } else {
                EXPECT_EQ(writeFileAtomically(name, bmp.data(), bmp.size()), failure.error);
            }
            EXPECT_EQ(namesIn(dir()), before);
            if (failure.error != ENOENT)
                EXPECT_EQ(contentsOf(name), "old");
            std::filesystem::remove(control("fail-close"));
            ::umount2(dir().c_str(), MNT_DETACH);
        }
}

TEST_F(Files, OneObjectWritesOneTemporaryFile) {
    AtomicFile file(Files::file("once.txt"));
    ASSERT_TRUE(file.open());
    const std::string first = file.temporaryPath();
    EXPECT_TRUE(isTemporaryFileName(std::filesystem::path(first).filename().string()));
    EXPECT_FALSE(file.open());
    EXPECT_EQ(file.error(), EBUSY);
    EXPECT_EQ(file.temporaryPath(), first);
    EXPECT_TRUE(file.write("x", 1));
    EXPECT_TRUE(file.commit());
    EXPECT_EQ(contentsOf(Files::file("once.txt")), "x");
}

TEST_F(Files, AnUncommittedFileIsRemoved) {
    {
        AtomicFile file(Files::file("abandoned.txt"));
        ASSERT_TRUE(file.open());
        ASSERT_TRUE(file.write("partial", 7));
        EXPECT_EQ(namesIn(dir()).size(), 1u);
    }
    EXPECT_TRUE(namesIn(dir()).empty());
}

// The photo saver killed while its bytes are on their way to the disk.
TEST_F(Files, AKilledSaveLeavesNoPhotoAndItsTemporaryIsRemovedLater) {
    for (int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        SetUp();
        const std::string name = file("killed.jpg");
        put(control("hold"), "");
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            capturePhoto(name);
            _exit(0);
        }
        // The child is inside its write once "held" is there.
        while (access(control("held").c_str(), F_OK) != 0)
            usleep(10 * 1000);
        ASSERT_EQ(kill(child, signal), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status));
        std::filesystem::remove(control("hold"));

        EXPECT_FALSE(access(name.c_str(), F_OK) == 0) << "a photo's name after the kill";
        const std::set<std::string> left = namesIn(dir());
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(isTemporaryFileName(*left.begin())) << *left.begin();
        EXPECT_EQ(removeStaleTemporaryFiles(dir()), 1);
        EXPECT_TRUE(namesIn(dir()).empty());
    }
}

TEST_F(Files, OnlyTemporaryFilesOfThePatternAreRemoved) {
    // Removed: regular files of the pattern in the folder itself.
    for (const char *name : {".tovaki-a1B2c3.part", ".tovaki-XXXXXX.part"})
        put(file(name), "stale");
    // Kept: files of other names, other kinds of file of the pattern, anything below the
    // folder, a link's target.
    for (const char *name : {".tovaki-abc.part", ".tovaki-a1B2c3.part.jpg", "x.tovaki-a1B2c3.part",
                             ".tovaki-a1-2c3.part", "20261218143005123.jpg"})
        put(file(name), "kept");
    ASSERT_EQ(mkdir(file(".tovaki-dir000.part").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(file("below").c_str(), 0755), 0);
    put(file("below/.tovaki-a1B2c3.part"), "kept");
    const std::string target = folders().root + "/target";
    put(target, "kept");
    ASSERT_EQ(symlink(target.c_str(), file(".tovaki-link00.part").c_str()), 0);
    std::set<std::string> kept = namesIn(dir());
    kept.erase(".tovaki-a1B2c3.part");
    kept.erase(".tovaki-XXXXXX.part");
    ASSERT_EQ(kept.size(), 8u);

    EXPECT_EQ(removeStaleTemporaryFiles(dir()), 2);
    EXPECT_EQ(namesIn(dir()), kept);
    EXPECT_EQ(contentsOf(target), "kept");
    EXPECT_EQ(contentsOf(file("below/.tovaki-a1B2c3.part")), "kept");
    EXPECT_EQ(removeStaleTemporaryFiles(dir() + "/missing"), 0);
    std::filesystem::remove(target);
}

} // namespace
