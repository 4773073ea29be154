// The window's camera controls and live preview, with the real window and virtual cameras:
// what start-up opens, device and resolution changes, the open and close buttons, the two
// switches, the frames the preview label shows and what closing the window leaves behind.
#include "dialog.h"
#include "imagecamera.h"
#include "jiupian.h"
#include "logcapture.h"
#include "photowindow.h"
#include "previewwindow.h"
#include "testhome.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMetaMethod>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QtGlobal>

#include <malloc.h>

#include <algorithm>
#include <thread>

using preview::camera;
using preview::formatRequests;
using preview::streamsAt;
using preview::Window;

namespace {

const QString kNode = "/dev/video0";
const int kTimeout = 20000;

// One camera at /dev/video0 with its formats and a colour-bar picture, quick to make.
QString barsCamera(const QString &formats) {
    return camera(0, 1, "card = Document Camera: DC-5M\nsource = pattern\n" + formats);
}

// Makes `text` the current entry of the resolution list, as a selection by the user does.
void selectResolutionText(const Window &window, const QString &text) {
    auto *list = window.find<QComboBox>("comboBoxRes");
    list->addItem(text);
    list->setCurrentIndex(list->count() - 1);
}

} // namespace

class PreviewTest : public QObject {
    Q_OBJECT

private slots:
    void slotsInDeclarationOrder();

    void startUp_data();
    void startUp();
    void deviceChange();
    void resolutionText_data();
    void resolutionText();

    void openWithoutDeviceOrSize_data();
    void openWithoutDeviceOrSize();
    void openWhileStreamingReopens();
    void closeIsHarmless_data();
    void closeIsHarmless();

    void switches_data();
    void switches();

    void previewShowsTheFrames_data();
    void previewShowsTheFrames();
    void photoIsTheWholeFrameExactly_data();
    void photoIsTheWholeFrameExactly();
    void busyWindowGetsTheCurrentFrameNotABacklog();
    void previewReachesTheLabelOnTheWindowsThread();
    void smallerFrameShowsOnBlack_data();
    void smallerFrameShowsOnBlack();
    void closingTheWindowStopsTheCameraFirst();
};

void PreviewTest::slotsInDeclarationOrder() {
    // Their indices in the meta-object follow the order of declaration.
    const QMetaObject &meta = Dialog::staticMetaObject;
    QStringList declared;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
        if (meta.method(i).methodType() == QMetaMethod::Slot)
            declared << QString::fromLatin1(meta.method(i).methodSignature());
    QCOMPARE(declared,
             QStringList({"showImg(QPixmap&)", "listWidgetClicked(QListWidgetItem*)",
                          "on_pushButton_2_clicked()", "on_pushButton_3_clicked()",
                          "on_checkBox1_clicked()", "on_comboBoxRes_currentIndexChanged(QString)",
                          "on_BT_SelectPath_clicked()", "on_BT_OpenPath_clicked()",
                          "on_toolButton_clicked()", "on_comboBoxDev_currentIndexChanged(int)",
                          "on_Dialog_destroyed()", "on_checkBox2_clicked()"}));
    QCOMPARE(meta.method(meta.indexOfSlot("showImg(QPixmap&)")).access(), QMetaMethod::Public);
    QCOMPARE(meta.method(meta.indexOfSlot("on_checkBox2_clicked()")).access(),
             QMetaMethod::Private);
}

void PreviewTest::startUp_data() {
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("node");
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QString>("fourcc");
    QTest::addColumn<QSize>("streaming");

    // The first entry opens the camera; the preferred one, made current after it, reopens it.
    QTest::newRow("preferred size mid-list")
        << barsCamera("format = MJPG 640x480 2592x1944 1280x960\n") << kNode
        << QStringList{"MJPG 640x480", "MJPG 2592x1944"} << "MJPG" << QSize(2592, 1944);
    QTest::newRow("preferred size first")
        << barsCamera("format = MJPG 2592x1944 640x480\n") << kNode << QStringList{"MJPG 2592x1944"}
        << "MJPG" << QSize(2592, 1944);
    QTest::newRow("no preferred size")
        << barsCamera("format = MJPG 1280x960 640x480\n") << kNode << QStringList{"MJPG 1280x960"}
        << "MJPG" << QSize(1280, 960);
    // Motion-JPEG is asked for; the driver answers in its own format.
    QTest::newRow("YUYV camera offering it")
        << barsCamera("format = YUYV 320x240 2592x1944\n") << kNode
        << QStringList{"MJPG 320x240", "MJPG 2592x1944"} << "YUYV" << QSize(2592, 1944);
    // Device 0 is the camera of the earlier model row; the other one is never opened for
    // streaming, though it offers the preferred size.
    QTest::newRow("two cameras") << camera(4, 2, "format = MJPG 2592x1944\n") +
                                        camera(7, 0, "format = MJPG 800x600\n")
                                 << "/dev/video7" << QStringList{"MJPG 800x600"} << "MJPG"
                                 << QSize(800, 600);
}

void PreviewTest::startUp() {
    QFETCH(QString, scenario);
    QFETCH(QString, node);
    QFETCH(QStringList, requests);
    QFETCH(QString, fourcc);
    QFETCH(QSize, streaming);

    LogCapture log;
    Window window(scenario);
    // Every by-name slot found its widget's signal.
    QVERIFY2(log.warnings().filter("connectSlotsByName").isEmpty(),
             qPrintable(log.warnings().join('\n')));
    QVERIFY(window.boxes.shown.isEmpty());
    QCOMPARE(formatRequests(window.cameras, node), requests);
    const vcamtest::NodeState state = window.cameras.state(node.toStdString());
    QVERIFY(state.streaming);
    QCOMPARE(QString::fromStdString(vcamtest::fourccText(state.fourcc)), fourcc);
    QCOMPARE(QSize(state.width, state.height), streaming);
    QVERIFY(window.imageCamera()->isRunning());
    for (const std::string &other : window.cameras.nodes())
        if (other != node.toStdString())
            QVERIFY(window.cameras.calls("ioctl " + other + " VIDIOC_TRY_FMT").empty());
    // Frames reach the label, scaled to its size by the camera.
    QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) >= 0, kTimeout);
    QCOMPARE(window.shown().size(), window.find<QLabel>("lb")->contentsRect().size());
}

void PreviewTest::deviceChange() {
    // Device 0 (model row 0) at /dev/video3, device 1 at /dev/video5 with the preferred size
    // second in its list.
    Window window(camera(5, 1, "format = MJPG 1280x960 2592x1944\n") +
                  camera(3, 0, "format = MJPG 640x480 800x600\n"));
    auto *devices = window.find<QComboBox>("comboBoxDev");
    auto *sizes = window.find<QComboBox>("comboBoxRes");
    QVERIFY(streamsAt(window.cameras, "/dev/video3", QSize(640, 480)));

    devices->setCurrentIndex(1);
    QCOMPARE(window.entries("comboBoxRes"), QStringList({"1280*960", "2592*1944"}));
    QCOMPARE(sizes->currentIndex(), 0);
    QVERIFY(streamsAt(window.cameras, "/dev/video5", QSize(1280, 960)));
    QVERIFY(!window.cameras.state("/dev/video3").streaming);
    QCOMPARE(window.cameras.state("/dev/video3").openHandles, 0);
    // Frame numbers count per node: one that the other node never reached is the new one's.
    const long newStream = std::max(window.cameras.state("/dev/video5").frames,
                                    window.cameras.state("/dev/video3").frames + 1);
    QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) >= newStream, kTimeout);

    const long before = window.cameras.state("/dev/video5").frames;
    sizes->setCurrentIndex(1);
    QVERIFY(streamsAt(window.cameras, "/dev/video5", QSize(2592, 1944)));
    QVERIFY(formatRequests(window.cameras, "/dev/video5").endsWith("MJPG 2592x1944"));
    QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) >= before, kTimeout);

    devices->setCurrentIndex(0);
    QCOMPARE(window.entries("comboBoxRes"), QStringList({"640*480", "800*600"}));
    QVERIFY(streamsAt(window.cameras, "/dev/video3", QSize(640, 480)));
    QVERIFY(!window.cameras.state("/dev/video5").streaming);
    QCOMPARE(window.cameras.state("/dev/video5").openHandles, 0);
}

void PreviewTest::resolutionText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("request");

    QTest::newRow("width*height") << "800*600"
                                  << "MJPG 800x600";
    QTest::newRow("parts after the second ignored") << "800*600*7"
                                                    << "MJPG 800x600";
    // A part that is not a number reads 0, and the camera refuses a zero width.
    QTest::newRow("not a number reads 0") << "wide*600" << QString();
    QTest::newRow("empty part kept") << "*600" << QString();
    QTest::newRow("no separator: no size") << "800x600" << QString();
    QTest::newRow("empty text: no size") << "" << QString();
}

void PreviewTest::resolutionText() {
    QFETCH(QString, text);
    QFETCH(QString, request);

    Window window(barsCamera("format = MJPG 640x480 800x600\n"));
    QVERIFY(streamsAt(window.cameras, kNode, QSize(640, 480)));
    LogCapture log;

    // A new current entry closes the camera whatever its text, and opens it at the size the
    // text gives.
    window.cameras.clearCalls();
    selectResolutionText(window, text);
    QCOMPARE(log.count("releaseCamera->003"), 1);
    QCOMPARE(formatRequests(window.cameras, kNode),
             request.isNull() ? QStringList() : QStringList{request});
    QCOMPARE(window.cameras.state(kNode.toStdString()).streaming, !request.isNull());

    // The open button reads the same text: it reopens at that size, or does nothing at all.
    window.cameras.clearCalls();
    window.find<QPushButton>("pushButton_2")->click();
    QCOMPARE(log.count("releaseCamera->003"), request.isNull() ? 1 : 2);
    QCOMPARE(formatRequests(window.cameras, kNode),
             request.isNull() ? QStringList() : QStringList{request});
    if (request.isNull())
        QVERIFY(window.cameras.calls().empty());
}

void PreviewTest::openWithoutDeviceOrSize_data() {
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<int>("devices");

    QTest::newRow("empty device list") << QString() << 0;
    // Stepwise sizes are not listed.
    QTest::newRow("empty resolution list")
        << barsCamera("format = MJPG 160x120-640x480/16x16\n") << 1;
}

void PreviewTest::openWithoutDeviceOrSize() {
    QFETCH(QString, scenario);
    QFETCH(int, devices);

    LogCapture log;
    Window window(scenario);
    QCOMPARE(window.entries("comboBoxDev").size(), devices);
    QVERIFY(window.entries("comboBoxRes").isEmpty());
    window.cameras.clearCalls();
    window.find<QPushButton>("pushButton_2")->click();
    QVERIFY(log.startingWith("releaseCamera->").isEmpty());
    QVERIFY(window.cameras.calls().empty());
    QVERIFY(!window.imageCamera()->isRunning());
    QCOMPARE(window.imageCamera()->fd, -1);
}

void PreviewTest::openWhileStreamingReopens() {
    Window window(barsCamera("format = MJPG 640x480 800x600\n"));
    QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) >= 0, kTimeout);
    window.cameras.clearCalls();
    window.find<QPushButton>("pushButton_2")->click();

    const std::vector<std::string> calls = window.cameras.calls();
    const auto position = [&calls](const std::string &line) {
        return std::find(calls.begin(), calls.end(), line) - calls.begin();
    };
    const long streamOff = position("ioctl /dev/video0 VIDIOC_STREAMOFF");
    const long closed = position("close /dev/video0");
    const long opened = position("open /dev/video0 O_RDWR");
    const long streamOn = position("ioctl /dev/video0 VIDIOC_STREAMON");
    QVERIFY(streamOff < closed);
    QVERIFY(closed < opened);
    QVERIFY(opened < streamOn);
    QVERIFY(streamOn < long(calls.size()));
    QVERIFY(streamsAt(window.cameras, kNode, QSize(640, 480)));

    // The preview goes on with frames of the new stream.
    const long sent = window.cameras.state(kNode.toStdString()).frames;
    QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) >= sent, kTimeout);
}

void PreviewTest::closeIsHarmless_data() {
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<bool>("streaming");

    QTest::newRow("while streaming") << barsCamera("format = MJPG 640x480\n") << true;
    QTest::newRow("nothing opened yet")
        << barsCamera("format = MJPG 160x120-640x480/16x16\n") << false;
    QTest::newRow("no camera") << QString() << false;
}

void PreviewTest::closeIsHarmless() {
    QFETCH(QString, scenario);
    QFETCH(bool, streaming);

    Window window(scenario);
    ImageCamera *cam = window.imageCamera();
    QCOMPARE(cam->isRunning(), streaming);
    if (streaming)
        QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) >= 0, kTimeout);
    auto *close = window.find<QPushButton>("pushButton_3");
    for (int press = 1; press <= 2; ++press) {
        close->click();
        QVERIFY(!cam->isRunning());
        QCOMPARE(cam->fd, -1);
        QCOMPARE(preview::heldNodeDescriptors(), 0);
        QCOMPARE(preview::heldNodeMappings(), 0);
        if (streaming)
            QVERIFY(!window.cameras.state(kNode.toStdString()).streaming);
    }
    if (!streaming)
        return;
    // Once the frames sent before closing are shown, the preview keeps the last of them;
    // and the camera opens again.
    QCoreApplication::processEvents();
    const int last = preview::frameShown(window.shown());
    QTest::qWait(300);
    QCOMPARE(preview::frameShown(window.shown()), last);
    window.find<QPushButton>("pushButton_2")->click();
    QVERIFY(streamsAt(window.cameras, kNode, QSize(640, 480)));
    QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) > last, kTimeout);
}

void PreviewTest::switches_data() {
    QTest::addColumn<QString>("box");
    QTest::newRow("auto-crop") << "checkBox1";
    QTest::newRow("black edges") << "checkBox2";
}

void PreviewTest::switches() {
    QFETCH(QString, box);

    Window window(barsCamera("format = MJPG 640x480\n"));
    const ImageCamera *cam = window.imageCamera();
    auto *check = window.find<QCheckBox>(box.toLatin1().constData());
    // The setting each box governs, and the other one, which must stay as it is.
    const auto settings = [cam, &box] {
        const int autoCrop = cam->cutType;
        const int blackEdges = cam->delBlackEdge ? 1 : 0;
        return box == "checkBox1" ? QPair<int, int>(autoCrop, blackEdges)
                                  : QPair<int, int>(blackEdges, autoCrop);
    };
    QCOMPARE(settings(), qMakePair(0, 0));
    window.cameras.clearCalls();

    check->click();
    QVERIFY(check->isChecked());
    QCOMPARE(settings(), qMakePair(1, 0));
    check->click();
    QVERIFY(!check->isChecked());
    QCOMPARE(settings(), qMakePair(0, 0));
    // A change that is not a click leaves the setting alone.
    check->setChecked(true);
    QCOMPARE(settings(), qMakePair(0, 0));
    check->click();
    QCOMPARE(settings(), qMakePair(0, 0));

    // The stream goes on untouched.
    QVERIFY(window.cameras.calls("open ").empty());
    QVERIFY(window.cameras.calls("ioctl /dev/video0 VIDIOC_STREAMOFF").empty());
    QVERIFY(window.imageCamera()->isRunning());
}

void PreviewTest::previewShowsTheFrames_data() {
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<int>("tolerance");
    QTest::addColumn<double>("decibels");

    // The whole frame scaled as the label would scale it; but where only the preview needs a
    // large frame, it comes from a decode at an eighth, a quarter or a half of its size, the
    // smallest still as large as the label's pixels (tolerance -1: a peak signal-to-noise ratio
    // of at least decibels; at 2592x1944 they measure 33 dB at a quarter, 37 dB at a half).
    // Grown to a screen's pixels, at least decibels too. Decoders may round differently; the
    // YUYV conversion truncates and saturates above 250.
    QTest::newRow("Motion-JPEG") << barsCamera("format = MJPG 640x480\n") << 2 << 40.0;
    QTest::newRow("Motion-JPEG, 2592x1944")
        << barsCamera("format = MJPG 2592x1944\n") << -1 << 30.0;
    QTest::newRow("Motion-JPEG, 2592x1944, page")
        << camera(0, 1, "format = MJPG 2592x1944\n") << -1 << 30.0;
    // A quarter is just short of the label's size: decoded at a half (whole at twice the pixels).
    QTest::newRow("Motion-JPEG, 2020x1652, page")
        << camera(0, 1, "format = MJPG 2020x1652\n") << -1 << 40.0;
    QTest::newRow("YUYV") << barsCamera("format = YUYV 640x480\n") << 5 << 40.0;
}

void PreviewTest::previewShowsTheFrames() {
    QFETCH(QString, scenario);
    QFETCH(int, tolerance);
    QFETCH(double, decibels);

    Window window(scenario);
    auto *label = window.find<QLabel>("lb");
    // Run with QT_SCALE_FACTOR, the screen has that many pixels to the window's one.
    const qreal ratio = label->devicePixelRatioF();
    if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR"))
        QCOMPARE(ratio, qEnvironmentVariable("QT_SCALE_FACTOR").toDouble());
    const long from = window.cameras.state(kNode.toStdString()).frames;
    for (const long after : {from, from + 5}) {
        QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) >= after, kTimeout);
        // The pixmap is the frame already scaled to the label's pixels on the screen, which
        // the label then paints as they are.
        const QPixmap shown = window.shown();
        QCOMPARE(shown.size(), label->contentsRect().size() * ratio);
        QCOMPARE(shown.devicePixelRatio(), ratio);
        // What the label paints over its contents is that pixmap, pixel for pixel.
        const QImage painted = label->grab(label->contentsRect()).toImage();
        QCOMPARE(painted.convertToFormat(QImage::Format_RGB32),
                 shown.toImage().convertToFormat(QImage::Format_RGB32));
        const QImage expected = preview::sentFrameAsShown(window.cameras, kNode, shown);
        QVERIFY2(!expected.isNull(), "the shown frame is not one the camera sent");
        // Grown to a screen's pixels, the preview stays as close to the label's scaling.
        const vcamtest::NodeState state = window.cameras.state(kNode.toStdString());
        const bool grown = shown.width() > state.width || shown.height() > state.height;
        if (tolerance < 0 || grown) {
            const double quality = preview::psnr(expected, shown.toImage());
            QVERIFY2(quality >= decibels, qPrintable(QString("%1 dB").arg(quality)));
        } else {
            const int difference = preview::largestDifference(expected, shown.toImage());
            QVERIFY2(difference <= tolerance, qPrintable(QString("differs by %1").arg(difference)));
        }
    }
}

void PreviewTest::photoIsTheWholeFrameExactly_data() {
    QTest::addColumn<QString>("formats");
    // Previews of these come from decodes at a half and at a quarter of the frame's size.
    QTest::newRow("2592x1944") << "format = MJPG 2592x1944\n";
    QTest::newRow("2020x1652") << "format = MJPG 2020x1652\n";
    QTest::newRow("640x480") << "format = MJPG 640x480\n";
}

// Whatever the preview decodes, a photo is the whole decode of its frame, pixel for pixel.
void PreviewTest::photoIsTheWholeFrameExactly() {
    QFETCH(QString, formats);

    Window window(barsCamera(formats));
    QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) >= 2, kTimeout);
    window.find<QComboBox>("comboBox_format")->setCurrentIndex(1); // bmp: no loss
    const QString folder = photo::folderOf(window);
    const QStringList before = photo::filesIn(folder);
    photo::clickPhoto(window);
    QStringList files = photo::filesIn(folder);
    for (const QString &name : before)
        files.removeOne(name);
    QCOMPARE(files.size(), 1);

    const cv::Mat saved = photo::readPhoto(folder + "/" + files.first());
    const vcamtest::NodeState state = window.cameras.state(kNode.toStdString());
    QCOMPARE(QSize(saved.cols, saved.rows), QSize(state.width, state.height));
    vcamtest::Frame frame;
    QVERIFY(window.cameras.frame(kNode.toStdString(), photo::frameIn(saved), frame));
    cv::Mat decoded(saved.rows, saved.cols, CV_8UC3, cv::Scalar::all(0));
    QCOMPARE(Mjpeg2RgbConvertEx(frame.bytes.data(), int(frame.bytes.size()), decoded), 0);
    const cv::Mat differs = saved != decoded;
    QCOMPARE(cv::countNonZero(differs.reshape(1)), 0);
    QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) > photo::frameIn(saved), kTimeout);
}

void PreviewTest::busyWindowGetsTheCurrentFrameNotABacklog() {
    Window window(barsCamera("fps = 60\nformat = MJPG 640x480\n"));
    QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) >= 0, kTimeout);
    // Queued calls reaching the window: the previews.
    struct Deliveries : QObject {
        int count = 0;
        bool eventFilter(QObject *, QEvent *event) override {
            count += event->type() == QEvent::MetaCall;
            return false;
        }
    } deliveries;
    window.dialog->installEventFilter(&deliveries);
    const std::string node = kNode.toStdString();
    const qint64 before = window.shown().cacheKey();
    const long sentBefore = window.cameras.state(node).frames;

    // The window's thread is busy, as during a photo's wait: the label keeps its frame (a
    // preview set from the grab thread would change it now), and previews don't pile up.
    QThread::msleep(1500);
    QCOMPARE(window.shown().cacheKey(), before);
    const long sent = window.cameras.state(node).frames;
    QVERIFY2(sent - sentBefore >= 20, "the camera should have gone on sending");
    QCoreApplication::processEvents();
    QVERIFY2(deliveries.count <= 2,
             qPrintable(QString("%1 previews were waiting").arg(deliveries.count)));

    // The one shown is the newest made before the window was free (the camera paces previews
    // 30 ms apart), and then the window is live again.
    const int shown = preview::frameShown(window.shown());
    QVERIFY2(shown >= sent - 5,
             qPrintable(QString("frame %1 shown, %2 sent").arg(shown).arg(sent)));
    QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) >= sent, kTimeout);
}

void PreviewTest::previewReachesTheLabelOnTheWindowsThread() {
    Window window(barsCamera("format = MJPG 640x480\n"));
    QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) >= 0, kTimeout);
    window.find<QPushButton>("pushButton_3")->click();
    QCoreApplication::processEvents();
    const qint64 before = window.shown().cacheKey();

    // A preview sent from another thread, as the grab thread sends them: the label must not
    // be touched from there, only later from the window's own thread.
    QPixmap sent(64, 48);
    sent.fill(Qt::red);
    qint64 seenThere = 0;
    std::thread grabber([&] {
        emit window.imageCamera()->image(sent);
        seenThere = window.shown().cacheKey();
    });
    grabber.join();
    QCOMPARE(seenThere, before);
    QCOMPARE(window.shown().cacheKey(), before);
    QTRY_COMPARE_WITH_TIMEOUT(window.shown().cacheKey(), sent.cacheKey(), kTimeout);
    // Smaller than the label, it is scaled to fill all of it.
    auto *label = window.find<QLabel>("lb");
    QImage painted = label->grab(label->contentsRect()).toImage();
    QCOMPARE(painted.size(), label->contentsRect().size() * label->devicePixelRatioF());
    painted = painted.convertToFormat(QImage::Format_RGB32);
    QImage red(painted.size(), QImage::Format_RGB32);
    red.fill(Qt::red);
    QCOMPARE(painted, red);
}

void PreviewTest::smallerFrameShowsOnBlack_data() {
    QTest::addColumn<bool>("autoCrop");
    QTest::newRow("preview only") << false;
    QTest::newRow("auto-crop") << true;
}

void PreviewTest::smallerFrameShowsOnBlack() {
    QFETCH(bool, autoCrop);
    // New memory comes from the heap, filled with 0xA5 (not from fresh pages, which are zero):
    // it shows wherever a new frame buffer is not cleared.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_PERTURB, 0x5A);
    struct Restore {
        ~Restore() {
            mallopt(M_PERTURB, 0);
            mallopt(M_MMAP_THRESHOLD, 128 << 10);
        }
    } restore;
    // Device 0 sends whole frames; device 1 frames of a quarter of the size it streams at.
    Window window(camera(3, 0, "format = MJPG 640x480\n") +
                  camera(5, 1, "format = MJPG 640x480\nfault.frame = * size 320x240\n"));
    if (autoCrop)
        window.find<QCheckBox>("checkBox1")->click();
    QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) >= 3, kTimeout);

    window.find<QComboBox>("comboBoxDev")->setCurrentIndex(1);
    QVERIFY(streamsAt(window.cameras, "/dev/video5", QSize(640, 480)));
    // The frame fills the top-left quarter, with its own stamp there.
    const auto quarter = [&window] {
        const QImage shown = window.shown().toImage();
        return shown.copy(0, 0, shown.width() / 2, shown.height() / 2);
    };
    QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(quarter()) >= 0, kTimeout);
    const QImage shown = window.shown().toImage().convertToFormat(QImage::Format_RGB888);
    const int edge = 2; // the scaling blends the frame's border into its neighbours
    int brightest = 0;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            if (x >= shown.width() / 2 + edge || y >= shown.height() / 2 + edge)
                for (int channel = 0; channel < 3; ++channel)
                    brightest = std::max(brightest, int(shown.constScanLine(y)[3 * x + channel]));
    QVERIFY2(brightest <= 2, qPrintable(QString("up to %1 beside the frame").arg(brightest)));
}

void PreviewTest::closingTheWindowStopsTheCameraFirst() {
    auto window = std::make_unique<Window>(barsCamera("format = MJPG 640x480\n"));
    Dialog &dialog = *window->dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog, kTimeout));
    QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window->shown()) >= 0, kTimeout);
    QPointer<ImageCamera> cam = window->imageCamera();
    dialog.close();

    // Taken when the preview label is deleted with the other widgets.
    struct Seen {
        bool taken = false;
        bool cameraAlive = false;
        bool threadRunning = true;
        bool streaming = true;
        int descriptors = -1;
        int mappings = -1;
    } seen;
    const vcamtest::Cameras &cameras = window->cameras;
    connect(window->find<QLabel>("lb"), &QObject::destroyed, [&] {
        seen.taken = true;
        seen.cameraAlive = !cam.isNull();
        seen.threadRunning = cam && cam->isRunning();
        seen.streaming = cameras.state(kNode.toStdString()).streaming;
        seen.descriptors = preview::heldNodeDescriptors();
        seen.mappings = preview::heldNodeMappings();
    });
    window->dialog.reset();

    QVERIFY(seen.taken);
    QVERIFY(seen.cameraAlive);
    QVERIFY(!seen.threadRunning);
    QVERIFY(!seen.streaming);
    QCOMPARE(seen.descriptors, 0);
    QCOMPARE(seen.mappings, 0);
    QVERIFY(cam.isNull());
    QCOMPARE(cameras.state(kNode.toStdString()).openHandles, 0);
}

int main(int argc, char *argv[]) {
    const TestHome home(TestHome::WithUser);
    if (!home.isActive())
        return 1;
    QApplication app(argc, argv);
    PreviewTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "previewtest.moc"
