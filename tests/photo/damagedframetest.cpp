// Photos from a camera that sends damaged frames among good ones: a photo is only ever a frame
// that came out whole at the opened size; with no whole frame within the wait there is none.
// Frames that carry bytes between their markers, as some cameras send every frame, are whole.
#include "imagecamera.h"
#include "photowindow.h"
#include "vcamtest.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

const char *const kNode = "/dev/video0";

// Good frames are those numbered 9, 19, 29 ...; the nine before each are damaged, in turn
// each of the ways given. (Garbage in the entropy-coded data that happens to decode without
// any warning can't be told from a picture, so the virtual camera's "corrupt" frames are
// left to the decoder's own tests.)
QString mostlyDamaged(const QStringList &kinds) {
    QString lines;
    for (int start = 0, i = 0; start < 3000; start += 10, ++i)
        lines += QString("fault.frame = %1-%2 %3\n")
                     .arg(start)
                     .arg(start + 8)
                     .arg(kinds[i % kinds.size()]);
    return lines;
}

} // namespace

class DamagedFrameTest : public QObject {
    Q_OBJECT

private slots:
    void photos_data();
    void photos();
};

void DamagedFrameTest::photos_data() {
    QTest::addColumn<QString>("more");
    QTest::addColumn<bool>("saved");
    QTest::addColumn<bool>("onlyGoodFrames");

    const QString mjpeg = "format = MJPG 640x480\n";
    const QString yuyv = "format = YUYV 640x480\n";
    QTest::newRow("Motion-JPEG, damaged frames among good ones")
        << mjpeg + mostlyDamaged({"truncated", "error", "oversized", "size 320x240"}) << true
        << true;
    QTest::newRow("YUYV, damaged frames among good ones")
        << yuyv + mostlyDamaged({"truncated", "error", "size 320x240"}) << true << true;
    QTest::newRow("Motion-JPEG, extraneous bytes in every frame")
        << mjpeg + "jpeg.extraneous = 16\n"
        << true << false;
    QTest::newRow("Motion-JPEG, extraneous bytes in every frame, damaged ones among them")
        << mjpeg + "jpeg.extraneous = 16\n" + mostlyDamaged({"truncated", "error"}) << true << true;
    QTest::newRow("Motion-JPEG, every frame cut short") << mjpeg + "fault.frame = * truncated\n"
                                                        << false << false;
    QTest::newRow("Motion-JPEG, every frame smaller") << mjpeg + "fault.frame = * size 320x240\n"
                                                      << false << false;
    QTest::newRow("YUYV, every frame cut short") << yuyv + "fault.frame = * truncated\n"
                                                 << false << false;
}

void DamagedFrameTest::photos() {
    QFETCH(QString, more);
    QFETCH(bool, saved);
    QFETCH(bool, onlyGoodFrames);

    const vcamtest::Cameras cameras(("[video0]\nusb = 1778:0210\nfps = 30\n" + more).toStdString());
    const QTemporaryDir folder;
    ImageCamera cam;
    // Long enough for the photo's wait not to meet a stream taken as lost.
    cam.streamLostMs = 60000;
    QCOMPARE(cam.openCamera(0, 640, 480), 0);
    QTRY_VERIFY_WITH_TIMEOUT(cameras.state(kNode).frames >= 3, 20000);
    for (int i = 0; i < 3; ++i) {
        const QString path = folder.filePath(QString("photo%1.png").arg(i));
        QByteArray bytes = QFile::encodeName(path);
        cam.captureImage(bytes.data());
        QCoreApplication::processEvents();
        QSize size;
        const int frame = photo::photoFrame(path, size);
        if (!saved) {
            QVERIFY2(!QFile::exists(path), qPrintable(QString("frame %1 saved").arg(frame)));
            continue;
        }
        QVERIFY(QFile::exists(path));
        QCOMPARE(size, QSize(640, 480));
        QVERIFY(frame >= 0);
        if (onlyGoodFrames)
            QVERIFY2(frame % 10 == 9, qPrintable(QString("damaged frame %1 saved").arg(frame)));
    }
    QVERIFY(cam.isRunning());
    cam.closeCamera();
}

QTEST_MAIN(DamagedFrameTest)
#include "damagedframetest.moc"
