// Streaming against the virtual camera: opening step by step, the grab thread's frames and
// failures, and closing from every state.
#include "imagecamera.h"
#include "jiupian.h"
#include "logcapture.h"
#include "previewscale.h"
#include "vcamtest.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

const char *const kNode = "/dev/video0";

// A supported camera at /dev/video0 with the given extra scenario lines.
std::string camera(const QString &more) {
    return ("[video0]\nusb = 1778:0210\ncard = Document Camera: DC-5M\nfps = 30\n" + more)
        .toStdString();
}

// Descriptors and mappings of the virtual nodes that this process holds right now.
int nodeDescriptors() {
    int count = 0;
    for (const QFileInfo &entry : QDir("/proc/self/fd").entryInfoList(QDir::System))
        count += entry.symLinkTarget().contains("vcam-video") ? 1 : 0;
    return count;
}

int nodeMappings() {
    QFile maps("/proc/self/maps");
    if (!maps.open(QIODevice::ReadOnly))
        return -1;
    return QString::fromLatin1(maps.readAll()).count("vcam-video");
}

// The position of the first call log line that starts with prefix, or -1.
int firstCall(const std::vector<std::string> &calls, const std::string &prefix) {
    for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i].compare(0, prefix.size(), prefix) == 0)
            return static_cast<int>(i);
    return -1;
}

bool isClosed(const ImageCamera &cam) {
    return cam.fd == -1 && !cam.isRunning() && cam.rgbFrame.empty() &&
           std::all_of(cam.buffers.begin(), cam.buffers.end(), [](void *p) { return !p; }) &&
           nodeDescriptors() == 0 && nodeMappings() == 0;
}

// Receives the previews the way the window does: queued, on this thread.
class Receiver : public QObject {
public:
    explicit Receiver(ImageCamera &cam) {
        connect(
            &cam, &ImageCamera::image, this, [this](QPixmap &pix) { frames << pix; },
            Qt::QueuedConnection);
    }
    QList<QPixmap> frames;
};

// Largest difference of one channel between the preview and the reference frame.
int largestDifference(const QImage &shown, const std::vector<unsigned char> &expected) {
    int largest = 0;
    for (int y = 0; y < shown.height(); ++y) {
        const uchar *row = shown.constScanLine(y);
        const unsigned char *want = expected.data() + size_t(y) * shown.width() * 3;
        for (int x = 0; x < shown.width() * 3; ++x)
            largest = std::max(largest, std::abs(int(row[x]) - int(want[x])));
    }
    return largest;
}

// One row per pixel format at 640x480, in the column "formats".
void bothFormats() {
    QTest::addColumn<QString>("formats");
    QTest::newRow("Motion-JPEG") << "format = MJPG 640x480\n";
    QTest::newRow("YUYV") << "format = YUYV 640x480\n";
}

} // namespace

class StreamTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void openCodes_data();
    void openCodes();
    void negotiation_data();
    void negotiation();
    void moreBuffersThanAskedFor();

    void previews_data();
    void previews();
    void outlinedPreviewsAreEachOneFrame_data();
    void outlinedPreviewsAreEachOneFrame();
    void grabFailures_data();
    void grabFailures();
    void damagedFramesKeepTheThreadGoing();
    void framesDamagedInTransferAreSkipped_data();
    void framesDamagedInTransferAreSkipped();
    void bufferLongerThanTheFrame();
    void lostStreams_data();
    void lostStreams();
    void wholeFramesKeepTheStreamAlive_data();
    void wholeFramesKeepTheStreamAlive();
    void stalledCameraIsLostAfterFiveSeconds();
    void exceptionOnTheGrabThread();
    void previewsAreSpacedOut();

    void closeNeverOpened();
    void refusedSizes_data();
    void refusedSizes();
    void closeRightAfterOpen();
    void closeOrder();
    void closeStalledCamera();
};

void StreamTest::initTestCase() {
    qRegisterMetaType<QPixmap>("QPixmap&");
    // Qt spreads large image conversions over its thread pool, whose locking a thread
    // sanitizer cannot see in the uninstrumented library; a single pool thread keeps the
    // sanitizer's reports to our own code.
    QThreadPool::globalInstance()->setMaxThreadCount(1);
}

void StreamTest::init() {
    deviceCount = 0;
}

void StreamTest::openCodes_data() {
    QTest::addColumn<QString>("more");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("logged");
    QTest::addColumn<int>("error");

    const QString mjpeg = "format = MJPG 640x480\n";
    QTest::newRow("index below 0") << mjpeg << -1 << -1 << QString() << false << 0;
    QTest::newRow("index past the devices") << mjpeg << 1 << -1 << QString() << false << 0;
    QTest::newRow("no discrete size") << "format = MJPG 160x120-640x480/16x16\n"
                                      << 0 << -2 << QString() << false << 0;
    // The first open is the enumeration's, the second the stream's.
    QTest::newRow("node can't be opened") << mjpeg + "fault.open = EACCES 2\n"
                                          << 0 << -3 << "打开相机节点失败" << false << EACCES;
    QTest::newRow("input selection") << mjpeg + "fault.ioctl = VIDIOC_S_INPUT EIO\n"
                                     << 0 << -4 << "Input/output error" << false << EIO;
    QTest::newRow("trying the format")
        << mjpeg + "fault.ioctl = VIDIOC_TRY_FMT EINVAL\n"
        << 0 << -5 << "ioctl(VIDIOC_TRY_FMT) failed 22(Invalid argument)" << true << EINVAL;
    QTest::newRow("setting the format")
        << mjpeg + "fault.ioctl = VIDIOC_S_FMT EBUSY\n"
        << 0 << -6 << "ioctl(VIDIOC_S_FMT) failed 16(Device or resource busy)" << true << EBUSY;
    QTest::newRow("reading the format back") << mjpeg + "fault.ioctl = VIDIOC_G_FMT EIO\n"
                                             << 0 << -7 << "set format failed!" << true << EIO;
    QTest::newRow("requesting buffers")
        << mjpeg + "fault.ioctl = VIDIOC_REQBUFS ENOMEM\n"
        << 0 << -8 << "ioctl(VIDIOC_REQBUFS) failed 12(Cannot allocate memory)" << true << ENOMEM;
    QTest::newRow("three buffers granted") << mjpeg + "buffers = 3\n"
                                           << 0 << -9 << "request buffer failed" << true << 0;
    QTest::newRow("querying the third buffer")
        << mjpeg + "fault.ioctl = VIDIOC_QUERYBUF EINVAL 3\n"
        << 0 << -10 << "ioctl(VIDIOC_QUERYBUF) failed 22(Invalid argument)" << true << EINVAL;
    QTest::newRow("mapping the second buffer")
        << mjpeg + "fault.mmap = ENOMEM 2\n"
        << 0 << -11 << "mmap() failed 12(Cannot allocate memory)" << true << ENOMEM;
    QTest::newRow("queueing the fourth buffer")
        << mjpeg + "fault.ioctl = VIDIOC_QBUF EINVAL 4\n"
        << 0 << -12 << "ioctl(VIDIOC_QBUF) failed 22(Invalid argument)" << true << EINVAL;
    QTest::newRow("turning the stream on")
        << mjpeg + "fault.ioctl = VIDIOC_STREAMON EIO\n"
        << 0 << -13 << "ioctl(VIDIOC_STREAMON) failed 5(Input/output error)\n"
        << true << EIO;
}

void StreamTest::openCodes() {
    QFETCH(QString, more);
    QFETCH(int, index);
    QFETCH(int, code);
    QFETCH(QString, text);
    QFETCH(bool, logged);
    QFETCH(int, error);

    const vcamtest::Cameras cameras(camera(more));
    LogCapture log;
    ImageCamera cam;
    QCOMPARE(cam.openCamera(index, 640, 480), code);
    QCOMPARE(cam.logText, text);
    // What the window tells the user by.
    QCOMPARE(cam.openError, error);
    if (!text.isEmpty())
        QCOMPARE(log.count(text), logged ? 1 : 0);
    if (code == -11)
        QCOMPARE(log.count("MAP_FAILED!!!!!!!!!!!!!!!!!!!!!!!!!!!!"), 1);
    QVERIFY(!cam.isRunning());
    QVERIFY(!cam.running);
    // A failed open is undone at once, as if it never happened: no other program is locked
    // out of the camera until the user closes it.
    QVERIFY(isClosed(cam));
    QVERIFY(!cameras.state(kNode).streaming);
    if (code <= -4)
        QCOMPARE(cameras.calls().back(), std::string("close /dev/video0"));
    // Closing afterwards has nothing left to do.
    QCOMPARE(cam.closeCamera(), 0);
    QVERIFY(log.startingWith("releaseCamera->").isEmpty());
    QVERIFY(isClosed(cam));
}

void StreamTest::negotiation_data() {
    QTest::addColumn<QString>("formats");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<QString>("pixelFormat");
    QTest::addColumn<QSize>("negotiated");

    QTest::newRow("Motion-JPEG only") << "format = MJPG 640x480 1280x960\n"
                                      << 1280 << 960 << "MJPG" << QSize(1280, 960);
    QTest::newRow("YUYV only: the driver answers with its own format")
        << "format = YUYV 640x480 1280x960\n"
        << 640 << 480 << "YUYV" << QSize(640, 480);
    QTest::newRow("both") << "format = YUYV 640x480\nformat = MJPG 640x480\n"
                          << 640 << 480 << "MJPG" << QSize(640, 480);
    QTest::newRow("a size the driver adjusts") << "format = MJPG 640x480 1280x960\n"
                                               << 1200 << 900 << "MJPG" << QSize(1280, 960);
}

void StreamTest::negotiation() {
    QFETCH(QString, formats);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(QString, pixelFormat);
    QFETCH(QSize, negotiated);

    const vcamtest::Cameras cameras(camera(formats));
    LogCapture log;
    ImageCamera cam;
    QCOMPARE(cam.openCamera(0, width, height), 0);
    QCOMPARE(QString(cam.pixelFormat), pixelFormat);
    QCOMPARE(log.count("pix.pixelformat:\t" + pixelFormat), 1);
    QCOMPARE(log.count(QString("pix.width:\t\t%1").arg(negotiated.width())), 1);
    QCOMPARE(log.count(QString("pix.height:\t\t%1").arg(negotiated.height())), 1);
    // The requested size stays, whatever the driver made of it.
    QCOMPARE(cam.frameWidth, width);
    QCOMPARE(cam.frameHeight, height);
    QCOMPARE(cam.frameSize, width * height * 3);
    QCOMPARE(cam.rgbFrame.cols, width);
    QCOMPARE(cam.rgbFrame.rows, height);
    const vcamtest::NodeState state = cameras.state(kNode);
    QCOMPARE(QString::fromStdString(vcamtest::fourccText(state.fourcc)), pixelFormat);
    QCOMPARE(QSize(state.width, state.height), negotiated);
    QVERIFY(state.streaming);
    QVERIFY(cam.running);
    cam.closeCamera();
    QVERIFY(isClosed(cam));
}

void StreamTest::moreBuffersThanAskedFor() {
    const vcamtest::Cameras cameras(camera("format = MJPG 640x480\nbuffers = 8\n"));
    LogCapture log;
    ImageCamera cam;
    Receiver receiver(cam);
    QCOMPARE(cam.openCamera(0, 640, 480), 0);
    QCOMPARE(log.count("req.count: 8"), 1);
    QCOMPARE(int(cam.buffers.size()), cam.bufferCount);
    QCOMPARE(int(cameras.calls("mmap /dev/video0").size()), cam.bufferCount);
    QTRY_VERIFY_WITH_TIMEOUT(receiver.frames.size() >= 8, 20000);
    cam.closeCamera();
    QVERIFY(isClosed(cam));
}

void StreamTest::previews_data() {
    QTest::addColumn<QString>("formats");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");

    QTest::newRow("Motion-JPEG") << "format = MJPG 640x480\n" << 640 << 480;
    QTest::newRow("YUYV") << "format = YUYV 640x480\n" << 640 << 480;
    // Rows of 642 * 3 bytes are not a multiple of 4.
    QTest::newRow("Motion-JPEG, width 642") << "format = MJPG 642x480\n" << 642 << 480;
    QTest::newRow("YUYV, width 642") << "format = YUYV 642x480\n" << 642 << 480;
}

void StreamTest::previews() {
    QFETCH(QString, formats);
    QFETCH(int, width);
    QFETCH(int, height);

    const vcamtest::Cameras cameras(camera(formats));
    ImageCamera cam;
    Receiver receiver(cam);
    QCOMPARE(cam.openCamera(0, width, height), 0);
    QTRY_VERIFY_WITH_TIMEOUT(receiver.frames.size() >= 3, 20000);
    cam.closeCamera();

    const bool yuyv = QString(cam.pixelFormat) == "YUYV";
    for (const QPixmap &pixmap : receiver.frames.mid(0, 3)) {
        const QImage shown = pixmap.toImage().convertToFormat(QImage::Format_RGB888);
        QCOMPARE(shown.size(), QSize(width, height));
        const int number =
            vcamtest::frameNumber(shown.constBits(), width, height, shown.bytesPerLine());
        QVERIFY(number >= 0);
        vcamtest::Frame frame;
        QVERIFY(cameras.frame(kNode, number, frame));
        std::vector<unsigned char> expected;
        if (yuyv) {
            // The conversion itself is proven exhaustively elsewhere; here it is the
            // frame's way through the thread that counts.
            expected.resize(size_t(width) * height * 3);
            yuyv_to_rgb888(frame.bytes.data(), expected.data(), width, height);
            QCOMPARE(largestDifference(shown, expected), 0);
        } else {
            int w = 0;
            int h = 0;
            QVERIFY(vcamtest::decodeFrame(frame, expected, w, h));
            QCOMPARE(QSize(w, h), QSize(width, height));
            QVERIFY2(largestDifference(shown, expected) <= 2, "preview differs from the frame");
        }
    }
}

void StreamTest::outlinedPreviewsAreEachOneFrame_data() {
    bothFormats();
}

// With auto-crop on, frames are outlined (on the preview's decode, or else on the whole frame)
// and then scaled down on another thread while the grab thread goes on to the next frame: every
// preview must be one frame's, never two mixed.
void StreamTest::outlinedPreviewsAreEachOneFrame() {
    QFETCH(QString, formats);
    const int width = 640, height = 480;
    const QSize size(320, 240);

    const vcamtest::Cameras cameras(camera(formats));
    ImageCamera cam;
    cam.SetCutType(1);
    cam.SetPreviewSize(size);
    Receiver receiver(cam);
    QCOMPARE(cam.openCamera(0, width, height), 0);
    QTRY_VERIFY_WITH_TIMEOUT(receiver.frames.size() >= 5, 20000);
    cam.closeCamera();

    const bool yuyv = QString(cam.pixelFormat) == "YUYV";
    const long sent = cameras.state(kNode).frames;
    for (const QPixmap &pixmap : receiver.frames.mid(0, 5)) {
        const QImage shown = pixmap.toImage().convertToFormat(QImage::Format_RGB888);
        QCOMPARE(shown.size(), size);
        bool matched = false;
        for (long number = std::max(0L, sent - 64); number < sent && !matched; ++number) {
            vcamtest::Frame frame;
            if (!cameras.frame(kNode, number, frame))
                continue;
            cv::Mat rgb(height, width, CV_8UC3, cv::Scalar::all(0));
            if (yuyv)
                yuyv_to_rgb888(frame.bytes.data(), rgb.data, width, height);
            else
                QCOMPARE(Mjpeg2RgbConvertEx(frame.bytes.data(), int(frame.bytes.size()), rgb), 0);
            DrawingEdge(rgb.data, width, height, 1);
            cv::Mat small(size.height(), size.width(), CV_8UC3);
            areaScale(rgb, small);
            matched = largestDifference(
                          shown, std::vector<unsigned char>(small.datastart, small.dataend)) == 0;
            if (matched || yuyv)
                continue;
            // A Motion-JPEG frame decoded at half size, the preview's, and outlined there when
            // that tells the page.
            cv::Mat half(size.height(), size.width(), CV_8UC4);
            QCOMPARE(Mjpeg2Rgb32ConvertEx(frame.bytes.data(), int(frame.bytes.size()), half, 8, 4),
                     0);
            if (DrawingEdgeScaled(half, 4, width, height, 1) != 0)
                continue;
            const QImage scaled(half.data, half.cols, half.rows, int(half.step[0]),
                                QImage::Format_RGB32);
            matched = scaled.convertToFormat(QImage::Format_RGB888) == shown;
        }
        QVERIFY2(matched, "a preview is not that of one frame");
    }
}

void StreamTest::grabFailures_data() {
    QTest::addColumn<QString>("more");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("error");

    const QString mjpeg = "format = MJPG 640x480\n";
    QTest::newRow("invalid buffer index")
        << mjpeg + "fault.dqbuf_index = 7 3\n"
        << QStringList{"invalid buffer index: 7", "grabImage error!!!!!!!!!!"}
        << "cam get image ret = -100\n"
        << 0;
    // Five buffers asked for: 5 is the first index past the end.
    QTest::newRow("first buffer index past the end")
        << mjpeg + "fault.dqbuf_index = 5 3\n"
        << QStringList{"invalid buffer index: 5", "grabImage error!!!!!!!!!!"}
        << "cam get image ret = -100\n"
        << 0;
    QTest::newRow("dequeue fails")
        << mjpeg + "fault.ioctl = VIDIOC_DQBUF EIO 3\n"
        << QStringList{"ioctl(VIDIOC_DQBUF) failed 5(Input/output error)",
                       "grabImage error!!!!!!!!!!"}
        << "cam get image ret = -1\n"
        << EIO;
    // Five queues at opening, then one after each frame.
    QTest::newRow("queueing again fails")
        << mjpeg + "fault.ioctl = VIDIOC_QBUF EIO 8\n"
        << QStringList{"ioctl(VIDIOC_QBUF) failed 5(Input/output error)",
                       "grabImage error!!!!!!!!!!"}
        << "cam get image ret = -1\n"
        << EIO;
    QTest::newRow("unplugged mid-stream")
        << mjpeg + "fault.unplug_after = 3\n"
        << QStringList{"ioctl(VIDIOC_DQBUF) failed 19(No such device)", "grabImage error!!!!!!!!!!"}
        << "cam get image ret = -1\n"
        << ENODEV;
    // The driver answers Motion-JPEG with the first format it has.
    QTest::newRow("unsupported format") << "format = NV12 640x480\nformat = YUYV 640x480\n"
                                        << QStringList() << "don't suport format: NV12" << 0;
}

void StreamTest::grabFailures() {
    QFETCH(QString, more);
    QFETCH(QStringList, lines);
    QFETCH(QString, text);
    QFETCH(int, error);

    const vcamtest::Cameras cameras(camera(more));
    LogCapture log;
    ImageCamera cam;
    Receiver receiver(cam);
    QSignalSpy finished(&cam, &QThread::finished);
    QCOMPARE(cam.openCamera(0, 640, 480), 0);
    // The thread ends on its own and leaves the flag set: that is how the window knows.
    QVERIFY(cam.wait(20000));
    QCOMPARE(finished.size(), 1);
    QVERIFY(cam.running);
    QCOMPARE(cam.grabError.load(), error);
    QCOMPARE(cam.logText, text);
    for (const QString &line : lines)
        QCOMPARE(log.count(line), 1);
    QCOMPARE(log.count(text), 1);
    QCoreApplication::processEvents();
    if (text.startsWith("don't suport")) {
        QCOMPARE(int(cameras.calls("ioctl /dev/video0 VIDIOC_DQBUF").size()), 1);
        QVERIFY(receiver.frames.isEmpty());
    }
    QCOMPARE(cam.closeCamera(), 0);
    QVERIFY(!cam.running);
    QVERIFY(isClosed(cam));
}

void StreamTest::damagedFramesKeepTheThreadGoing() {
    // Corrupt, truncated, greyscale, oversized and wrongly sized frames among good ones.
    const vcamtest::Cameras cameras = vcamtest::Cameras::fromFile("bad-frames");
    ImageCamera cam;
    Receiver receiver(cam);
    QCOMPARE(cam.openCamera(0, 640, 480), 0);
    QTRY_VERIFY_WITH_TIMEOUT(cameras.state(kNode).frames > 14, 20000);
    QVERIFY(cam.isRunning());
    cam.closeCamera();
    QVERIFY(isClosed(cam));
    QCoreApplication::processEvents();
    QVERIFY(receiver.frames.size() >= 8);
    for (const QPixmap &pixmap : receiver.frames)
        QCOMPARE(pixmap.size(), QSize(640, 480));
}

void StreamTest::framesDamagedInTransferAreSkipped_data() {
    bothFormats();
}

void StreamTest::framesDamagedInTransferAreSkipped() {
    QFETCH(QString, formats);
    // Frames 2 to 4 and 7 come back flagged as damaged, with only half their bytes.
    const vcamtest::Cameras cameras(
        camera(formats + "fault.frame = 2-4 error\nfault.frame = 7 error\n"));
    ImageCamera cam;
    Receiver receiver(cam);
    QCOMPARE(cam.openCamera(0, 640, 480), 0);
    QTRY_VERIFY_WITH_TIMEOUT(cameras.state(kNode).frames > 10, 20000);
    QVERIFY(cam.isRunning());
    cam.closeCamera();
    QCoreApplication::processEvents();

    // Half a frame on top of the one before would show the earlier frame's number again, or
    // none where the lost half held it.
    QVERIFY(receiver.frames.size() >= 3);
    int previous = -1;
    for (const QPixmap &pixmap : receiver.frames) {
        const QImage shown = pixmap.toImage().convertToFormat(QImage::Format_RGB888);
        const int number = vcamtest::frameNumber(shown.constBits(), shown.width(), shown.height(),
                                                 shown.bytesPerLine());
        QVERIFY2(number > previous,
                 qPrintable(QString("frame %1 after %2").arg(number).arg(previous)));
        QVERIFY(number < 2 || (number > 4 && number != 7));
        previous = number;
    }
}

void StreamTest::bufferLongerThanTheFrame() {
    // The driver has only 640x480: its buffers are longer than the 320x240x3 bytes that the
    // thread holds for a frame of the requested size.
    const vcamtest::Cameras cameras(camera("format = YUYV 640x480\n"));
    ImageCamera cam;
    Receiver receiver(cam);
    QCOMPARE(cam.openCamera(0, 320, 240), 0);
    QCOMPARE(cameras.state(kNode).width, 640);
    QTRY_VERIFY_WITH_TIMEOUT(receiver.frames.size() >= 3, 20000);
    QVERIFY(cam.isRunning());
    cam.closeCamera();
    QVERIFY(isClosed(cam));
    QCOMPARE(receiver.frames.first().size(), QSize(320, 240));
}

// The limit the tests below give a stream; the real one is tried once, on a stalled camera.
constexpr int kLostMs = 1000;

void StreamTest::lostStreams_data() {
    QTest::addColumn<QString>("more");
    QTest::addColumn<bool>("scaledPreviews");

    // Three good frames first, then nothing whole any more. (The virtual camera's "corrupt"
    // frames are not here: garbage in a scan now and then decodes without a warning and looks
    // whole; the decoder's own tests cover corrupt data.)
    const QString mjpeg = "format = MJPG 640x480\n";
    const QString yuyv = "format = YUYV 640x480\n";
    QTest::newRow("Motion-JPEG, stalled") << mjpeg + "fault.stall_after = 3\n" << false;
    QTest::newRow("Motion-JPEG, truncated") << mjpeg + "fault.frame = 3+ truncated\n" << false;
    QTest::newRow("Motion-JPEG, truncated, scaled previews")
        << mjpeg + "fault.frame = 3+ truncated\n"
        << true;
    QTest::newRow("Motion-JPEG, damaged in transfer") << mjpeg + "fault.frame = 3+ error\n"
                                                      << false;
    QTest::newRow("Motion-JPEG, oversized") << mjpeg + "fault.frame = 3+ oversized\n" << false;
    QTest::newRow("Motion-JPEG, another size") << mjpeg + "fault.frame = 3+ size 320x240\n"
                                               << false;
    QTest::newRow("Motion-JPEG, another size, scaled previews")
        << mjpeg + "fault.frame = 3+ size 320x240\n"
        << true;
    QTest::newRow("YUYV, stalled") << yuyv + "fault.stall_after = 3\n" << false;
    QTest::newRow("YUYV, truncated") << yuyv + "fault.frame = 3+ truncated\n" << false;
    QTest::newRow("YUYV, damaged in transfer") << yuyv + "fault.frame = 3+ error\n" << false;
    QTest::newRow("YUYV, smaller") << yuyv + "fault.frame = 3+ size 320x240\n" << false;
}

// A camera that stops sending, or sends nothing whole, ends the thread on its own as a failed
// dequeue does, so that the window can try again.
void StreamTest::lostStreams() {
    QFETCH(QString, more);
    QFETCH(bool, scaledPreviews);

    const vcamtest::Cameras cameras(camera(more));
    LogCapture log;
    ImageCamera cam;
    cam.streamLostMs = kLostMs;
    if (scaledPreviews)
        cam.SetPreviewSize(QSize(160, 120));
    Receiver receiver(cam);
    QCOMPARE(cam.openCamera(0, 640, 480), 0);
    QVERIFY(cam.wait(60000));
    QVERIFY(cam.running);
    QCOMPARE(cam.grabError.load(), ETIMEDOUT);
    const QString text = QString("no whole frame for %1 ms").arg(kLostMs);
    QCOMPARE(cam.logText, text);
    QCOMPARE(log.count(text), 1);
    // The good frames before were seen as such.
    QVERIFY(cam.wholeFrameSeen);
    QVERIFY(cameras.state(kNode).frames >= 3);
    QCOMPARE(cam.closeCamera(), 0);
    QVERIFY(isClosed(cam));
}

void StreamTest::wholeFramesKeepTheStreamAlive_data() {
    QTest::addColumn<QString>("more");
    QTest::addColumn<bool>("scaledPreviews");

    QTest::newRow("Motion-JPEG") << "format = MJPG 640x480\n" << false;
    QTest::newRow("Motion-JPEG, scaled previews") << "format = MJPG 640x480\n" << true;
    // Some cameras send bytes between markers in every frame; the picture is all there.
    QTest::newRow("Motion-JPEG, extraneous bytes")
        << "format = MJPG 640x480\njpeg.extraneous = 16\n"
        << false;
    QTest::newRow("Motion-JPEG, extraneous bytes, scaled previews")
        << "format = MJPG 640x480\njpeg.extraneous = 16\n"
        << true;
    // Damaged frames now and then among good ones.
    QTest::newRow("Motion-JPEG, some damaged")
        << "format = MJPG 640x480\nfault.frame = 5-9 corrupt\nfault.frame = 20-24 truncated\n"
        << false;
    QTest::newRow("YUYV") << "format = YUYV 640x480\n" << false;
}

void StreamTest::wholeFramesKeepTheStreamAlive() {
    QFETCH(QString, more);
    QFETCH(bool, scaledPreviews);

    const vcamtest::Cameras cameras(camera(more));
    ImageCamera cam;
    cam.streamLostMs = kLostMs;
    if (scaledPreviews)
        cam.SetPreviewSize(QSize(160, 120));
    Receiver receiver(cam);
    QCOMPARE(cam.openCamera(0, 640, 480), 0);
    // Three times the limit by the camera's clock, which sends fewer frames rather than late
    // ones.
    QTRY_VERIFY_WITH_TIMEOUT(cameras.state(kNode).frames >= 3 * 30 * kLostMs / 1000, 60000);
    QVERIFY(cam.isRunning());
    QVERIFY(cam.wholeFrameSeen);
    QCOMPARE(cam.grabError.load(), 0);
    cam.closeCamera();
    QVERIFY(isClosed(cam));
}

void StreamTest::stalledCameraIsLostAfterFiveSeconds() {
    QCOMPARE(ImageCamera::kStreamLostMs, 5000);
    const vcamtest::Cameras cameras(camera("format = MJPG 640x480\nfault.stall_after = 3\n"));
    ImageCamera cam;
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(cam.openCamera(0, 640, 480), 0);
    QVERIFY(cam.wait(60000));
    // Never sooner than the limit after the last frame, which came after the open.
    QVERIFY(clock.elapsed() >= ImageCamera::kStreamLostMs);
    QCOMPARE(cam.grabError.load(), ETIMEDOUT);
    QCOMPARE(cam.logText, QString("no whole frame for 5000 ms"));
    cam.closeCamera();
    QVERIFY(isClosed(cam));
}

void StreamTest::exceptionOnTheGrabThread() {
    const vcamtest::Cameras cameras(camera("format = MJPG 640x480\n"));
    ImageCamera cam;
    QAtomicInt thrown = 0;
    connect(
        &cam, &ImageCamera::image, this,
        [&thrown](QPixmap &) {
            thrown.fetchAndAddRelaxed(1);
            throw std::runtime_error("receiver failed");
        },
        Qt::DirectConnection);
    QCOMPARE(cam.openCamera(0, 640, 480), 0);
    QTRY_VERIFY_WITH_TIMEOUT(thrown.loadRelaxed() >= 3, 20000);
    // The window's thread blocked while frames come: the newest preview waits, and is sent on
    // from the window's thread once it is free, to the receiver that throws there too.
    const long sent = cameras.state(kNode).frames;
    QElapsedTimer blocked;
    blocked.start();
    while (cameras.state(kNode).frames < sent + 3 && blocked.elapsed() < 20000)
        QThread::msleep(10);
    const int before = thrown.loadRelaxed();
    QTRY_VERIFY_WITH_TIMEOUT(thrown.loadRelaxed() >= before + 3, 20000);
    QVERIFY(cam.isRunning());
    cam.closeCamera();
    QVERIFY(isClosed(cam));
}

void StreamTest::previewsAreSpacedOut() {
    // A camera far faster than the previews need: frames in between are given back unseen.
    const vcamtest::Cameras cameras(
        "[video0]\nusb = 1778:0210\nfps = 120\nsource = pattern\nformat = MJPG 160x120\n");
    ImageCamera cam;
    Receiver receiver(cam);
    QCOMPARE(cam.openCamera(0, 160, 120), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!receiver.frames.isEmpty(), 20000);
    // The spacing must hold in every window; it is shown only in a window where the camera
    // was faster than the previews, which a loaded machine may not give at once.
    bool shown = false;
    for (int window = 0; window < 8 && !shown; ++window) {
        const int previewsBefore = receiver.frames.size();
        const long framesBefore = cameras.state(kNode).frames;
        QElapsedTimer clock;
        clock.start();
        QTest::qWait(1500);
        const int previews = receiver.frames.size() - previewsBefore;
        const long frames = cameras.state(kNode).frames - framesBefore;
        const qint64 elapsed = clock.elapsed();
        // At least 30 ms apart on average (one preview of credit, and one in flight at each
        // end).
        const QString counts =
            QString("%1 previews of %2 frames in %3 ms").arg(previews).arg(frames).arg(elapsed);
        QVERIFY2(previews <= elapsed / 30 + 3, qPrintable(counts));
        QVERIFY2(previews > 0, qPrintable(counts));
        shown = frames >= 2 * (elapsed / 30);
    }
    cam.closeCamera();
    if (!shown)
        QSKIP("the camera never sent twice as many frames as the previews need");
}

void StreamTest::closeNeverOpened() {
    // Nothing to stop or release: it returns at once, without the pauses and log lines of a
    // real close.
    LogCapture log;
    ImageCamera cam;
    for (int round = 0; round < 2; ++round) {
        QCOMPARE(cam.closeCamera(), 0);
        QCOMPARE(cam.fd, -1);
        QVERIFY(isClosed(cam));
    }
    QVERIFY(log.startingWith("releaseCamera->").isEmpty());
    // After a real close it is the same again.
    const vcamtest::Cameras cameras(camera("format = MJPG 640x480\n"));
    QCOMPARE(cam.openCamera(0, 640, 480), 0);
    QCOMPARE(cam.closeCamera(), 0);
    QCOMPARE(log.count("releaseCamera->003"), 1);
    QCOMPARE(cam.closeCamera(), 0);
    QCOMPARE(log.count("releaseCamera->003"), 1);
    QVERIFY(isClosed(cam));
}

void StreamTest::refusedSizes_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");

    QTest::newRow("negative width") << -640 << 480;
    QTest::newRow("negative height") << 640 << -480;
    QTest::newRow("zero width") << 0 << 480;
    QTest::newRow("zero height") << 640 << 0;
    // width x height x 3 past the largest int, though width x height fits.
    QTest::newRow("frame bytes overflow") << 40000 << 20000;
    QTest::newRow("pixels overflow") << 65536 << 65536;
}

void StreamTest::refusedSizes() {
    QFETCH(int, width);
    QFETCH(int, height);

    const vcamtest::Cameras cameras(camera("format = MJPG 640x480\n"));
    ImageCamera cam;
    QCOMPARE(cam.openCamera(0, width, height), -1);
    // Refused before anything: no scan result needed, no node touched, no size taken.
    QVERIFY(cameras.calls().empty());
    QCOMPARE(cam.frameWidth, 1280);
    QCOMPARE(cam.frameSize, 1280 * 960 * 3);
    QVERIFY(isClosed(cam));
    // The camera opens at a good size afterwards.
    QCOMPARE(cam.openCamera(0, 640, 480), 0);
    cam.closeCamera();
}

void StreamTest::closeRightAfterOpen() {
    const vcamtest::Cameras cameras(camera("format = MJPG 640x480\n"));
    ImageCamera cam;
    QCOMPARE(cam.openCamera(0, 640, 480), 0);
    QCOMPARE(cam.closeCamera(), 0);
    QVERIFY(isClosed(cam));
    QVERIFY(!cameras.state(kNode).streaming);
    // And it opens again afterwards.
    Receiver receiver(cam);
    QCOMPARE(cam.openCamera(0, 640, 480), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!receiver.frames.isEmpty(), 20000);
    cam.closeCamera();
    QVERIFY(isClosed(cam));
}

void StreamTest::closeOrder() {
    vcamtest::Cameras cameras(camera("format = MJPG 640x480\n"));
    ImageCamera cam;
    Receiver receiver(cam);
    QCOMPARE(cam.openCamera(0, 640, 480), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!receiver.frames.isEmpty(), 20000);
    cameras.clearCalls();
    cam.closeCamera();
    const std::vector<std::string> calls = cameras.calls();
    const int streamOff = firstCall(calls, "ioctl /dev/video0 VIDIOC_STREAMOFF");
    const int unmap = firstCall(calls, "munmap /dev/video0");
    const int close = firstCall(calls, "close /dev/video0");
    QVERIFY(streamOff >= 0);
    QVERIFY(streamOff < unmap);
    QVERIFY(unmap < close);
    QCOMPARE(int(cameras.calls("munmap /dev/video0").size()), cam.bufferCount);
    // Nothing reaches the node once it is closed.
    QCOMPARE(int(calls.size()) - 1, close);
}

void StreamTest::closeStalledCamera() {
    const vcamtest::Cameras cameras(camera("format = MJPG 640x480\nfault.stall_after = 3\n"));
    LogCapture log;
    ImageCamera cam;
    Receiver receiver(cam);
    QCOMPARE(cam.openCamera(0, 640, 480), 0);
    QTRY_VERIFY_WITH_TIMEOUT(cameras.state(kNode).frames >= 3, 20000);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(cam.closeCamera(), 0);
    // Bounded, not forever: a generous ceiling for a loaded machine.
    QVERIFY2(timer.elapsed() < 30000, "closing a stalled camera did not end");
    QVERIFY(isClosed(cam));
    const std::vector<std::string> calls = cameras.calls();
    QVERIFY(firstCall(calls, "ioctl /dev/video0 VIDIOC_STREAMOFF") <
            firstCall(calls, "munmap /dev/video0"));
}

QTEST_MAIN(StreamTest)
#include "streamtest.moc"
