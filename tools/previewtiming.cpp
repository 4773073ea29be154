// Times the live preview of the real window: how long after the process started the first
// preview frame is on the screen, and how much CPU time the GUI thread spends per frame shown.
// It builds the window as main does, under the virtual camera and with a home directory of its
// own (the window makes its save folder there), for example:
//
//   LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libnss_wrapper.so \
//       tests/vcam/vcam-run demo -- build/tools/previewtiming [FRAMES]
//
// on an X server or with QT_QPA_PLATFORM=offscreen. FRAMES (default 100) frames are measured
// after 10 frames of warming up. A measurement, not a test: it prints figures and checks none.
#include "dialog.h"
#include "testhome.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QPixmap>
#include <QTimer>

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

double seconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// When this process was started, on the boot-time clock; -1 if /proc does not say.
double processStart() {
    std::ifstream stat("/proc/self/stat");
    std::string line;
    if (!std::getline(stat, line))
        return -1;
    // The command name in parentheses may hold spaces; the fields after it are plain.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    // The name is field 2; field 22 is the start time in clock ticks after boot.
    for (int i = 3; i < 22 && fields >> field; ++i) {
    }
    unsigned long long ticks = 0;
    if (!(fields >> ticks))
        return -1;
    return double(ticks) / double(sysconf(_SC_CLK_TCK));
}

// Watches the window on the GUI thread: every queued call delivered to it (the preview slot's
// frames) and every paint of the preview label that shows a pixmap it has not shown before.
class Watcher : public QObject {
public:
    Watcher(QLabel &label, int warmUp, int frames) : label(label), warmUp(warmUp), frames(frames) {}

    bool eventFilter(QObject *object, QEvent *event) override {
        if (event->type() == QEvent::MetaCall && object != &label)
            ++delivered;
        if (event->type() == QEvent::Paint && object == &label)
            painting();
        return false;
    }

    int painted = 0;
    int delivered = 0;
    // On the boot-time clock: the first frame shown; on the GUI thread's CPU clock and on
    // the monotonic clock: the start and end of the measured frames.
    double firstShown = -1;
    double cpuStart = 0, cpuEnd = 0, wallStart = 0, wallEnd = 0;
    int deliveredStart = 0, deliveredEnd = 0;
    QSize frameSize;

private:
    void painting() {
        const QPixmap pixmap = label.pixmap(Qt::ReturnByValue);
        if (pixmap.isNull() || pixmap.cacheKey() == lastKey)
            return;
        lastKey = pixmap.cacheKey();
        ++painted;
        if (painted == 1) {
            frameSize = pixmap.size();
            // Runs once this paint has reached the screen.
            QTimer::singleShot(0, &label, [this] { firstShown = seconds(CLOCK_BOOTTIME); });
        }
        if (painted == warmUp) {
            cpuStart = seconds(CLOCK_THREAD_CPUTIME_ID);
            wallStart = seconds(CLOCK_MONOTONIC);
            deliveredStart = delivered;
        }
        if (painted == warmUp + frames) {
            cpuEnd = seconds(CLOCK_THREAD_CPUTIME_ID);
            wallEnd = seconds(CLOCK_MONOTONIC);
            deliveredEnd = delivered;
            QTimer::singleShot(0, qApp, &QApplication::closeAllWindows);
        }
    }

    QLabel &label;
    const int warmUp;
    const int frames;
    qint64 lastKey = 0;
};

} // namespace

int main(int argc, char *argv[]) {
    const double started = processStart();
    const int frames = argc > 1 ? std::atoi(argv[1]) : 100;
    if (frames < 1) {
        std::fprintf(stderr, "usage: previewtiming [FRAMES]\n");
        return 2;
    }
    const TestHome home(TestHome::WithUser);
    if (!home.isActive()) {
        std::fprintf(stderr, "previewtiming: preload libnss_wrapper.so so that the window's "
                             "save folder is made in a temporary home, not in yours.\n");
        return 2;
    }

    QApplication app(argc, argv);
    const double constructing = seconds(CLOCK_BOOTTIME);
    Dialog window;
    const double constructed = seconds(CLOCK_BOOTTIME);
    auto *label = window.findChild<QLabel *>("lb");
    if (!label)
        return 1;
    const int warmUp = 10;
    Watcher watcher(*label, warmUp, frames);
    label->installEventFilter(&watcher);
    window.installEventFilter(&watcher);
    window.show();
    // A camera that sends nothing must not keep the measurement waiting for ever.
    QTimer::singleShot(120000, &app, &QApplication::closeAllWindows);
    app.exec();

    std::printf("platform: %s\n", qPrintable(QGuiApplication::platformName()));
    std::printf("frame size: %dx%d\n", watcher.frameSize.width(), watcher.frameSize.height());
    if (started >= 0)
        std::printf("process start to window constructed: %.0f ms (constructor %.0f ms)\n",
                    (constructed - started) * 1000, (constructed - constructing) * 1000);
    if (watcher.firstShown < 0) {
        std::printf("no preview frame was shown\n");
        return 1;
    }
    if (started >= 0)
        std::printf("process start to first preview frame shown: %.0f ms\n",
                    (watcher.firstShown - started) * 1000);
    if (watcher.painted < warmUp + frames) {
        std::printf("only %d frames shown, %d wanted\n", watcher.painted, warmUp + frames);
        return 1;
    }
    const double wall = watcher.wallEnd - watcher.wallStart;
    std::printf("GUI thread CPU per shown frame: %.2f ms over %d frames (%.1f frames/s shown, "
                "%d previews delivered)\n",
                (watcher.cpuEnd - watcher.cpuStart) * 1000 / frames, frames, frames / wall,
                watcher.deliveredEnd - watcher.deliveredStart);
    return 0;
}
