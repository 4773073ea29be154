// The photo request as the window's camera object takes it (captureImage), with the real
// window and virtual cameras: refused while not streaming, an older file at the path
// replaced, a request that the camera never serves (withdrawn, never saved later), the
// saver's failures, a camera of one frame a second, and paths that do not fit the request.
#include "dialog.h"
#include "imagecamera.h"
#include "messageboxwatcher.h"
#include "photowindow.h"
#include "previewwindow.h"
#include "testhome.h"

#include <QApplication>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

using namespace photo;

namespace {

QString healthyCamera() {
    return sceneCamera("format = MJPG 320x240\n");
}

// The window with cameras that a test may detach and attach anew while the window lives.
struct Window {
    explicit Window(const QString &scenario) {
        cameras.emplace(scenario.toStdString());
        dialog = std::make_unique<Dialog>();
    }
    void reattach(const QString &scenario) {
        cameras.reset();
        cameras.emplace(scenario.toStdString());
    }
    ImageCamera *camera() const { return dialog->findChild<ImageCamera *>(); }
    void click(const char *button) const {
        dialog->findChild<QPushButton *>(QString::fromLatin1(button))->click();
    }
    long framesSent() const { return cameras->state(kNode.toStdString()).frames; }
    QPixmap shown() const { return dialog->findChild<QLabel *>("lb")->pixmap(Qt::ReturnByValue); }

    std::optional<vcamtest::Cameras> cameras;
    MessageBoxWatcher boxes;
    std::unique_ptr<Dialog> dialog;
};

// What captureImage is handed: a path it may keep as it is.
int request(const Window &window, const QString &path) {
    QByteArray bytes = QFile::encodeName(path);
    return window.camera()->captureImage(bytes.data());
}

QString storedPath() {
    return QFile::decodeName(QByteArray(imgSavePath, int(strnlen(imgSavePath, kPhotoPathSize))));
}

void setStoredPath(const char *text) {
    std::memset(imgSavePath, 0, sizeof imgSavePath);
    std::strcpy(imgSavePath, text);
}

// A photo of a frame sent since `sentBefore`, whose pixels are that frame's.
bool isPhotoOfFrameSince(const Window &window, const QString &path, long sentBefore) {
    const cv::Mat saved = readPhoto(path);
    const int number = frameIn(saved);
    const Difference difference = differenceFromFrame(*window.cameras, number, saved);
    if (number < sentBefore - kFramesInFlight || !difference.known || difference.mean > 2.0) {
        qWarning("%s: frame %d (sent from %ld on), known %d, mean difference %f", qPrintable(path),
                 number, sentBefore, difference.known, difference.mean);
        return false;
    }
    return true;
}

} // namespace

class CaptureTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void notStreaming_data();
    void notStreaming();
    void olderFileReplaced();
    void withdrawnWhenTheWaitRunsOut();
    void saverFailed_data();
    void saverFailed();
    void slowCamera();
    void pathLength_data();
    void pathLength();

private:
    std::unique_ptr<QTemporaryDir> scratch;
    QString folder;
};

void CaptureTest::init() {
    QVERIFY(!isShootPhoto);
    scratch = std::make_unique<QTemporaryDir>();
    QVERIFY(scratch->isValid());
    folder = scratch->path();
}

void CaptureTest::cleanup() {
    // A test that failed half-way may leave its request pending; the window is gone by now.
    isShootPhoto = false;
    scratch.reset();
}

void CaptureTest::notStreaming_data() {
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<bool>("closed");
    QTest::newRow("device closed") << healthyCamera() << true;
    QTest::newRow("no camera") << QString() << false;
}

void CaptureTest::notStreaming() {
    QFETCH(QString, scenario);
    QFETCH(bool, closed);

    Window window(scenario);
    if (closed)
        window.click("pushButton_3");
    QVERIFY(!window.camera()->isRunning());
    const QString path = QDir(folder).filePath("existing.jpg");
    QVERIFY(writeFile(path, "an earlier file"));
    setStoredPath("unchanged");

    QCOMPARE(request(window, path), -1);
    QVERIFY(!isShootPhoto);
    QCOMPARE(storedPath(), QString("unchanged"));
    QCOMPARE(contents(path), QByteArray("an earlier file"));
}

void CaptureTest::olderFileReplaced() {
    Window window(healthyCamera());
    const QString path = QDir(folder).filePath("replaced.jpg");
    QVERIFY(writeFile(path, "an earlier file"));
    const long sentBefore = window.framesSent();

    QCOMPARE(request(window, path), 0);
    QVERIFY(!isShootPhoto);
    QCOMPARE(storedPath(), path);
    QCOMPARE(formatOf(contents(path)), QString("jpg"));
    QVERIFY(isPhotoOfFrameSince(window, path, sentBefore));
}

void CaptureTest::withdrawnWhenTheWaitRunsOut() {
    // Delivers 5 frames (0 to 4), then nothing, until it is attached anew.
    Window window(sceneCamera("format = MJPG 320x240\n", "fault.stall_after = 5\n"));
    // Once the preview of the last frame is out, that frame has passed the photo step.
    QTRY_COMPARE_WITH_TIMEOUT(preview::frameShown(window.shown()), 4, kTimeout);
    QVERIFY(window.camera()->isRunning());

    // The wait runs out: the photo failed, and a file at its name stays as it was.
    const QString first = QDir(folder).filePath("first.jpg");
    QVERIFY(writeFile(first, "an earlier file"));
    QCOMPARE(request(window, first), -1);
    QVERIFY(!isShootPhoto);
    QCOMPARE(contents(first), QByteArray("an earlier file"));
    // The next request is taken, and withdrawn the same way.
    const QString second = QDir(folder).filePath("second.jpg");
    QCOMPARE(request(window, second), -1);
    QVERIFY(!isShootPhoto);
    QCOMPARE(storedPath(), second);

    // Frames come again after reopening; neither withdrawn request is ever saved.
    window.click("pushButton_3");
    window.reattach(healthyCamera());
    window.click("pushButton_2");
    QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) >= 2 * kFramesInFlight, kTimeout);
    QCOMPARE(contents(first), QByteArray("an earlier file"));
    QCOMPARE(filesIn(folder), QStringList{"first.jpg"});

    // And the next request is served as usual.
    const long sentBefore = window.framesSent();
    const QString third = QDir(folder).filePath("third.jpg");
    QCOMPARE(request(window, third), 0);
    QVERIFY(isPhotoOfFrameSince(window, third, sentBefore));
}

void CaptureTest::saverFailed_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("directory");
    QTest::newRow("folder missing") << "missing/photo.jpg" << false;
    QTest::newRow("a directory at the name") << "photo.png" << true;
    QTest::newRow("unknown extension") << "photo.xyz" << false;
}

void CaptureTest::saverFailed() {
    QFETCH(QString, name);
    QFETCH(bool, directory);

    Window window(healthyCamera());
    const QString path = QDir(folder).filePath(name);
    if (directory) {
        QVERIFY(QDir().mkpath(path));
        QVERIFY(writeFile(path + "/inside", "kept"));
    }
    QCOMPARE(request(window, path), -1);
    QVERIFY(!isShootPhoto);
    QCOMPARE(QFileInfo(path).isDir(), directory);
    if (directory)
        QCOMPARE(contents(path + "/inside"), QByteArray("kept"));
    else
        QVERIFY(!QFileInfo::exists(path));

    // A failure ends that request only.
    const long sentBefore = window.framesSent();
    const QString next = QDir(folder).filePath("next.jpg");
    QCOMPARE(request(window, next), 0);
    QVERIFY(isPhotoOfFrameSince(window, next, sentBefore));
}

void CaptureTest::slowCamera() {
    // One frame a second, well inside the wait. Each request comes just after a frame was
    // shown, so that it waits about a second for the next one.
    Window window(preview::camera(0, 1,
                                  "card = Document Camera: DC-5M\nfps = 1\nsource = scene\n"
                                  "scene.turn = 0\nscene.drift = 0\nformat = MJPG 320x240\n"));
    for (int photo = 0; photo < 3; ++photo) {
        const int shown = preview::frameShown(window.shown());
        QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) > shown, kTimeout);
        const long sentBefore = window.framesSent();
        const QString path = QDir(folder).filePath(QString("slow%1.jpg").arg(photo));
        QCOMPARE(request(window, path), 0);
        QVERIFY(isPhotoOfFrameSince(window, path, sentBefore));

        // The preview of the photographed frame shows it as the camera sent it: the saver
        // works on a copy of its own.
        const int number = frameIn(readPhoto(path));
        // At one frame a second the window shows it for about a second.
        QTRY_COMPARE_WITH_TIMEOUT(preview::frameShown(window.shown()), number, kTimeout);
        const QPixmap ofPhoto = window.shown();
        const QImage sent = preview::sentFrameAsShown(*window.cameras, kNode, ofPhoto);
        QVERIFY(!sent.isNull());
        const cv::Mat got = imageOf(ofPhoto);
        const cv::Mat want = imageOf(QPixmap::fromImage(sent));
        const cv::Scalar gotMeans = cv::mean(got), wantMeans = cv::mean(want);
        for (int c = 0; c < 3; ++c)
            QVERIFY2(
                std::abs(gotMeans[c] - wantMeans[c]) < 3,
                qPrintable(
                    QString("channel %1: %2, sent %3").arg(c).arg(gotMeans[c]).arg(wantMeans[c])));
    }
    // The last preview's posted events are handled here rather than dropped by the camera's
    // destructor: Qt's locking of its event queue is invisible to ThreadSanitizer.
    window.click("pushButton_3");
    QCoreApplication::processEvents();
}

void CaptureTest::pathLength_data() {
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("taken");

    // The request holds 254 bytes and the terminating NUL.
    QTest::newRow("254 bytes") << 254 << true;
    QTest::newRow("255 bytes") << 255 << false;
    QTest::newRow("256 bytes") << 256 << false;
    QTest::newRow("4000 bytes") << 4000 << false;
}

void CaptureTest::pathLength() {
    QFETCH(int, length);
    QFETCH(bool, taken);

    // A folder that exists, so that only the length can stand in the way.
    const QString base = folder + "/" + QString(100, 'd') + "/" + QString(100, 'e');
    QVERIFY(QDir().mkpath(base));
    const int nameLength = length - int(QFile::encodeName(base).size()) - 1;
    QVERIFY(nameLength >= 5);
    const QString path = base + "/" + QString(nameLength - 4, 'p') + ".jpg";
    QCOMPARE(QFile::encodeName(path).size(), length);
    // A file at the path where its name is not too long for the file system.
    const bool earlier = writeFile(path, "an earlier file");
    QCOMPARE(earlier, nameLength <= 255);

    Window window(healthyCamera());
    const long sentBefore = window.framesSent();
    setStoredPath("unchanged");
    if (taken) {
        QCOMPARE(request(window, path), 0);
        QCOMPARE(storedPath(), path);
        QVERIFY(isPhotoOfFrameSince(window, path, sentBefore));
        return;
    }
    QCOMPARE(request(window, path), -1);
    QVERIFY(!isShootPhoto);
    QCOMPARE(storedPath(), QString("unchanged"));
    if (earlier)
        QCOMPARE(contents(path), QByteArray("an earlier file"));
}

int main(int argc, char *argv[]) {
    const TestHome home(TestHome::WithUser);
    if (!home.isActive())
        return 1;
    QApplication app(argc, argv);
    CaptureTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "capturetest.moc"
