// On a real X server: the window starts without a camera, the user dismisses the box with the
// keyboard, then plugs the demonstration camera in and sees its live preview.
#include "dialog.h"
#include "imagecamera.h"
#include "previewwindow.h"
#include "testhome.h"
#include "vcamtest.h"

#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

const QString kNode = "/dev/video0";
// Only a bound for a failure, below CTest's: every wait here ends on its condition, which a
// first run in a fresh root (fonts cached on first use) or a loaded machine may delay a lot.
const int kTimeout = 240000;

} // namespace

class EndToEndPlugTest : public QObject {
    Q_OBJECT

private slots:
    void startWithoutCameraThenPlugIn();
};

void EndToEndPlugTest::startWithoutCameraThenPlugIn() {
    QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
    vcamtest::Cameras cameras("");

    // The box comes from the constructor, before the window: answered with the Return key
    // once it is on the screen, again while it is still there, and counted once.
    QStringList boxes;
    QPointer<QMessageBox> answered;
    QTimer user;
    user.setInterval(100);
    connect(&user, &QTimer::timeout, [&boxes, &answered] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || !box->windowHandle() || !box->windowHandle()->isExposed())
            return;
        if (box != answered)
            boxes << box->windowTitle() + ": " + box->text();
        answered = box;
        QTest::keyClick(box, Qt::Key_Return);
    });
    user.start();
    auto dialog = std::make_unique<Dialog>();
    QCOMPARE(boxes, QStringList{"提示: 未发现合适的设备!"});
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get(), kTimeout));
    QVERIFY(dialog->findChild<QComboBox *>("comboBoxDev")->count() == 0);

    cameras.plugScenario(vcamtest::scenarioText("demo"));
    QTRY_VERIFY_WITH_TIMEOUT(preview::streamsAt(cameras, kNode, QSize(2592, 1944)), kTimeout);
    QCOMPARE(dialog->findChild<QComboBox *>("comboBoxDev")->currentText(),
             QString("Document Camera"));
    // Frames arrive and are painted, one after another.
    int first = -1;
    QTRY_VERIFY_WITH_TIMEOUT((first = preview::frameOnScreen(*dialog)) >= 0, kTimeout);
    QTRY_VERIFY_WITH_TIMEOUT(preview::frameOnScreen(*dialog) > first, kTimeout);
    QCOMPARE(boxes.size(), 1);

    dialog.reset();
    QCOMPARE(cameras.state(kNode.toStdString()).openHandles, 0);
    QCOMPARE(preview::heldNodeMappings(), 0);
}

int main(int argc, char *argv[]) {
    const TestHome home(TestHome::WithUser);
    if (!home.isActive())
        return 1;
    QApplication app(argc, argv);
    EndToEndPlugTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "endtoendplugtest.moc"
