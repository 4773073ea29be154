// Times the live preview of the real window: how long after the process started the first
// preview frame is on the screen, and how much CPU time the GUI thread spends per frame shown.
// It builds the window as main does, under the virtual camera and with a home directory of its
// own (the window makes its save folder there), for example:
//
//   LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libnss_wrapper.so \
//       tests/vcam/vcam-run demo -- build/tools/previewtiming [--hidden-label] [FRAMES]
//
// on an X server or with QT_QPA_PLATFORM=offscreen. FRAMES (default 100) frames are measured
// after 10 frames of warming up. Qt spreads large image conversions and scalings over its
// global thread pool, so the CPU time of the pool's threads, of the grab thread and of the
// rest of the process (the virtual camera's own threads) is shown beside the GUI thread's.
// With --hidden-label the preview label is hidden: frames are then counted as they reach the
// window, and what the label's painting costs shows as the difference from a normal run.
// A measurement, not a test: it prints figures and checks none.
#include "dialog.h"
#include "testhome.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QPixmap>
#include <QTimer>

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

double seconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The name and the fields after it of a /proc stat file: fields[0] is field 3.
bool readStat(const QString &path, std::string &name, std::vector<std::string> &fields) {
    std::ifstream stat(QFile::encodeName(path).constData());
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // The name in parentheses may hold spaces and parentheses; the fields after it are plain.
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    fields.clear();
    for (std::string field; rest >> field;)
        fields.push_back(field);
    return fields.size() >= 20;
}

// When this process was started, on the boot-time clock (field 22, in clock ticks); -1 if
// /proc does not say.
double processStart() {
    std::string name;
    std::vector<std::string> fields;
    if (!readStat("/proc/self/stat", name, fields))
        return -1;
    return std::stod(fields[22 - 3]) / double(sysconf(_SC_CLK_TCK));
}

// CPU time so far of this process's threads, in seconds, by kind of thread.
std::map<std::string, double> cpuByThread(long guiThread) {
    std::map<std::string, double> cpu;
    const double tick = double(sysconf(_SC_CLK_TCK));
    for (const QString &task :
         QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        std::string name;
        std::vector<std::string> fields;
        if (!readStat("/proc/self/task/" + task + "/stat", name, fields))
            continue;
        std::string kind = "other threads";
        if (task.toLong() == guiThread)
            kind = "GUI thread";
        else if (name == "ImageCamera")
            kind = "grab thread";
        else if (name == "Thread (pooled)")
            kind = "Qt thread pool";
        // utime and stime, fields 14 and 15.
        cpu[kind] += (std::stod(fields[14 - 3]) + std::stod(fields[15 - 3])) / tick;
    }
    return cpu;
}

// Watches the window on the GUI thread: every queued call delivered to it (the preview slot's
// frames) and every paint of the preview label that shows a pixmap it has not shown before.
// The frames measured are the painted ones, or with a hidden label the delivered ones.
class Watcher : public QObject {
public:
    Watcher(QLabel &label, bool countDeliveries, int warmUp, int frames)
        : label(label), countDeliveries(countDeliveries), warmUp(warmUp), frames(frames),
          guiThread(syscall(SYS_gettid)) {}

    bool eventFilter(QObject *object, QEvent *event) override {
        if (event->type() == QEvent::MetaCall && object != &label) {
            ++delivered;
            if (countDeliveries)
                frame(QSize());
        }
        if (event->type() == QEvent::Paint && object == &label && !countDeliveries) {
            const QPixmap pixmap = label.pixmap(Qt::ReturnByValue);
            if (!pixmap.isNull() && pixmap.cacheKey() != lastKey) {
                lastKey = pixmap.cacheKey();
                frame(pixmap.size());
            }
        }
        return false;
    }

    struct Mark {
        double guiCpu = 0;
        double wall = 0;
        int delivered = 0;
        std::map<std::string, double> threads;
    };

    int counted = 0;
    int delivered = 0;
    double firstShown = -1; // on the boot-time clock
    QSize frameSize;
    Mark start, end;

private:
    void frame(QSize size) {
        ++counted;
        if (counted == 1) {
            frameSize = size;
            // Runs once this frame's paint has reached the screen.
            QTimer::singleShot(0, &label, [this] { firstShown = seconds(CLOCK_BOOTTIME); });
        }
        if (counted == warmUp)
            mark(start);
        if (counted == warmUp + frames) {
            mark(end);
            QTimer::singleShot(0, qApp, &QApplication::closeAllWindows);
        }
    }

    void mark(Mark &at) const {
        at.guiCpu = seconds(CLOCK_THREAD_CPUTIME_ID);
        at.wall = seconds(CLOCK_MONOTONIC);
        at.delivered = delivered;
        at.threads = cpuByThread(guiThread);
    }

    QLabel &label;
    const bool countDeliveries;
    const int warmUp;
    const int frames;
    const long guiThread;
    qint64 lastKey = 0;
};

} // namespace

int main(int argc, char *argv[]) {
    const double started = processStart();
    bool hiddenLabel = false;
    int frames = 100;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--hidden-label") == 0)
            hiddenLabel = true;
        else
            frames = std::atoi(argv[i]);
    }
    if (frames < 1) {
        std::fprintf(stderr, "usage: previewtiming [--hidden-label] [FRAMES]\n");
        return 2;
    }
    const TestHome home(TestHome::WithUser);
    if (!home.isActive()) {
        std::fprintf(stderr, "previewtiming: preload libnss_wrapper.so so that the window's "
                             "save folder is made in a temporary home, not in yours.\n");
        return 2;
    }

    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    const double constructing = seconds(CLOCK_BOOTTIME);
    Dialog window;
    const double constructed = seconds(CLOCK_BOOTTIME);
    auto *label = window.findChild<QLabel *>("lb");
    if (!label)
        return 1;
    const int warmUp = 10;
    Watcher watcher(*label, hiddenLabel, warmUp, frames);
    label->installEventFilter(&watcher);
    window.installEventFilter(&watcher);
    window.show();
    if (hiddenLabel)
        label->hide();
    // A camera that sends nothing must not keep the measurement waiting for ever.
    QTimer::singleShot(120000, &app, &QApplication::closeAllWindows);
    app.exec();

    std::printf("platform: %s%s\n", qPrintable(QGuiApplication::platformName()),
                hiddenLabel ? ", preview label hidden" : "");
    if (!hiddenLabel)
        std::printf("frame size: %dx%d\n", watcher.frameSize.width(), watcher.frameSize.height());
    if (started >= 0)
        std::printf("process start to window constructed: %.0f ms (constructor %.0f ms)\n",
                    (constructed - started) * 1000, (constructed - constructing) * 1000);
    if (watcher.firstShown < 0) {
        std::printf("no preview frame arrived\n");
        return 1;
    }
    if (started >= 0)
        std::printf("process start to first preview frame %s: %.0f ms\n",
                    hiddenLabel ? "delivered" : "shown", (watcher.firstShown - started) * 1000);
    if (watcher.counted < warmUp + frames) {
        std::printf("only %d frames, %d wanted\n", watcher.counted, warmUp + frames);
        return 1;
    }
    const Watcher::Mark &from = watcher.start;
    const Watcher::Mark &to = watcher.end;
    std::printf("GUI thread CPU per %s frame: %.2f ms over %d frames (%.1f frames/s, %d "
                "previews delivered)\n",
                hiddenLabel ? "delivered" : "shown", (to.guiCpu - from.guiCpu) * 1000 / frames,
                frames, frames / (to.wall - from.wall), to.delivered - from.delivered);
    std::printf("per frame, by thread (clock ticks):");
    for (const auto &kind : to.threads) {
        const auto before = from.threads.find(kind.first);
        const double cpu = kind.second - (before == from.threads.end() ? 0 : before->second);
        std::printf(" %s %.1f ms;", kind.first.c_str(), cpu * 1000 / frames);
    }
    std::printf("\n");
    return 0;
}
