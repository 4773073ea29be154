// The photo request as the window's camera object takes it (captureImage), with the real
// window and virtual cameras: refused while not streaming, an older file at the path
// replaced, a request that the camera never serves, one that comes while another is still
// pending, and paths that do not fit the request.
#include "dialog.h"
#include "imagecamera.h"
#include "messageboxwatcher.h"
#include "photowindow.h"
#include "previewwindow.h"
#include "testhome.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <memory>
#include <optional>

using namespace photo;

namespace {

const int kTimeout = 20000;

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
    void neverServed();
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

void CaptureTest::neverServed() {
    // Delivers 5 frames (0 to 4), then nothing, until it is attached anew.
    Window window(sceneCamera("format = MJPG 320x240\n", "fault.stall_after = 5\n"));
    // Once the preview of the last frame is out, that frame has passed the photo step.
    QTRY_COMPARE_WITH_TIMEOUT(preview::frameShown(window.shown()), 4, kTimeout);
    QVERIFY(window.camera()->isRunning());

    // The request is taken, the older file removed, and the wait runs out.
    const QString first = QDir(folder).filePath("first.jpg");
    QVERIFY(writeFile(first, "an earlier file"));
    QCOMPARE(request(window, first), 0);
    QVERIFY(!QFile::exists(first));
    QVERIFY(isShootPhoto);
    QCOMPARE(storedPath(), first);

    // Another request while that one is pending is refused and leaves its path alone.
    const QString second = QDir(folder).filePath("second.jpg");
    QCOMPARE(request(window, second), -1);
    QVERIFY(isShootPhoto);
    QCOMPARE(storedPath(), first);
    QVERIFY(!QFile::exists(second));

    // The first frame after reopening is saved under the stored path.
    window.click("pushButton_3");
    window.reattach(healthyCamera());
    const long sentBefore = window.framesSent();
    window.click("pushButton_2");
    QTRY_VERIFY_WITH_TIMEOUT(!isShootPhoto, kTimeout);
    QVERIFY(isPhotoOfFrameSince(window, first, sentBefore));
    QVERIFY(!QFile::exists(second));

    // And the next request is served as usual.
    QCOMPARE(request(window, second), 0);
    QVERIFY(isPhotoOfFrameSince(window, second, sentBefore));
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
