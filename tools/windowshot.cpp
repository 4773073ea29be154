// Takes the README's screenshot: the real window, built as main builds it, with auto-crop
// ticked and one photo taken, grabbed from the screen once the preview has run a while.
// scripts/screenshot runs it on Xvfb under the virtual camera's demo scenario, with a home
// directory of its own (the window makes its save folder and saves the photo there):
//   windowshot OUTPUT.png
#include "dialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <QWindow>

#include <cstdio>

namespace {

// Runs the event loop for a while, so that preview frames arrive and are painted.
void runFor(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

bool click(const QWidget &window, const char *name) {
    auto *button = window.findChild<QAbstractButton *>(name);
    if (!button) {
        std::fprintf(stderr, "windowshot: the window has no button %s\n", name);
        return false;
    }
    button->click();
    return true;
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: windowshot OUTPUT.png\n");
        return 2;
    }
    QApplication application(argc, argv);
    Dialog window;
    window.show();
    runFor(1500);
    if (!click(window, "checkBox1")) // 自动裁切
        return 1;
    runFor(1500);
    if (!click(window, "toolButton")) // 拍照
        return 1;
    runFor(2500);

    QPixmap shot;
    if (QScreen *screen = window.windowHandle() ? window.windowHandle()->screen() : nullptr)
        shot = screen->grabWindow(window.winId());
    if (shot.isNull())
        shot = window.grab();
    if (!shot.save(QString::fromLocal8Bit(argv[1]), "png")) {
        std::fprintf(stderr, "windowshot: cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("windowshot: %s, %dx%d\n", argv[1], shot.width(), shot.height());
    return 0;
}
