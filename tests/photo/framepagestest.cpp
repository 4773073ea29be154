// The full-size frame's memory: a preview-only stream never touches it, a photo does, and once
// previews alone follow its pages go back to the system; the outline step keeps them only where
// it needs the whole frame. A photo taken after that is still the whole frame.
#include "imagecamera.h"
#include "photowindow.h"
#include "vcamtest.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

const char *const kNode = "/dev/video0";

// The whole pages within the matrix's pixels, and how many of them are resident.
struct Pages {
    int whole = 0;
    int resident = -1;
};

Pages pages(const cv::Mat &matrix) {
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (uintptr_t(matrix.datastart) + page - 1) & ~(page - 1);
    const uintptr_t end = uintptr_t(matrix.dataend) & ~(page - 1);
    Pages counted;
    if (end <= begin)
        return counted;
    std::vector<unsigned char> flags((end - begin) / page);
    if (mincore(reinterpret_cast<void *>(begin), end - begin, flags.data()) != 0)
        return counted;
    counted.whole = int(flags.size());
    counted.resident = 0;
    for (unsigned char f : flags)
        counted.resident += f & 1;
    return counted;
}

int residentPages(const cv::Mat &matrix) {
    return pages(matrix).resident;
}

} // namespace

class FramePagesTest : public QObject {
    Q_OBJECT

private slots:
    void givenBackAfterAPhoto();
};

void FramePagesTest::givenBackAfterAPhoto() {
    const vcamtest::Cameras cameras(
        "[video0]\nusb = 1778:0210\nfps = 30\nformat = MJPG 1280x960\n");
    const QTemporaryDir folder;
    ImageCamera cam;
    cam.streamLostMs = 60000;
    cam.SetPreviewSize(QSize(320, 240));
    QCOMPARE(cam.openCamera(0, 1280, 960), 0);
    const int framePages = pages(cam.rgbFrame).whole;
    QVERIFY(framePages > 800);
    auto framesAhead = [&cameras](long count) {
        const long target = cameras.state(kNode).frames + count;
        return [&cameras, target] { return cameras.state(kNode).frames >= target; };
    };
    auto waitFrames = [&](long count) {
        const auto reached = framesAhead(count);
        QTRY_VERIFY_WITH_TIMEOUT(reached(), 20000);
    };
    waitFrames(5);
    QCOMPARE(residentPages(cam.rgbFrame), 0);

    for (int i = 0; i < 2; ++i) {
        const QString path = folder.filePath(QString("photo%1.png").arg(i));
        QByteArray bytes = QFile::encodeName(path);
        QCOMPARE(cam.captureImage(bytes.data()), 0);
        QSize size;
        QVERIFY(photo::photoFrame(path, size) >= 0);
        QCOMPARE(size, QSize(1280, 960));
        QTRY_COMPARE_WITH_TIMEOUT(residentPages(cam.rgbFrame), 0, 20000);
    }

    // The outline step finds the page on the preview's quarter-size decode.
    cam.cutType = 1;
    waitFrames(5);
    QCOMPARE(residentPages(cam.rgbFrame), 0);
    QVERIFY(cam.isRunning());
    cam.closeCamera();

    // A preview decoded at an eighth is too small for it: every shown frame is decoded whole.
    cam.SetPreviewSize(QSize(160, 120));
    QCOMPARE(cam.openCamera(0, 1280, 960), 0);
    waitFrames(5);
    // The reopened camera's frame is a new allocation: as many pages, give or take the one that
    // its start and end cut.
    const Pages reopened = pages(cam.rgbFrame);
    QVERIFY(std::abs(reopened.whole - framePages) <= 1);
    QCOMPARE(reopened.resident, reopened.whole);
    cam.cutType = 0;
    QTRY_COMPARE_WITH_TIMEOUT(residentPages(cam.rgbFrame), 0, 20000);

    QVERIFY(cam.isRunning());
    cam.closeCamera();
}

QTEST_MAIN(FramePagesTest)
#include "framepagestest.moc"
