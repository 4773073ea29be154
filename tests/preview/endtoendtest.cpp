// The window on a real X server with the demonstration camera, driven by mouse and keyboard:
// it starts streaming, its frames show on the screen, the resolution is switched, the device
// closed and opened again, and the window closed.
#include "dialog.h"
#include "imagecamera.h"
#include "previewwindow.h"
#include "testhome.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

using preview::streamsAt;
using preview::Window;

namespace {

const QString kNode = "/dev/video0";
const int kTimeout = 20000;

int frameOnScreen(const Window &window) {
    return preview::frameOnScreen(*window.dialog);
}

} // namespace

class EndToEndTest : public QObject {
    Q_OBJECT

private slots:
    void startSwitchAndClose();
};

void EndToEndTest::startSwitchAndClose() {
    QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
    auto window = std::make_unique<Window>(QString::fromStdString(vcamtest::scenarioText("demo")));
    Dialog &dialog = *window->dialog;
    QVERIFY(streamsAt(window->cameras, kNode, QSize(2592, 1944)));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog, kTimeout));

    // Frames arrive and are painted, one after another.
    int first = -1;
    QTRY_VERIFY_WITH_TIMEOUT((first = frameOnScreen(*window)) >= 0, kTimeout);
    QTRY_VERIFY_WITH_TIMEOUT(frameOnScreen(*window) > first, kTimeout);
    QCOMPARE(window->shown().size(), window->find<QLabel>("lb")->contentsRect().size());

    // One entry up from 2592*1944 in the demo camera's list.
    auto *sizes = window->find<QComboBox>("comboBoxRes");
    QCOMPARE(sizes->currentText(), QString("2592*1944"));
    sizes->setFocus();
    QTest::keyClick(sizes, Qt::Key_Up);
    QCOMPARE(sizes->currentText(), QString("1600*1200"));
    QVERIFY(streamsAt(window->cameras, kNode, QSize(1600, 1200)));
    const long sent = window->cameras.state(kNode.toStdString()).frames;
    QTRY_VERIFY_WITH_TIMEOUT(frameOnScreen(*window) >= sent, kTimeout);

    QTest::mouseClick(window->find<QPushButton>("pushButton_3"), Qt::LeftButton);
    QVERIFY(!window->cameras.state(kNode.toStdString()).streaming);
    QVERIFY(!window->imageCamera()->isRunning());
    // The last preview stays, on the screen exactly as sent, covering the label inside its frame.
    // Previews queued before the close may still replace it, so the screen is compared with the
    // label's pixmap of the moment.
    QTRY_COMPARE_WITH_TIMEOUT(preview::contentsOnScreen(dialog),
                              window->shown().toImage().convertToFormat(QImage::Format_RGB32),
                              kTimeout);
    QTest::mouseClick(window->find<QPushButton>("pushButton_2"), Qt::LeftButton);
    QVERIFY(streamsAt(window->cameras, kNode, QSize(1600, 1200)));
    const long reopened = window->cameras.state(kNode.toStdString()).frames;
    QTRY_VERIFY_WITH_TIMEOUT(frameOnScreen(*window) >= reopened, kTimeout);

    // Esc closes the window; destroying it, as main does next, closes the camera.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), kTimeout);
    window->dialog.reset();
    QVERIFY(!window->cameras.state(kNode.toStdString()).streaming);
    QCOMPARE(window->cameras.state(kNode.toStdString()).openHandles, 0);
    QCOMPARE(preview::heldNodeMappings(), 0);
}

int main(int argc, char *argv[]) {
    const TestHome home(TestHome::WithUser);
    if (!home.isActive())
        return 1;
    QApplication app(argc, argv);
    EndToEndTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "endtoendtest.moc"
