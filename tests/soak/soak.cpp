// A long run of the real window against two virtual cameras: open and close cycles, photos in
// every format, device and resolution switches and both switches toggled, in turn. At the end
// the process must hold no more descriptors, node mappings or threads than once it had settled,
// every photo must have been written, and resident memory must have stayed flat.
//
//   soak [CYCLES [PHOTOS]]      (defaults 500 and 200; scripts/soak runs it)
//
// Prints what it measured and exits 1 when something was left behind.
#include "testhome.h"
#include "testwindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QListWidget>
#include <QPushButton>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

struct Held {
    int descriptors = 0;
    int nodeMappings = 0;
    int threads = 0;
    double residentMb = 0;
};

Held held() {
    Held h;
    h.descriptors =
        int(QDir("/proc/self/fd").entryList(QDir::System | QDir::NoDotAndDotDot).size());
    // Qt's pool threads come and go as work arrives (they end after 30 s idle): not counted.
    for (const QString &task :
         QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        std::ifstream comm("/proc/self/task/" + task.toStdString() + "/comm");
        std::string name;
        std::getline(comm, name);
        h.threads += name != "Thread (pooled)";
    }
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        h.nodeMappings += line.find("vcam-video") != std::string::npos;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            h.residentMb = std::stod(line.substr(6)) / 1024.0;
    return h;
}

// What each open descriptor refers to.
QStringList descriptorTargets() {
    QStringList targets;
    for (const QFileInfo &entry :
         QDir("/proc/self/fd").entryInfoList(QDir::System | QDir::NoDotAndDotDot))
        targets << entry.symLinkTarget();
    return targets;
}

void print(const char *when, const Held &h) {
    std::printf("%-8s descriptors %d, node mappings %d, threads %d, resident %.1f MB\n", when,
                h.descriptors, h.nodeMappings, h.threads, h.residentMb);
}

void runEvents(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Two cameras of different models and sizes, quick to encode. One pose of the page scene a
// size: the camera renders each pose once and keeps it, memory that would otherwise grow as
// poses first come up and blur the application's own.
QString scenario() {
    QString text;
    const char *formats[] = {"MJPG 640x480 1280x960", "MJPG 800x600 640x480"};
    for (int i = 0; i < 2; ++i)
        text +=
            QString(
                "[video%1]\nusb = %2:%3\nusb_port = 1-%4\nfps = 30\nscene.poses = 1\nformat = %5\n")
                .arg(i * 2)
                .arg(gpyVendor[i + 1], gpyProduct[i + 1])
                .arg(i + 1)
                .arg(formats[i]);
    return text;
}

class Soak {
public:
    explicit Soak(const TestHome &home) : home(home), window(scenario()) {}

    void cycle() {
        find<QPushButton>("pushButton_3")->click();
        find<QPushButton>("pushButton_2")->click();
        runEvents(20);
    }

    // True when the photo was written; the file is removed again.
    bool photo(int format) {
        find<QComboBox>("comboBox_format")->setCurrentIndex(format % 4);
        QDir folder(home.saveFolder());
        const QStringList before = folder.entryList(QDir::Files);
        find<QToolButton>("toolButton")->click();
        bool written = false;
        for (const QString &name : folder.entryList(QDir::Files)) {
            if (before.contains(name))
                continue;
            written = QFileInfo(folder.filePath(name)).size() > 0;
            folder.remove(name);
        }
        // Each listed photo keeps its picture for the icon: the list's own growth, not a leak.
        clearThumbnails();
        return written;
    }

    void switchDevice(int step) { find<QComboBox>("comboBoxDev")->setCurrentIndex(step % 2); }
    void switchResolution(int step) {
        auto *sizes = find<QComboBox>("comboBoxRes");
        sizes->setCurrentIndex((sizes->currentIndex() + 1 + step) % sizes->count());
    }
    void toggleSwitches() {
        find<QCheckBox>("checkBox1")->click();
        find<QCheckBox>("checkBox2")->click();
    }
    void switchesOff() {
        for (const char *name : {"checkBox1", "checkBox2"})
            if (find<QCheckBox>(name)->isChecked())
                find<QCheckBox>(name)->click();
    }
    int boxes() const { return window.boxes.shown.size(); }
    void clearThumbnails() { window.dialog->findChild<QListWidget *>("listWidget1")->clear(); }

private:
    template <typename T> T *find(const char *name) const { return window.find<T>(name); }
    const TestHome &home;
    TestWindow window;
};

} // namespace

int main(int argc, char *argv[]) {
    // Line by line, so that a run shown in a log can be followed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 500;
    const int photos = argc > 2 ? std::atoi(argv[2]) : 200;
    const TestHome home(TestHome::WithUser);
    if (!home.isActive()) {
        std::fprintf(stderr, "soak: preload libnss_wrapper.so for a temporary home\n");
        return 2;
    }
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    // Idle pool threads end at once, so that each count below sees only the threads (and their
    // event descriptors) that the program itself keeps.
    QThreadPool::globalInstance()->setExpiryTimeout(50);
    Soak soak(home);
    // Settled: streaming, one photo of each format taken, each camera and switch used once.
    for (int i = 0; i < 4; ++i)
        soak.photo(i);
    soak.switchDevice(1);
    soak.switchDevice(0);
    soak.toggleSwitches();
    soak.toggleSwitches();
    soak.clearThumbnails();
    runEvents(500);
    const Held settled = held();
    const QStringList settledTargets = descriptorTargets();
    print("settled", settled);

    // Photos spread over the cycles, a switch of some kind every tenth cycle.
    const int rounds = std::max(cycles, photos);
    int failed = 0;
    int taken = 0;
    Held middle;
    for (int i = 0; i < rounds; ++i) {
        if (i < cycles)
            soak.cycle();
        for (; taken < photos && taken * rounds <= i * photos; ++taken)
            failed += !soak.photo(taken);
        if (i % 10 == 5) {
            switch ((i / 10) % 3) {
            case 0:
                soak.switchDevice(i / 10);
                break;
            case 1:
                soak.switchResolution(i / 10);
                break;
            default:
                soak.toggleSwitches();
                break;
            }
        }
        if (i == rounds / 2)
            middle = held();
    }
    // Back to the settled set-up: the first camera streaming, both switches off.
    soak.switchDevice(1);
    soak.switchDevice(0);
    soak.switchesOff();
    soak.clearThumbnails();
    runEvents(500);
    const Held end = held();
    print("middle", middle);
    print("end", end);
    QStringList added = descriptorTargets();
    for (const QString &target : settledTargets)
        added.removeOne(target);
    for (const QString &target : added)
        std::printf("descriptor added: %s\n", qPrintable(target));
    std::printf("cycles %d, photos %d (%d not written), boxes shown %d\n", cycles, taken, failed,
                soak.boxes());

    bool clean = failed == 0 && soak.boxes() == 0;
    clean = clean && end.descriptors <= settled.descriptors &&
            end.nodeMappings <= settled.nodeMappings && end.threads <= settled.threads;
    // Flat once settled: the second half adds no more than allocator slack.
    if (rounds >= 100)
        clean = clean && end.residentMb - middle.residentMb < 16;
    std::printf("%s\n", clean ? "clean" : "LEFT BEHIND");
    return clean ? 0 : 1;
}
