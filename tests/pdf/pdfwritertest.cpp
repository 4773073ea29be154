// The PDF of photos, read back with qpdf and poppler: one A4 page per photo in the orientation
// of the photo, the photo fitted and centred, JPEG files embedded byte for byte, the other
// formats without loss; photos that are gone or damaged are skipped and named; a PDF that
// cannot be written or is cancelled leaves nothing in the folder.
#include "pdfwriter.h"
#include "pdfcheck.h"
#include "photowindow.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>
#include <vector>

using namespace pdfcheck;

namespace {

// A smooth picture (gradients and a slow wave), so that poppler's resampling at the page's
// placement keeps it well above 40 dB; seed makes each different. B, G, R as OpenCV writes.
cv::Mat smoothPicture(int width, int height, int seed, int channels = 3) {
    // Eight bits per channel; channels is 1 for grey, 3 for colour and 4 for colour with alpha.
    cv::Mat picture(height, width, CV_8UC(channels));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The channels of a pixel lie side by side, so pixel x starts x * channels bytes into
            // its row.
            uchar *p = picture.ptr(y) + x * channels;
            // One full wave takes 2 * pi * 40, about 251 pixels along a row; seed shifts its
            // phase.
            const double wave = std::sin((x + 2.0 * y) / 40.0 + seed);
            // The ranges keep clear of 0 and 255, so the casts never wrap: 40 to below 200 here,
            // 30 to below 210 for the second channel, 28 to 228 for the third.
            p[0] = uchar(40 + 160.0 * x / width);
            if (channels >= 3) {
                p[1] = uchar(30 + 180.0 * y / height);
                p[2] = uchar(128 + 100 * wave);
            }
            // Fully opaque, so a reader that drops the alpha channel gets the same colours.
            if (channels == 4)
                p[3] = 255;
        }
    return picture;
}

bool save(const QString &path, const cv::Mat &picture) {
    // OpenCV picks the file format by the extension of path, so the names given in the tests
    // decide what is written.
    return cv::imwrite(QFile::encodeName(path).toStdString(), picture);
}

// Keeps the order of files, on which the page numbers in the tests depend.
std::vector<std::string> paths(const QStringList &files) {
    std::vector<std::string> out;
    for (const QString &file : files)
        out.push_back(QFile::encodeName(file).toStdString());
    return out;
}

// The callback answers true each time, so this never cancels; cancelLeavesNothing() passes one of
// its own.
PdfResult writePdf(const QString &pdf, const QStringList &photos) {
    return writePhotosPdf(QFile::encodeName(pdf).toStdString(), paths(photos),
                          [](size_t) { return true; });
}

} // namespace

// Each test works in a temporary folder of its own, so none depends on what another left behind.
class PdfWriterTest : public QObject {
    Q_OBJECT

private slots:
    void everyFormat();
    void placement_data();
    void placement();
    void unreadablePhotosAreSkipped_data();
    void unreadablePhotosAreSkipped();
    void cancelLeavesNothing_data();
    void cancelLeavesNothing();
    void writeFailures_data();
    void writeFailures();
};

void PdfWriterTest::everyFormat() {
    struct Case {
        const char *name;
        int width;
        int height;
        int channels;
    };
    // Landscape and portrait photos in every format the window saves, and the PNGs that are
    // decoded rather than passed on (alpha) or passed on as grey.
    const Case cases[] = {
        {"landscape.jpg", 320, 240, 3}, {"portrait.bmp", 180, 260, 3},
        {"landscape.png", 300, 200, 3}, {"portrait.tif", 200, 300, 3},
        {"grey.jpg", 150, 220, 1},      {"alpha.png", 240, 160, 4},
        {"grey.png", 200, 130, 1},      {"square.jpg", 200, 200, 3},
    };
    QTemporaryDir folder;
    QStringList photos;
    for (size_t i = 0; i < std::size(cases); ++i) {
        photos << folder.filePath(cases[i].name);
        QVERIFY(save(photos.last(),
                     smoothPicture(cases[i].width, cases[i].height, int(i), cases[i].channels)));
    }
    const QString pdf = folder.filePath("photos.pdf");
    const PdfResult result = writePdf(pdf, photos);
    QCOMPARE(result.status, PdfResult::Written);
    QVERIFY(result.skipped.empty());

    QByteArray check;
    QVERIFY2(qpdfCheck(pdf, &check), check.constData());
    const QVector<ListedImage> images = listImages(pdf);
    const QVector<QSizeF> pages = pageSizes(pdf);
    // A failed QCOMPARE leaves the function, so the loop below can index both lists by photo.
    QCOMPARE(images.size(), int(std::size(cases)));
    QCOMPARE(pages.size(), int(std::size(cases)));
    for (int i = 0; i < int(std::size(cases)); ++i) {
        const Case &c = cases[i];
        const QByteArray name = c.name;
        QVERIFY2(images[i].page == i + 1, name);
        QVERIFY2(images[i].width == c.width && images[i].height == c.height, name);
        // Grey photos have to stay grey, and the PNG with alpha has to come back as plain colour.
        QVERIFY2(images[i].colour == (c.channels == 1 ? "gray" : "rgb"), name);
        // A4, on its side for a landscape photo.
        const QSizeF a4 = c.width > c.height ? QSizeF(841.89, 595.276) : QSizeF(595.276, 841.89);
        // A4 in points, 1/72 inch: 210 mm is 595.276 and 297 mm is 841.89. The square photo is not
        // wider than high, so an upright page is expected for it.
        QVERIFY2(std::abs(pages[i].width() - a4.width()) < 0.1 &&
                     std::abs(pages[i].height() - a4.height()) < 0.1,
                 name + " page " + QByteArray::number(pages[i].width()) + " x " +
                     QByteArray::number(pages[i].height()));
        if (name.endsWith(".jpg")) {
            QVERIFY2(images[i].encoding == "jpeg", name);
            // Equal bytes show that the JPEG was not decoded and compressed again, which a
            // comparison of pixels could miss.
            QVERIFY2(rawImageStream(pdf, i + 1) == photo::contents(photos[i]), name);
        } else {
            QVERIFY2(images[i].encoding == "image", name); // Flate, no lossy filter
        }
        // The page shows the photo where it was placed.
        cv::Mat photo = cv::imread(QFile::encodeName(photos[i]).toStdString(), cv::IMREAD_COLOR);
        // imread() gives B, G, R, while the comparison with the rendered page is made in R, G, B.
        cv::cvtColor(photo, photo, cv::COLOR_BGR2RGB);
        const double psnr = placedPsnr(pdf, i + 1, photo);
        // With a peak of 255, 40 dB is a mean square error of about 6.5, or some 2.5 levels per
        // sample. A photo shifted or scaled wrongly on the page would fall below it.
        QVERIFY2(psnr >= 40, name + " PSNR " + QByteArray::number(psnr));
    }
}

void PdfWriterTest::placement_data() {
    QTest::addColumn<QSize>("photo");
    QTest::addColumn<bool>("upright");
    // Says which pair of opposite edges the photo has to touch: left and right when true, top and
    // bottom when false.
    QTest::addColumn<bool>("fillsWidth");
    // 2592 / 1944 is 1.33, less than the 1.41 of A4 on its side, so the height is used up first.
    QTest::newRow("camera landscape") << QSize(2592, 1944) << false << false;
    QTest::newRow("wide strip") << QSize(3000, 500) << false << true;
    // 1400 to 1980 is exactly 210 to 297, so this one fills the page both ways.
    QTest::newRow("page cut out") << QSize(1400, 1980) << true << true;
    QTest::newRow("tall strip") << QSize(300, 2000) << true << false;
    // A square goes on an upright page, where the width is the shorter side and limits it.
    QTest::newRow("square") << QSize(1000, 1000) << true << true;
}

void PdfWriterTest::placement() {
    QFETCH(QSize, photo);
    QFETCH(bool, upright);
    QFETCH(bool, fillsWidth);
    const PdfPlacement place = placePhoto(photo.width(), photo.height());
    QCOMPARE(place.pageHeight > place.pageWidth, upright);
    // Compared in thousandths of a point, shorter side first, so the same two checks serve both
    // orientations.
    QCOMPARE(qRound(std::min(place.pageWidth, place.pageHeight) * 1000), 595276);
    QCOMPARE(qRound(std::max(place.pageWidth, place.pageHeight) * 1000), 841890);
    // Aspect kept, inside the page, touching two opposite edges, centred.
    QVERIFY(std::abs(place.width / place.height - double(photo.width()) / photo.height()) < 1e-9);
    // In points; it only allows for rounding in the floating-point sums.
    const double tolerance = 1e-6;
    // Together with the two checks below this keeps the far edges inside too: the width is the
    // page's width less twice x, so it cannot exceed the page when x is not negative.
    QVERIFY(place.x >= -tolerance && place.y >= -tolerance);
    // Equal margins on both sides. For the square photo, y is (841.89 - 595.276) / 2 = 123.307,
    // and twice that plus 595.276 gives the page's height again.
    QVERIFY(std::abs(place.x * 2 + place.width - place.pageWidth) < tolerance);
    QVERIFY(std::abs(place.y * 2 + place.height - place.pageHeight) < tolerance);
    if (fillsWidth)
        QVERIFY(std::abs(place.width - place.pageWidth) < tolerance);
    else
        QVERIFY(std::abs(place.height - place.pageHeight) < tolerance);
}

void PdfWriterTest::unreadablePhotosAreSkipped_data() {
    // The text steers the test: names ending in "png" damage a PNG and the others a JPEG, and both
    // names starting with "cut" lose half of the file.
    QTest::addColumn<QString>("damage");
    QTest::newRow("removed") << "removed";
    QTest::newRow("jpeg cut short") << "cut";
    QTest::newRow("png cut short") << "cut png";
    QTest::newRow("png chunk changed") << "flipped png";
    QTest::newRow("empty file") << "empty";
    QTest::newRow("not a picture") << "text";
    QTest::newRow("a folder now") << "folder";
}

void PdfWriterTest::unreadablePhotosAreSkipped() {
    QFETCH(QString, damage);
    QTemporaryDir folder;
    const QString first = folder.filePath("first.jpg");
    const QString broken = folder.filePath(damage.endsWith("png") ? "broken.png" : "broken.jpg");
    const QString last = folder.filePath("last.png");
    // The broken photo sits between two good ones, so the test also shows that writing goes on
    // after it.
    QVERIFY(save(first, smoothPicture(200, 150, 1)));
    QVERIFY(save(broken, smoothPicture(200, 150, 2)));
    QVERIFY(save(last, smoothPicture(150, 200, 3)));
    QByteArray bytes = photo::contents(broken);
    // A folder under the photo's name covers a path that exists but cannot be read as a file.
    if (damage == "removed" || damage == "folder") {
        QVERIFY(QFile::remove(broken));
        if (damage == "folder")
            QVERIFY(QDir().mkdir(broken));
    } else {
        // The changed PNG keeps its length and differs in one bit of its middle byte; PNG chunks
        // carry a checksum, by which such a change can be noticed.
        if (damage.startsWith("cut"))
            bytes.truncate(bytes.size() / 2);
        else if (damage == "flipped png")
            bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x10);
        else if (damage == "empty")
            bytes.clear();
        else
            bytes = "not a picture\n";
        QFile file(broken);
        // Truncate matters for the shortened contents: without it the old tail could remain.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(bytes), qint64(bytes.size()));
    }

    const QString pdf = folder.filePath("photos.pdf");
    const PdfResult result = writePdf(pdf, {first, broken, last});
    // A skipped photo does not make the result a failure as long as another one was written.
    QCOMPARE(result.status, PdfResult::Written);
    QCOMPARE(result.skipped, std::vector<std::string>{QFile::encodeName(broken).toStdString()});
    QVERIFY(qpdfCheck(pdf));
    const QVector<ListedImage> images = listImages(pdf);
    QCOMPARE(images.size(), 2);
    QCOMPARE(QSize(images[0].width, images[0].height), QSize(200, 150));
    QCOMPARE(QSize(images[1].width, images[1].height), QSize(150, 200));
    // The broken photo has the same size as the first, so only the bytes show that page 1 is the
    // right one.
    QCOMPARE(rawImageStream(pdf, 1), photo::contents(first));

    // With nothing left to show there is no PDF.
    const QString none = folder.filePath("none.pdf");
    // The same damaged file on its own: it is still named as skipped, but the result is a failure.
    const PdfResult nothing = writePdf(none, {broken});
    QCOMPARE(nothing.status, PdfResult::Failed);
    QCOMPARE(nothing.skipped.size(), size_t(1));
    QVERIFY(!QFile::exists(none));
}

void PdfWriterTest::cancelLeavesNothing_data() {
    // The count of finished photos at which the callback says no; 3 of 3 is the question asked
    // after the last photo.
    QTest::addColumn<int>("stopAt");
    QTest::newRow("before the first photo") << 0;
    QTest::newRow("between photos") << 1;
    QTest::newRow("before the file is written") << 3;
}

void PdfWriterTest::cancelLeavesNothing() {
    QFETCH(int, stopAt);
    QTemporaryDir folder;
    QStringList photos;
    for (int i = 0; i < 3; ++i) {
        photos << folder.filePath(QString("photo%1.jpg").arg(i));
        QVERIFY(save(photos.last(), smoothPicture(160, 120, i)));
    }
    // Includes the three photos, so any other name found afterwards, a partly written file too,
    // fails the test.
    const QStringList before = photo::filesIn(folder.path());
    std::vector<size_t> asked;
    const PdfResult result =
        writePhotosPdf(QFile::encodeName(folder.filePath("photos.pdf")).toStdString(),
                       paths(photos), [&](size_t done) {
                           // For stopAt 1 the answers are true at 0 and false at 1.
                           asked.push_back(done);
                           return int(done) < stopAt;
                       });
    QCOMPARE(result.status, PdfResult::Cancelled);
    // The last question was the one answered with no, so the writer did not go on to another
    // photo.
    QCOMPARE(asked.back(), size_t(stopAt));
    QCOMPARE(photo::filesIn(folder.path()), before);
}

void PdfWriterTest::writeFailures_data() {
    QTest::addColumn<QString>("failure");
    QTest::newRow("folder missing") << "missing";
    QTest::newRow("read-only folder") << "read-only";
    QTest::newRow("full disk") << "full";
}

void PdfWriterTest::writeFailures() {
    QFETCH(QString, failure);
    QTemporaryDir folder;
    QStringList photos;
    for (int i = 0; i < 3; ++i) {
        photos << folder.filePath(QString("photo%1.png").arg(i));
        QVERIFY(save(photos.last(), smoothPicture(400, 300, i)));
    }
    // The photos stay outside this folder, so mounting over it or filling it does not touch them.
    const QString target = folder.filePath("target");
    QVERIFY(QDir().mkdir(target));
    // Destroyed before folder, being declared after it, while the mount point still exists.
    std::unique_ptr<photo::SmallFileSystem> small;
    // The missing folder needs no mount, so that row runs without root as well.
    if (failure != "missing") {
        if (geteuid() != 0)
            QSKIP("mounting a small file system needs root");
        // Room for a part of the PDF only.
        small = std::make_unique<photo::SmallFileSystem>(target, "size=256k");
        QVERIFY(small->isMounted());
        if (failure == "read-only")
            QVERIFY(small->makeReadOnly());
        else
            QVERIFY(photo::SmallFileSystem::fill(target + "/filler"));
    }
    const QString pdf =
        failure == "missing" ? folder.filePath("gone/photos.pdf") : target + "/photos.pdf";
    // Listed after the filler is in place, so that only what the writer leaves behind counts.
    const QStringList before = photo::filesIn(target);
    const PdfResult result = writePdf(pdf, photos);
    QCOMPARE(result.status, PdfResult::Failed);
    // The failure has to carry an error number and blame no photo, since all three can be read.
    QVERIFY(result.error != 0);
    QVERIFY(result.skipped.empty());
    QVERIFY(!QFile::exists(pdf));
    QCOMPARE(photo::filesIn(target), before);
}

int main(int argc, char *argv[]) {
    // No window is opened here, so the application object without a GUI is enough.
    QCoreApplication app(argc, argv);
    PdfWriterTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "pdfwritertest.moc"
