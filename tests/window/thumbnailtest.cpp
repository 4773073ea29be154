// The thumbnails of the photos taken: the photo's shape kept, at the list's icon size in the
// screen's device pixels (run once at scale 1 and once with QT_SCALE_FACTOR=2).
#include "dialog.h"
#include "imagecamera.h"
#include "testhome.h"
#include "testwindow.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QListWidget>
#include <QTest>
#include <QToolButton>

namespace {

const int kTimeout = 20000;

// One camera sending Motion-JPEG at a single size.
QString cameraAt(QSize size) {
    return QString("[video0]\nusb = %1:%2\ncard = Document Camera: DC-5M\nsource = pattern\n"
                   "fps = 30\nformat = MJPG %3x%4\n")
        .arg(gpyVendor[1], gpyProduct[1])
        .arg(size.width())
        .arg(size.height());
}

} // namespace

class ThumbnailTest : public QObject {
    Q_OBJECT

public:
    explicit ThumbnailTest(const TestHome &home) : home(home) {}

private slots:
    void keepsShapeAtDevicePixels_data();
    void keepsShapeAtDevicePixels();

private:
    const TestHome &home;
};

void ThumbnailTest::keepsShapeAtDevicePixels_data() {
    QTest::addColumn<QSize>("photo");
    QTest::addColumn<QSize>("atScaleOne");
    QTest::addColumn<QSize>("atScaleTwo");

    // The list's icons are 120x160 logical pixels: 240x320 device pixels at scale 2.
    QTest::newRow("4:3") << QSize(640, 480) << QSize(120, 90) << QSize(240, 180);
    QTest::newRow("16:9") << QSize(1280, 720) << QSize(120, 67) << QSize(240, 135);
    QTest::newRow("3:4, the icon's shape") << QSize(480, 640) << QSize(120, 160) << QSize(240, 320);
    QTest::newRow("tall") << QSize(320, 960) << QSize(53, 160) << QSize(106, 320);
    // Smaller than the icon in device pixels: kept as it is, never enlarged.
    QTest::newRow("small 4:3") << QSize(160, 120) << QSize(120, 90) << QSize(160, 120);
}

void ThumbnailTest::keepsShapeAtDevicePixels() {
    QFETCH(QSize, photo);
    QFETCH(QSize, atScaleOne);
    QFETCH(QSize, atScaleTwo);

    QDir(home.saveFolder()).removeRecursively();
    TestWindow window(cameraAt(photo));
    const qreal scale = window.dialog->devicePixelRatioF();
    const qreal asked = qEnvironmentVariableIsSet("QT_SCALE_FACTOR")
                            ? qEnvironmentVariable("QT_SCALE_FACTOR").toDouble()
                            : 1.0;
    QCOMPARE(scale, asked);
    QVERIFY(scale == 1 || scale == 2);
    QTRY_VERIFY_WITH_TIMEOUT(!window.shown().isNull(), kTimeout);

    window.find<QToolButton>("toolButton")->click();
    QVERIFY(window.boxes.shown.isEmpty());
    QCOMPARE(QDir(home.saveFolder()).entryList(QDir::Files).size(), 1);
    const auto *list = window.find<QListWidget>("listWidget1");
    QCOMPARE(list->count(), 1);
    // The one picture the entry keeps.
    QCOMPARE(list->item(0)->icon().availableSizes(),
             QList<QSize>{scale == 2 ? atScaleTwo : atScaleOne});
}

int main(int argc, char *argv[]) {
    const TestHome home(TestHome::WithUser);
    if (!home.isActive())
        return 1;
    QApplication app(argc, argv);
    ThumbnailTest test(home);
    return QTest::qExec(&test, argc, argv);
}

#include "thumbnailtest.moc"
