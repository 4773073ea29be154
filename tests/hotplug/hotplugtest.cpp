// Cameras that fail to open or go away while the real window runs against virtual cameras:
// the box that tells the user, once; what is left open afterwards; how many real closes a
// device change costs; boxes that never pile up while events keep arriving.
#include "dialog.h"
#include "imagecamera.h"
#include "logcapture.h"
#include "previewwindow.h"
#include "testhome.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using preview::camera;
using preview::streamsAt;
using preview::Window;

namespace {

const QString kNode = "/dev/video0";
const int kTimeout = 20000;

const QString kTitle = "提示";
const QString kLost = "设备已断开!";
const QString kNoPermission = "没有权限打开设备，请把当前用户加入 video 组后重新登录。";
const QString kBusy = "设备正被其他程序使用!";
const QString kFailed = "打开设备失败!";

// A colour-bar camera at /dev/video<number>, quick to make.
QString barsCamera(int number, int model, const QString &more) {
    return camera(number, model,
                  "card = Document Camera: DC-5M\nsource = pattern\nfps = 30\n" + more);
}

QStringList texts(const MessageBoxWatcher &boxes) {
    QStringList seen;
    for (const MessageBoxWatcher::Shown &box : boxes.shown) {
        seen << box.text;
        if (box.title != kTitle)
            seen << "title: " + box.title;
    }
    return seen;
}

// The node of each row of the device list, as the last scan gave them.
QStringList listedNodes(const Window &window) {
    QStringList nodes;
    for (int i = 0; i < window.entries("comboBoxDev").size(); ++i)
        nodes << QString::fromStdString(devices[i]);
    return nodes;
}

// Lets the window's deferred work and boxes run for a while.
void settle(int ms = 500) {
    QTest::qWait(ms);
}

// Nothing of the camera is held: no grab thread, no descriptor, no mapping.
bool nothingHeld(const Window &window) {
    const ImageCamera *cam = window.imageCamera();
    return !cam->isRunning() && cam->fd == -1 && preview::heldNodeDescriptors() == 0 &&
           preview::heldNodeMappings() == 0;
}

// Records the message boxes shown and how many were visible at once, and answers each after
// a pause, so that whatever else arrives meanwhile arrives while it is open.
class SlowAnswerer : public QObject {
public:
    explicit SlowAnswerer(int delayMs) : delay(delayMs) { qApp->installEventFilter(this); }
    ~SlowAnswerer() override { qApp->removeEventFilter(this); }

    QStringList shown;
    int mostAtOnce = 0;

protected:
    bool eventFilter(QObject *object, QEvent *event) override {
        auto *box = qobject_cast<QMessageBox *>(object);
        if (box && event->type() == QEvent::Show) {
            shown << box->text();
            int visible = 0;
            for (QWidget *widget : QApplication::topLevelWidgets())
                visible += qobject_cast<QMessageBox *>(widget) && widget->isVisible() ? 1 : 0;
            mostAtOnce = std::max(mostAtOnce, std::max(visible, 1));
            QPointer<QMessageBox> answer(box);
            QTimer::singleShot(delay, box, [answer] {
                if (answer && !answer->buttons().isEmpty())
                    answer->buttons().first()->click();
            });
        }
        return QObject::eventFilter(object, event);
    }

private:
    int delay;
};

} // namespace

class HotplugTest : public QObject {
    Q_OBJECT

private slots:
    void plugInAfterStartingWithout();
    void unplugTheStreamingCamera();
    void unplugTheIdleCamera();
    void bothComeBackTogether_data();
    void bothComeBackTogether();
    void openFailures_data();
    void openFailures();
    void streamEndsOnItsOwn_data();
    void streamEndsOnItsOwn();
    void lostStreamIsOpenedAgainOnce_data();
    void lostStreamIsOpenedAgainOnce();
    void plugBackWhileTheBoxIsOpen();
    void plugBackWhileAnotherBoxIsOpen();
    void deviceChangeClosesOnce();
    void boxesNeverPileUp();
    void plugInWhileTheStartUpBoxIsOpen();
};

void HotplugTest::plugInAfterStartingWithout() {
    LogCapture log;
    Window window;
    QCOMPARE(texts(window.boxes), QStringList{"未发现合适的设备!"});
    QVERIFY(!window.boxes.shown.first().parentVisible);

    // A camera that is not supported is not listed, and nothing opens.
    window.cameras.plugScenario("[video4]\nusb = 046d:0825\nformat = MJPG 640x480\n");
    settle();
    QVERIFY(window.entries("comboBoxDev").isEmpty());
    QVERIFY(window.cameras.calls("open ").empty());

    // A supported one joins the list and streams as at start-up: the preferred size.
    window.cameras.plugScenario(
        barsCamera(0, 1, "format = MJPG 640x480 2592x1944 1280x960\n").toStdString());
    QTRY_VERIFY_WITH_TIMEOUT(streamsAt(window.cameras, kNode, QSize(2592, 1944)), kTimeout);
    QCOMPARE(window.entries("comboBoxDev"), QStringList{"Document Camera"});
    QCOMPARE(window.entries("comboBoxRes"), QStringList({"640*480", "2592*1944", "1280*960"}));
    QCOMPARE(window.find<QComboBox>("comboBoxRes")->currentText(), QString("2592*1944"));
    // Nothing was shown before: any frame is the new camera's.
    QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) >= 0, kTimeout);
    // Opened once, at that size, with nothing to close before.
    QCOMPARE(preview::formatRequests(window.cameras, kNode), QStringList{"MJPG 2592x1944"});
    QVERIFY(log.startingWith("releaseCamera->").isEmpty());
    QCOMPARE(window.boxes.shown.size(), 1);
}

void HotplugTest::unplugTheStreamingCamera() {
    LogCapture log;
    // Model row 0 at /dev/video3 is device 0; the other camera is device 1.
    Window window(barsCamera(3, 0, "format = MJPG 640x480 800x600 2592x1944\n") +
                  barsCamera(5, 1, "format = MJPG 1280x960\n"));
    QCOMPARE(window.entries("comboBoxDev").size(), 2);
    // The user picked 800*600.
    window.find<QComboBox>("comboBoxRes")->setCurrentIndex(1);
    QVERIFY(streamsAt(window.cameras, "/dev/video3", QSize(800, 600)));
    QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) >= 0, kTimeout);
    const int closesBefore = log.count("releaseCamera->003");

    window.cameras.unplug("/dev/video3");
    QTRY_COMPARE_WITH_TIMEOUT(listedNodes(window), QStringList{"/dev/video5"}, kTimeout);
    QTRY_VERIFY_WITH_TIMEOUT(nothingHeld(window), kTimeout);
    settle();
    QCOMPARE(texts(window.boxes), QStringList{kLost});
    QCOMPARE(log.count("releaseCamera->003"), closesBefore + 1);
    QVERIFY(window.shown().isNull());
    // The camera left is current, with its sizes, and is not opened by itself.
    QCOMPARE(window.entries("comboBoxRes"), QStringList{"1280*960"});
    QVERIFY(!window.cameras.state("/dev/video5").streaming);

    // Plugged back in: it streams again at the size it had.
    window.cameras.plug("/dev/video3");
    QTRY_VERIFY_WITH_TIMEOUT(streamsAt(window.cameras, "/dev/video3", QSize(800, 600)), kTimeout);
    QCOMPARE(listedNodes(window), QStringList({"/dev/video3", "/dev/video5"}));
    QCOMPARE(window.find<QComboBox>("comboBoxDev")->currentIndex(), 0);
    QCOMPARE(window.find<QComboBox>("comboBoxRes")->currentText(), QString("800*600"));
    // The preview was cleared at the unplugging: any frame shown is of the new stream.
    QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) >= 0, kTimeout);
    QCOMPARE(window.boxes.shown.size(), 1);
}

void HotplugTest::unplugTheIdleCamera() {
    LogCapture log;
    Window window(barsCamera(3, 0, "format = MJPG 640x480\n") +
                  barsCamera(5, 1, "format = MJPG 1280x960\n"));
    QVERIFY(streamsAt(window.cameras, "/dev/video3", QSize(640, 480)));
    QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) >= 0, kTimeout);
    const QStringList sizes = window.entries("comboBoxRes");
    const int closes = log.startingWith("releaseCamera->").size();

    // Only the list changes, out and in again; the stream goes on untouched.
    window.cameras.unplug("/dev/video5");
    QTRY_COMPARE_WITH_TIMEOUT(listedNodes(window), QStringList{"/dev/video3"}, kTimeout);
    window.cameras.plug("/dev/video5");
    QTRY_COMPARE_WITH_TIMEOUT(listedNodes(window), QStringList({"/dev/video3", "/dev/video5"}),
                              kTimeout);
    const int shown = preview::frameShown(window.shown());
    QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) > shown, kTimeout);
    QCOMPARE(log.startingWith("releaseCamera->").size(), closes);
    QVERIFY(window.cameras.calls("ioctl /dev/video3 VIDIOC_STREAMOFF").empty());
    QVERIFY(window.cameras.calls("ioctl /dev/video5 VIDIOC_STREAMON").empty());
    QCOMPARE(window.find<QComboBox>("comboBoxDev")->currentIndex(), 0);
    QCOMPARE(window.entries("comboBoxRes"), sizes);
    QVERIFY(window.boxes.shown.isEmpty());
}

void HotplugTest::bothComeBackTogether_data() {
    QTest::addColumn<int>("inUse");
    QTest::addColumn<bool>("inUsePluggedFirst");

    // Row 0 of the device list is /dev/video3, row 1 /dev/video5.
    QTest::newRow("first listed in use, plugged in last") << 0 << false;
    QTest::newRow("first listed in use, plugged in first") << 0 << true;
    QTest::newRow("second listed in use, plugged in last") << 1 << false;
    QTest::newRow("second listed in use, plugged in first") << 1 << true;
}

// Two cameras on one hub: the hub is pulled and plugged in again, and both come back in the
// same scan. The one that streamed resumes, at its size; the other is only listed.
void HotplugTest::bothComeBackTogether() {
    QFETCH(int, inUse);
    QFETCH(bool, inUsePluggedFirst);

    Window window(barsCamera(3, 0, "format = MJPG 640x480 800x600\n") +
                  barsCamera(5, 1, "format = MJPG 1280x960 1024x768\n"));
    const QStringList nodes{"/dev/video3", "/dev/video5"};
    QCOMPARE(listedNodes(window), nodes);
    const QString used = nodes[inUse];
    const QString other = nodes[1 - inUse];
    window.find<QComboBox>("comboBoxDev")->setCurrentIndex(inUse);
    // Not the first size, which any camera opens at.
    window.find<QComboBox>("comboBoxRes")->setCurrentIndex(1);
    const QString sizeText = window.find<QComboBox>("comboBoxRes")->currentText();
    const QSize size = inUse == 0 ? QSize(800, 600) : QSize(1024, 768);
    QVERIFY(streamsAt(window.cameras, used, size));
    window.cameras.clearCalls();

    window.cameras.unplug(nodes[0].toStdString());
    window.cameras.unplug(nodes[1].toStdString());
    QTRY_VERIFY_WITH_TIMEOUT(listedNodes(window).isEmpty(), kTimeout);
    QTRY_VERIFY_WITH_TIMEOUT(nothingHeld(window), kTimeout);
    settle();
    QCOMPARE(texts(window.boxes), QStringList{kLost});

    // Both are in place before the window sees either come.
    window.cameras.plug((inUsePluggedFirst ? used : other).toStdString());
    window.cameras.plug((inUsePluggedFirst ? other : used).toStdString());
    QTRY_VERIFY_WITH_TIMEOUT(streamsAt(window.cameras, used, size), kTimeout);
    QCOMPARE(listedNodes(window), nodes);
    QCOMPARE(window.find<QComboBox>("comboBoxDev")->currentIndex(), inUse);
    QCOMPARE(window.find<QComboBox>("comboBoxRes")->currentText(), sizeText);
    settle();
    // The other camera was not opened on the way, not even for a moment.
    QVERIFY(window.cameras.calls("ioctl " + other.toStdString() + " VIDIOC_STREAMON").empty());
    QCOMPARE(window.boxes.shown.size(), 1);
}

void HotplugTest::openFailures_data() {
    QTest::addColumn<QString>("more");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<bool>("opensLater");

    // Opens at start-up: the name query's, the size enumeration's, then the stream's.
    const QString size = "format = MJPG 640x480\n";
    QTest::newRow("no permission for the node")
        << size + "fault.open = EACCES\n"
        << kNoPermission << QStringList{"open camera error!!"} << false;
    QTest::newRow("no permission for the stream") << size + "fault.open = EACCES 3\n"
                                                  << kNoPermission << QStringList() << true;
    QTest::newRow("node held by another program") << size + "fault.open = EBUSY 3\n"
                                                  << kBusy << QStringList() << true;
    QTest::newRow("format held by another program")
        << size + "fault.ioctl = VIDIOC_S_FMT EBUSY 1\n"
        << kBusy << QStringList{"ioctl(VIDIOC_S_FMT) failed 16(Device or resource busy)"} << true;
    QTest::newRow("node fails otherwise") << size + "fault.open = EIO 3\n"
                                          << kFailed << QStringList() << true;
    QTest::newRow("input selection fails") << size + "fault.ioctl = VIDIOC_S_INPUT EIO 1\n"
                                           << kFailed << QStringList() << true;
    QTest::newRow("too few buffers") << size + "buffers = 3\n"
                                     << kFailed << QStringList{"request buffer failed"} << false;
    // The first size is opened and then the preferred one: two failed opens, one box.
    const QString preferredSecond = "format = MJPG 640x480 2592x1944\n";
    QTest::newRow("held by another program, preferred size second")
        << preferredSecond + "fault.ioctl = VIDIOC_S_FMT EBUSY\n"
        << kBusy << QStringList() << false;
    QTest::newRow("input selection fails, preferred size second")
        << preferredSecond + "fault.ioctl = VIDIOC_S_INPUT EIO\n"
        << kFailed << QStringList() << false;
}

void HotplugTest::openFailures() {
    QFETCH(QString, more);
    QFETCH(QString, text);
    QFETCH(QStringList, lines);
    QFETCH(bool, opensLater);

    LogCapture log;
    Window window(barsCamera(0, 1, more));
    QTRY_COMPARE_WITH_TIMEOUT(window.boxes.shown.size(), 1, kTimeout);
    settle();
    QCOMPARE(texts(window.boxes), QStringList{text});
    QVERIFY(window.boxes.shown.first().modal);
    QCOMPARE(window.boxes.shown.first().parent.data(), window.dialog.get());
    for (const QString &line : lines)
        QCOMPARE(log.count(line), 1);
    QVERIFY(!window.imageCamera()->isRunning());

    // The window stays usable: closing is harmless, and opening tries again.
    window.find<QPushButton>("pushButton_3")->click();
    QVERIFY(nothingHeld(window));
    window.find<QPushButton>("pushButton_2")->click();
    if (opensLater) {
        QVERIFY(streamsAt(window.cameras, kNode, QSize(640, 480)));
        QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) >= 0, kTimeout);
        settle(200);
        QCOMPARE(window.boxes.shown.size(), 1);
    } else {
        // A camera that cannot be opened has no sizes to open at; one that opens but cannot
        // stream fails again, and says so again.
        QTRY_COMPARE_WITH_TIMEOUT(window.boxes.shown.size(),
                                  window.entries("comboBoxRes").isEmpty() ? 1 : 2, kTimeout);
        settle(200);
        QVERIFY(texts(window.boxes).count(text) == window.boxes.shown.size());
    }
}

void HotplugTest::streamEndsOnItsOwn_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QStringList>("told");
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QString>("reopened");
    QTest::addColumn<int>("ends");

    // The udev side drops an unplugged camera too; one whose dequeue failed stays listed, is
    // opened again at once, fails once more and is told; the user's open then works.
    QTest::newRow("unplugged") << "fault.unplug_after = 5\n"
                               << QStringList{kLost} << QStringList{"/dev/video0"} << "/dev/video0"
                               << 1;
    QTest::newRow("dequeue fails")
        << "fault.ioctl = VIDIOC_DQBUF EIO 5\nfault.ioctl = VIDIOC_DQBUF EIO 6\n"
        << QStringList{kFailed} << QStringList{"/dev/video2", "/dev/video0"} << "/dev/video2" << 2;
}

void HotplugTest::streamEndsOnItsOwn() {
    QFETCH(QString, fault);
    QFETCH(QStringList, told);
    QFETCH(QStringList, listed);
    QFETCH(QString, reopened);
    QFETCH(int, ends);

    // Two cameras: the one of model row 0 streams and fails; the other stays as it is.
    LogCapture log;
    Window window(barsCamera(2, 0, "format = MJPG 640x480\n" + fault) +
                  barsCamera(0, 1, "format = MJPG 640x480\n"));
    QCOMPARE(window.entries("comboBoxDev").size(), 2);
    QVERIFY(streamsAt(window.cameras, "/dev/video2", QSize(640, 480)));
    const int closesBefore = log.count("releaseCamera->003");

    QTRY_VERIFY_WITH_TIMEOUT(!window.imageCamera()->isRunning(), kTimeout);
    QTRY_VERIFY_WITH_TIMEOUT(nothingHeld(window), kTimeout);
    settle();
    QCOMPARE(texts(window.boxes), told);
    // Closed once for each end, cleanly; the frozen last frame does not stay up as if it were
    // live.
    QCOMPARE(log.count("releaseCamera->003"), closesBefore + ends);
    QVERIFY(!window.imageCamera()->running);
    QVERIFY(window.shown().isNull());
    // An unplugged camera's stream ends by the grab thread's failed dequeue or, when udev's
    // remove event is handled first, by the window closing it: either way once.
    const int grabErrors = log.count("grabImage error!!!!!!!!!!");
    QVERIFY2(grabErrors == ends || (fault.contains("unplug") && grabErrors == 0),
             qPrintable(QString("%1 failed dequeues").arg(grabErrors)));
    QCOMPARE(listedNodes(window), listed);

    // The window is usable: "开启设备" opens the current camera.
    window.find<QPushButton>("pushButton_2")->click();
    QVERIFY(streamsAt(window.cameras, reopened, QSize(640, 480)));
    QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) >= 0, kTimeout);
    settle(200);
    QCOMPARE(texts(window.boxes), told);
}

void HotplugTest::lostStreamIsOpenedAgainOnce_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("recovers");

    // The faults come well after the first stream (320*240, for the moment before the test
    // picks 640*480) is gone: it has dequeued a few frames at most. Opens: the name query's,
    // the size enumeration's, the first stream's, the second's, then the reopen's; S_FMT
    // once for each stream.
    QTest::newRow("one failed dequeue") << "fault.ioctl = VIDIOC_DQBUF EIO 60\n" << true;
    QTest::newRow("one failed requeue") << "fault.ioctl = VIDIOC_QBUF EIO 70\n" << true;
    QTest::newRow("one bad buffer index") << "fault.dqbuf_index = 7 60\n" << true;
    QTest::newRow("camera stops sending") << "fault.stall_after = 60\n" << false;
    QTest::newRow("only truncated frames") << "fault.frame = 60+ truncated\n" << false;
    QTest::newRow("only frames of another size") << "fault.frame = 60+ size 320x240\n" << false;
    QTest::newRow("node busy at the reopen")
        << "fault.ioctl = VIDIOC_DQBUF EIO 60\nfault.open = EBUSY 5\n"
        << false;
    QTest::newRow("format fails at the reopen")
        << "fault.ioctl = VIDIOC_DQBUF EIO 60\nfault.ioctl = VIDIOC_S_FMT EIO 3\n"
        << false;
}

// A stream lost other than by unplugging is opened again, same camera, same size; when that
// fails, or the new stream is lost before a whole frame, the user is told once.
void HotplugTest::lostStreamIsOpenedAgainOnce() {
    QFETCH(QString, fault);
    QFETCH(bool, recovers);

    LogCapture log;
    Window window(barsCamera(0, 1, "format = MJPG 320x240 640x480\n" + fault));
    window.imageCamera()->streamLostMs = 1000;
    // The user picked 640*480.
    window.find<QComboBox>("comboBoxRes")->setCurrentIndex(1);
    QVERIFY(window.boxes.shown.isEmpty());
    if (recovers) {
        QTRY_VERIFY_WITH_TIMEOUT(log.count("stream lost, opening /dev/video0 again") == 1,
                                 kTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(streamsAt(window.cameras, kNode, QSize(640, 480)), kTimeout);
        const int shown = preview::frameShown(window.shown());
        QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) > shown, kTimeout);
        QVERIFY(window.boxes.shown.isEmpty());
        QCOMPARE(preview::formatRequests(window.cameras, kNode).last(), QString("MJPG 640x480"));
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(texts(window.boxes), QStringList{kFailed}, 3 * kTimeout);
    QTRY_VERIFY_WITH_TIMEOUT(nothingHeld(window), kTimeout);
    settle(1500);
    // Told once, after one more try at the same size.
    QCOMPARE(texts(window.boxes), QStringList{kFailed});
    QCOMPARE(log.count("stream lost, opening /dev/video0 again"), 1);
    QVERIFY(!window.imageCamera()->running);
    QVERIFY(window.shown().isNull());
    QCOMPARE(window.find<QComboBox>("comboBoxRes")->currentText(), QString("640*480"));
}

// A camera plugged back while the box about its unplugging is still open resumes once the
// box is closed, at the size it had.
void HotplugTest::plugBackWhileTheBoxIsOpen() {
    vcamtest::Cameras cameras(barsCamera(0, 1, "format = MJPG 320x240 640x480\n").toStdString());
    SlowAnswerer boxes(3000);
    Dialog dialog;
    dialog.findChild<QComboBox *>("comboBoxRes")->setCurrentIndex(1);
    QVERIFY(streamsAt(cameras, kNode, QSize(640, 480)));
    cameras.unplug(kNode.toStdString());
    QTRY_COMPARE_WITH_TIMEOUT(boxes.shown, QStringList{kLost}, kTimeout);
    cameras.plug(kNode.toStdString());
    QTRY_VERIFY_WITH_TIMEOUT(streamsAt(cameras, kNode, QSize(640, 480)), kTimeout);
    QCOMPARE(dialog.findChild<QComboBox *>("comboBoxRes")->currentText(), QString("640*480"));
    QCOMPARE(boxes.shown, QStringList{kLost});
    QCOMPARE(boxes.mostAtOnce, 1);
}

// The streaming camera unplugged and plugged back while an unrelated box is open: both events
// are read before the next scan, which still sees the camera come back.
void HotplugTest::plugBackWhileAnotherBoxIsOpen() {
    vcamtest::Cameras cameras(barsCamera(0, 1, "format = MJPG 320x240 640x480\n").toStdString());
    SlowAnswerer boxes(3000);
    Dialog dialog;
    dialog.findChild<QComboBox *>("comboBoxRes")->setCurrentIndex(1);
    QVERIFY(streamsAt(cameras, kNode, QSize(640, 480)));
    // A photo into a folder that does not exist fails with a box.
    dialog.findChild<QLineEdit *>("textEdit_path")->setText("/nonexistent/folder");
    QTimer::singleShot(300, [&cameras] { cameras.unplug(kNode.toStdString()); });
    QTimer::singleShot(1200, [&cameras] { cameras.plug(kNode.toStdString()); });
    dialog.findChild<QToolButton *>("toolButton")->click();
    QCOMPARE(boxes.shown.value(0), QString("照片保存失败!"));
    QTRY_VERIFY_WITH_TIMEOUT(streamsAt(cameras, kNode, QSize(640, 480)), kTimeout);
    QTRY_COMPARE_WITH_TIMEOUT(boxes.shown, QStringList({"照片保存失败!", kLost}), kTimeout);
    QCOMPARE(boxes.mostAtOnce, 1);
}

void HotplugTest::deviceChangeClosesOnce() {
    LogCapture log;
    Window window(barsCamera(3, 0, "format = MJPG 640x480 800x600\n") +
                  barsCamera(5, 1, "format = MJPG 1280x960 2592x1944\n"));
    QVERIFY(streamsAt(window.cameras, "/dev/video3", QSize(640, 480)));
    const int before = log.count("releaseCamera->001");
    window.cameras.clearCalls();

    window.find<QComboBox>("comboBoxDev")->setCurrentIndex(1);
    QVERIFY(streamsAt(window.cameras, "/dev/video5", QSize(1280, 960)));
    // One real close, of the camera that streamed; the new one is opened once.
    QCOMPARE(log.count("releaseCamera->001") - before, 1);
    QCOMPARE(int(window.cameras.calls("ioctl /dev/video3 VIDIOC_STREAMOFF").size()), 1);
    QCOMPARE(int(window.cameras.calls("ioctl /dev/video5 VIDIOC_STREAMON").size()), 1);
    QCOMPARE(int(window.cameras.calls("ioctl /dev/video5 VIDIOC_TRY_FMT").size()), 1);

    // Closing twice: the second close has nothing to do and logs nothing.
    auto *close = window.find<QPushButton>("pushButton_3");
    close->click();
    const int afterClose = log.count("releaseCamera->001");
    close->click();
    QCOMPARE(log.count("releaseCamera->001"), afterClose);
    QVERIFY(nothingHeld(window));
    QVERIFY(window.boxes.shown.isEmpty());
}

void HotplugTest::boxesNeverPileUp() {
    // The first open (640x480) finds the node busy; the preferred size then opens, streams,
    // and the camera is unplugged while the first box is still open.
    const vcamtest::Cameras cameras(
        barsCamera(0, 1,
                   "format = MJPG 640x480 2592x1944\nfault.open = EBUSY 3\n"
                   "fault.unplug_after = 3\n")
            .toStdString());
    SlowAnswerer boxes(1500);
    Dialog dialog;
    auto *cam = dialog.findChild<ImageCamera *>();
    // Each box waits for the one before it to be answered.
    QTRY_COMPARE_WITH_TIMEOUT(boxes.shown.size(), 2, kTimeout);
    QTest::qWait(2000);
    QCOMPARE(boxes.shown, QStringList({kBusy, kLost}));
    QCOMPARE(boxes.mostAtOnce, 1);
    QVERIFY(!cam->isRunning());
    QCOMPARE(cam->fd, -1);
    QCOMPARE(preview::heldNodeMappings(), 0);
}

void HotplugTest::plugInWhileTheStartUpBoxIsOpen() {
    vcamtest::Cameras cameras("");
    SlowAnswerer boxes(1000);
    // Plugged in while the constructor's box waits for the user.
    QTimer::singleShot(200, [&cameras] {
        cameras.plugScenario(barsCamera(0, 1, "format = MJPG 640x480\n").toStdString());
    });
    Dialog dialog;
    QCOMPARE(boxes.shown, QStringList{"未发现合适的设备!"});
    // Once the window is built, the camera it missed is listed and opened.
    QTRY_VERIFY_WITH_TIMEOUT(streamsAt(cameras, kNode, QSize(640, 480)), kTimeout);
    QCOMPARE(dialog.findChild<QComboBox *>("comboBoxDev")->count(), 1);
    QCOMPARE(boxes.shown.size(), 1);
}

int main(int argc, char *argv[]) {
    const TestHome home(TestHome::WithUser);
    if (!home.isActive())
        return 1;
    QApplication app(argc, argv);
    HotplugTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "hotplugtest.moc"
