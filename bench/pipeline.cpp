// The whole pipeline with the real window: the CPU time each kind of thread spends per camera
// frame, previews shown against frames sent, resident memory, memory while the window's thread
// is blocked, and the time from a photo click to the file. scripts/bench-pipeline runs it beside
// ffmpeg on the same virtual camera and turns its lines into figures; run alone:
//
//   LD_PRELOAD=build/vcam/libvcam.so:libnss_wrapper.so:libumockdev-preload.so.0 \
//       xvfb-run -a build/bench/tovaki_pipeline steady [--auto-crop] [--seconds N] \
//       [--scenario NAME-OR-PATH]
//
// Modes: steady (CPU and previews), blocked (the window's thread sleeps 10 s), photos (one
// click per format), rate FPS (previews of a 2592x1944 camera at FPS frames a second). Each
// prints "name value" lines; CPU times are nanoseconds from /proc/self/task/*/schedstat. The
// cameras are the scenario's (default demo), except in rate mode.
#include "dialog.h"
#include "imagecamera.h"
#include "testhome.h"
#include "vcamtest.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QPixmap>
#include <QThread>
#include <QTimer>
#include <QToolButton>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace {

const char *const kNode = "/dev/video0";

std::string firstLine(const std::string &path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// CPU time so far, in nanoseconds, by kind of thread. The virtual camera's producer thread
// ("vcam-producer") stands for the camera and is left out; the grab thread's preview thread is
// "preview"; unnamed threads carry the name of the thread that started them and count as
// "other", or as "grab" when the grab thread started them.
std::map<std::string, double> cpuByThread() {
    std::map<std::string, double> cpu;
    const QString self = QString::number(getpid());
    for (const QString &task :
         QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const std::string dir = "/proc/self/task/" + task.toStdString();
        const std::string name = firstLine(dir + "/comm");
        std::string kind = "other";
        if (task == self)
            kind = "gui";
        else if (name == "ImageCamera")
            kind = "grab";
        else if (name == "Thread (pooled)")
            kind = "pool";
        else if (name == "preview")
            kind = "preview";
        else if (name == "vcam-producer")
            kind = "camera";
        cpu[kind] += std::stod("0" + firstLine(dir + "/schedstat").substr(0, 20));
    }
    return cpu;
}

double residentMegabytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

// Counts the pixmaps the preview label paints, each once.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QLabel &label) : label(label) { label.installEventFilter(this); }
    bool eventFilter(QObject *object, QEvent *event) override {
        if (object == &label && event->type() == QEvent::Paint) {
            const qint64 key = label.pixmap(Qt::ReturnByValue).cacheKey();
            if (key != lastKey) {
                lastKey = key;
                ++painted;
            }
        }
        return false;
    }
    QLabel &label;
    qint64 lastKey = 0;
    int painted = 0;
};

// Runs the event loop for ms milliseconds, idle when there is nothing to do.
void waitFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Setup {
    Dialog &window;
    QLabel &label;
    const vcamtest::Cameras &cameras;
    const TestHome &home;
};

// Long enough for the virtual camera to hold as many sent frames as it keeps (64).
constexpr int kWarmUpMs = 6000;

void steady(const Setup &s, int seconds) {
    PaintCounter counter(s.label);
    waitFor(kWarmUpMs);
    const double residentBefore = residentMegabytes();
    const auto before = cpuByThread();
    const long framesBefore = s.cameras.state(kNode).frames;
    const int paintedBefore = counter.painted;
    QElapsedTimer clock;
    clock.start();
    waitFor(seconds * 1000);
    const auto after = cpuByThread();
    std::printf("seconds %.3f\n", clock.elapsed() / 1000.0);
    std::printf("frames %ld\n", s.cameras.state(kNode).frames - framesBefore);
    std::printf("shown %d\n", counter.painted - paintedBefore);
    for (const auto &kind : after) {
        const auto was = before.find(kind.first);
        std::printf("cpu_%s %.0f\n", kind.first.c_str(),
                    kind.second - (was == before.end() ? 0 : was->second));
    }
    std::printf("resident_mb %.1f\n", residentMegabytes());
    std::printf("resident_growth_mb %.1f\n", residentMegabytes() - residentBefore);
}

// The window's thread sleeps 10 s, as during a long photo wait; a sampler notes the largest
// resident size meanwhile. Then: how far behind the camera the first frame shown afterwards is.
void blocked(const Setup &s) {
    waitFor(kWarmUpMs);
    const double before = residentMegabytes();
    std::atomic<bool> sampling{true};
    double largest = before;
    std::thread sampler([&] {
        while (sampling) {
            largest = std::max(largest, residentMegabytes());
            QThread::msleep(50);
        }
    });
    QThread::sleep(10);
    const long sent = s.cameras.state(kNode).frames;
    const qint64 key = s.label.pixmap(Qt::ReturnByValue).cacheKey();
    QElapsedTimer clock;
    clock.start();
    while (s.label.pixmap(Qt::ReturnByValue).cacheKey() == key && clock.elapsed() < 5000)
        waitFor(1);
    QImage shown =
        s.label.pixmap(Qt::ReturnByValue).toImage().convertToFormat(QImage::Format_RGB888);
    const int number = vcamtest::frameNumber(shown.constBits(), shown.width(), shown.height(),
                                             shown.bytesPerLine());
    waitFor(1000);
    sampling = false;
    sampler.join();
    std::printf("blocked_growth_mb %.1f\n", largest - before);
    std::printf("behind_frames %ld\n", number < 0 ? -1 : sent - 1 - number);
}

// One photo per format: the time from the click until the window is free again with the file
// written (the click's handler waits for the grab thread to save it).
void photos(const Setup &s) {
    auto *button = s.window.findChild<QToolButton *>("toolButton");
    auto *formats = s.window.findChild<QComboBox *>("comboBox_format");
    if (!button || !formats) {
        std::printf("photos_unavailable 1\n");
        return;
    }
    waitFor(3000);
    const QDir folder(s.home.saveFolder());
    for (int i = 0; i < formats->count(); ++i) {
        formats->setCurrentIndex(i);
        const QString format = formats->itemText(i);
        const int files = int(folder.entryList(QDir::Files).size());
        QElapsedTimer clock;
        clock.start();
        button->click();
        const double ms = clock.nsecsElapsed() / 1e6;
        const bool written = int(folder.entryList(QDir::Files).size()) > files;
        std::printf("photo_%s_ms %.0f\n", qPrintable(format), written ? ms : -1.0);
        waitFor(500);
    }
}

} // namespace

int main(int argc, char *argv[]) {
    std::string mode = argc > 1 ? argv[1] : "steady";
    bool autoCrop = false;
    int seconds = 10;
    int fps = 30;
    std::string scenarioName = "demo";
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--auto-crop") == 0)
            autoCrop = true;
        else if (std::strcmp(argv[i], "--scenario") == 0 && i + 1 < argc)
            scenarioName = argv[++i];
        else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::atoi(argv[++i]);
        else
            fps = std::atoi(argv[i]);
    }
    const TestHome home(TestHome::WithUser);
    if (!home.isActive()) {
        std::fprintf(stderr, "tovaki_pipeline: preload libnss_wrapper.so (see the top of %s)\n",
                     __FILE__);
        return 2;
    }
    std::string scenario = vcamtest::scenarioText(scenarioName);
    if (mode == "rate")
        scenario = "[video0]\nusb = 1778:0210\nsource = pattern\nformat = MJPG 2592x1944\nfps = " +
                   std::to_string(fps) + "\n";
    const vcamtest::Cameras cameras(scenario);
    int qtArgc = 1;
    // As the program's main sets it: no OpenGL visuals, no GL driver loaded.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    QApplication app(qtArgc, argv);
    Dialog window;
    auto *label = window.findChild<QLabel *>("lb");
    if (!label)
        return 1;
    window.show();
    if (autoCrop)
        window.findChild<QCheckBox *>("checkBox1")->click();
    const Setup setup{window, *label, cameras, home};
    if (mode == "steady" || mode == "rate")
        steady(setup, seconds);
    else if (mode == "blocked")
        blocked(setup);
    else if (mode == "photos")
        photos(setup);
    else
        return 2;
    return 0;
}
