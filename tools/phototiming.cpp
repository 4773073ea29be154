// Times the photo button of the real window at 2592 x 1944, for each file format and for a
// Motion-JPEG and a YUYV camera: how long after the click the photo file is complete (closed
// after writing, as inotify reports it), and how long the click keeps the window blocked.
// It attaches virtual cameras in-process and keeps its save folder in a home of its own:
//
//   LD_PRELOAD=build/vcam/libvcam.so:/usr/lib/x86_64-linux-gnu/libnss_wrapper.so:\
//   /usr/lib/x86_64-linux-gnu/libumockdev-preload.so.0 QT_QPA_PLATFORM=offscreen \
//       build/tools/phototiming [PHOTOS]
//
// PHOTOS (default 5) photos are taken per format and camera. A measurement, not a test: it
// prints figures and checks none.
#include "dialog.h"
#include "testhome.h"
#include "vcamtest.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTest>
#include <QToolButton>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// When each file of a folder was last closed after writing, or renamed into it complete.
class CloseWatcher {
public:
    explicit CloseWatcher(const QString &folder) : fd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (fd == -1 || inotify_add_watch(fd, QFile::encodeName(folder).constData(),
                                          IN_CLOSE_WRITE | IN_MOVED_TO) == -1)
            std::fprintf(stderr, "phototiming: cannot watch %s\n", qPrintable(folder));
        else
            thread = std::thread([this] { watch(); });
    }
    ~CloseWatcher() {
        stop = true;
        if (thread.joinable())
            thread.join();
        if (fd != -1)
            ::close(fd);
    }
    bool closedAt(const std::string &name, Clock::time_point &when) {
        const std::lock_guard<std::mutex> lock(mutex);
        const auto found = closed.find(name);
        if (found == closed.end())
            return false;
        when = found->second;
        return true;
    }

private:
    void watch() {
        alignas(inotify_event) char buffer[4096];
        while (!stop) {
            pollfd ready{fd, POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0)
                continue;
            const ssize_t length = read(fd, buffer, sizeof buffer);
            const Clock::time_point now = Clock::now();
            for (ssize_t at = 0; at < length;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                if (event->len > 0) {
                    const std::lock_guard<std::mutex> lock(mutex);
                    closed[event->name] = now;
                }
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }

    int fd;
    std::atomic<bool> stop{false};
    std::thread thread;
    std::mutex mutex;
    std::map<std::string, Clock::time_point> closed;
};

struct Figures {
    std::vector<double> complete; // click to file complete, ms
    std::vector<double> blocked;  // the click's own duration, ms
};

std::string summary(std::vector<double> values) {
    if (values.empty())
        return "no photos";
    std::sort(values.begin(), values.end());
    char text[96];
    std::snprintf(text, sizeof text, "median %6.0f ms (%4.0f to %4.0f)", values[values.size() / 2],
                  values.front(), values.back());
    return text;
}

Figures measure(const QString &fourcc, int format, int photos, const QString &folder) {
    const QString scenario = "[video0]\nusb = 1778:0210\ncard = Document Camera: DC-5M\nfps = 15\n"
                             "format = " +
                             fourcc + " 2592x1944\nsource = scene\n";
    vcamtest::Cameras cameras(scenario.toStdString());
    Dialog dialog;
    dialog.findChild<QComboBox *>("comboBox_format")->setCurrentIndex(format);
    auto *button = dialog.findChild<QToolButton *>("toolButton");
    const auto *label = dialog.findChild<QLabel *>("lb");
    // Streaming and shown before the first photo.
    for (int i = 0; i < 200 && label->pixmap(Qt::ReturnByValue).isNull(); ++i)
        QTest::qWait(50);

    CloseWatcher watcher(folder);
    Figures figures;
    for (int photo = 0; photo < photos; ++photo) {
        const QStringList before = QDir(folder).entryList(QDir::Files);
        const Clock::time_point click = Clock::now();
        button->click();
        const Clock::time_point returned = Clock::now();
        figures.blocked.push_back(milliseconds(returned - click));
        QStringList after = QDir(folder).entryList(QDir::Files);
        for (const QString &name : before)
            after.removeAll(name);
        Clock::time_point complete;
        QTest::qWait(100); // the watcher's last poll
        if (after.size() == 1 &&
            watcher.closedAt(QFile::encodeName(after.first()).toStdString(), complete))
            figures.complete.push_back(milliseconds(complete - click));
        else
            std::fprintf(stderr, "phototiming: photo %d of %s format %d not found\n", photo,
                         qPrintable(fourcc), format);
        QTest::qWait(200); // the frames queued while blocked are shown
    }
    return figures;
}

} // namespace

int main(int argc, char *argv[]) {
    const TestHome home(TestHome::WithUser);
    if (!home.isActive())
        return 1;
    QApplication app(argc, argv);
    const int photos = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const char *const formats[] = {"jpg", "bmp", "png", "tif"};
    std::printf("photo at 2592 x 1944, %d photos each\n", photos);
    for (const QString fourcc : {"MJPG", "YUYV"}) {
        for (int format = 0; format < 4; ++format) {
            QDir(home.saveFolder()).removeRecursively();
            QDir().mkpath(home.saveFolder());
            const Figures figures = measure(fourcc, format, photos, home.saveFolder());
            std::printf("%s %s: click to file complete %s; window blocked %s\n", qPrintable(fourcc),
                        formats[format], summary(figures.complete).c_str(),
                        summary(figures.blocked).c_str());
            std::fflush(stdout);
        }
    }
    return 0;
}
