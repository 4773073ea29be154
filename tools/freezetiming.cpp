// Times how long the window's GUI thread is blocked by a device change, a resolution change,
// "开启设备" and "关闭设备": each action is a call on the GUI thread that returns only when the
// camera is closed or streaming again. It builds the window as main does, under the virtual
// camera with at least two supported cameras and a home directory of its own, for example:
//
//   LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libnss_wrapper.so QT_QPA_PLATFORM=offscreen \
//       tests/vcam/vcam-run two-models -- build/tools/freezetiming [ROUNDS]
//
// Each action runs ROUNDS times (default 5); the fastest and the median are printed.
// A measurement, not a test: it prints figures and checks none.
#include "dialog.h"
#include "testhome.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QPushButton>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

double blockedMs(const std::function<void()> &action) {
    QElapsedTimer timer;
    timer.start();
    action();
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    // Let the frames queued meanwhile and any deferred work of the window run.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 300)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return ms;
}

void report(const char *what, std::vector<double> times) {
    std::sort(times.begin(), times.end());
    std::printf("%-22s fastest %7.1f ms   median %7.1f ms   (%zu rounds)\n", what, times.front(),
                times[times.size() / 2], times.size());
}

} // namespace

int main(int argc, char *argv[]) {
    const TestHome home(TestHome::WithUser);
    if (!home.isActive())
        return 1;
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    Dialog dialog;
    auto *devices = dialog.findChild<QComboBox *>("comboBoxDev");
    auto *sizes = dialog.findChild<QComboBox *>("comboBoxRes");
    auto *open = dialog.findChild<QPushButton *>("pushButton_2");
    auto *close = dialog.findChild<QPushButton *>("pushButton_3");
    if (!devices || devices->count() < 2) {
        std::fprintf(stderr, "needs two supported cameras (scenario two-models)\n");
        return 1;
    }
    blockedMs([] {});

    std::vector<double> deviceChange, resolutionChange, opening, closing;
    for (int round = 0; round < rounds; ++round) {
        deviceChange.push_back(
            blockedMs([devices] { devices->setCurrentIndex(1 - devices->currentIndex()); }));
        if (sizes->count() >= 2)
            resolutionChange.push_back(
                blockedMs([sizes] { sizes->setCurrentIndex(1 - sizes->currentIndex()); }));
        opening.push_back(blockedMs([open] { open->click(); }));
        closing.push_back(blockedMs([close] { close->click(); }));
        // Streaming again for the next round's device change.
        blockedMs([open] { open->click(); });
    }
    report("device change", deviceChange);
    if (!resolutionChange.empty())
        report("resolution change", resolutionChange);
    report("开启设备 (streaming)", opening);
    report("关闭设备 (streaming)", closing);
    std::vector<double> closedClose;
    blockedMs([close] { close->click(); });
    for (int round = 0; round < rounds; ++round)
        closedClose.push_back(blockedMs([close] { close->click(); }));
    report("关闭设备 (closed)", closedClose);
    std::vector<double> closedOpen;
    for (int round = 0; round < rounds; ++round) {
        closedOpen.push_back(blockedMs([open] { open->click(); }));
        blockedMs([close] { close->click(); });
    }
    report("开启设备 (closed)", closedOpen);
    return 0;
}
