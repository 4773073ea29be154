// The two pictures in the resource collection, and that they are what tools/drawimages
// draws today.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

class ImagesTest : public QObject {
    Q_OBJECT

private slots:
    void windowIconIsOne48x48ImageOf32Bits();
    void photoButtonPicture();
    void committedImagesAreTheToolsOutput_data();
    void committedImagesAreTheToolsOutput();
};

void ImagesTest::windowIconIsOne48x48ImageOf32Bits() {
    QFile file(":/new/src/tovaki.ico");
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray data = file.readAll();
    // The directory and one entry take 22 bytes, so the fixed offsets read below stay inside the
    // data.
    QVERIFY(data.size() > 6 + 16);
    const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
    // Icon directory: reserved 0, type 1 (icon), one image; then its entry.
    QCOMPARE(qFromLittleEndian<quint16>(bytes), quint16(0));
    QCOMPARE(qFromLittleEndian<quint16>(bytes + 2), quint16(1));
    QCOMPARE(qFromLittleEndian<quint16>(bytes + 4), quint16(1));
    const uchar *entry = bytes + 6;
    QCOMPARE(int(entry[0]), 48);
    QCOMPARE(int(entry[1]), 48);
    // In an icon entry, offset 6 holds the bits per pixel, after width, height, two single bytes
    // and the plane count.
    QCOMPARE(qFromLittleEndian<quint16>(entry + 6), quint16(32));

    QImageReader reader(":/new/src/tovaki.ico");
    QCOMPARE(reader.format(), QByteArray("ico"));
    QCOMPARE(reader.imageCount(), 1);
    const QImage icon = reader.read();
    QCOMPARE(icon.size(), QSize(48, 48));
    QVERIFY(icon.hasAlphaChannel());
}

void ImagesTest::photoButtonPicture() {
    QImageReader reader(":/new/src/scan1.png");
    QCOMPARE(reader.format(), QByteArray("png"));
    const QImage original = reader.read();
    QCOMPARE(original.size(), QSize(64, 64));
    QVERIFY(original.hasAlphaChannel());
    // One known pixel format with unmultiplied colours lets the checks below compare exact channel
    // values.
    const QImage image = original.convertToFormat(QImage::Format_ARGB32);

    // Outside the disc it is transparent, its rim is opaque teal, the camera in it is white.
    for (const QPoint corner : {QPoint(0, 0), QPoint(63, 0), QPoint(0, 63), QPoint(63, 63)})
        QCOMPARE(qAlpha(image.pixel(corner)), 0);
    const QColor rim = image.pixelColor(32, 4);
    QCOMPARE(rim.alpha(), 255);
    // A ratio tests the hue without fixing a shade: with red at 40, green and blue must each
    // exceed 80.
    QVERIFY(rim.green() > 2 * rim.red() && rim.blue() > 2 * rim.red());
    QCOMPARE(image.pixelColor(16, 44), QColor(Qt::white));
    QCOMPARE(image.pixelColor(32, 20), QColor(Qt::white));

    int white = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            white += image.pixel(x, y) == qRgb(255, 255, 255);
    // Integer division makes the limit 4096 / 6 = 682, so at least 683 pixels must be pure opaque
    // white; blended edge pixels do not count.
    QVERIFY2(white > 64 * 64 / 6, "the camera pictogram should fill a good part of the disc");
}

void ImagesTest::committedImagesAreTheToolsOutput_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("window icon") << "tovaki.ico";
    QTest::newRow("photo button") << "scan1.png";
}

// Each row runs the tool into its own temporary directory, so no earlier output can be mistaken
// for today's.
void ImagesTest::committedImagesAreTheToolsOutput() {
    QFETCH(QString, name);
    QTemporaryDir out;
    QVERIFY(out.isValid());
    QProcess tool;
    tool.start(DRAWIMAGES_PATH, {out.path()});
    // This is false also when the tool cannot be started, so the exit code below belongs to a run
    // that ended.
    QVERIFY(tool.waitForFinished(120000));
    QCOMPARE(tool.exitCode(), 0);

    // A missing or unreadable file gives a null image, which conversion leaves null.
    const QImage drawn = QImage(out.filePath(name)).convertToFormat(QImage::Format_ARGB32);
    const QImage committed = QImage(":/new/src/" + name).convertToFormat(QImage::Format_ARGB32);
    QVERIFY(!drawn.isNull());
    // The loop takes its bounds from the drawn image but reads both, so the sizes have to match
    // first.
    QCOMPARE(drawn.size(), committed.size());
    // A few levels of slack for another build of the painter; a changed drawing differs more.
    int worst = 0;
    for (int y = 0; y < drawn.height(); ++y)
        for (int x = 0; x < drawn.width(); ++x) {
            const QRgb a = drawn.pixel(x, y);
            const QRgb b = committed.pixel(x, y);
            // Keeps the largest difference of a single channel, not a sum: differences of 1, 3, 0
            // and 2 give 3, which passes, while one channel off by 4 in one pixel fails the row.
            worst = qMax(worst, qMax(qMax(qAbs(qRed(a) - qRed(b)), qAbs(qGreen(a) - qGreen(b))),
                                     qMax(qAbs(qBlue(a) - qBlue(b)), qAbs(qAlpha(a) - qAlpha(b)))));
        }
    QVERIFY2(worst <= 3,
             qPrintable(
                 QString("run tools/drawimages src again: pixels differ by %1 levels").arg(worst)));
}

QTEST_MAIN(ImagesTest)

#include "imagestest.moc"
