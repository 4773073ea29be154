// The preview's own scaling of a whole frame to the label's size, against Qt's smooth scaling
// (what the label would do with the whole frame): within one level on smooth pictures, and a
// peak signal-to-noise ratio of at least 40 dB on fine patterns, from two to four times the
// label's size and at the camera's largest size.
#include "previewscale.h"
#include "previewwindow.h"

#include <QImage>
#include <QSize>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

namespace {

// The preview label's size in the window.
const QSize kLabel(507, 415);

using Paint = void (*)(int x, int y, uchar *rgb);

QImage picture(QSize size, Paint paint) {
    QImage image(size, QImage::Format_RGB888);
    for (int y = 0; y < size.height(); ++y) {
        uchar *row = image.scanLine(y);
        for (int x = 0; x < size.width(); ++x)
            paint(x, y, row + 3 * x);
    }
    return image;
}

uchar level(double value) {
    return uchar(std::lround(std::clamp(value, 0.0, 255.0)));
}

// Smooth pictures: each channel changes by a few levels a pixel at most.
void ramps(int x, int y, uchar *rgb) {
    rgb[0] = level(x * 255.0 / 2600);
    rgb[1] = level(y * 255.0 / 2000);
    rgb[2] = level((x + y) * 255.0 / 4600);
}

void waves(int x, int y, uchar *rgb) {
    rgb[0] = level(128 + 100 * std::sin(x / 40.0));
    rgb[1] = level(128 + 100 * std::cos(y / 55.0));
    rgb[2] = level(128 + 60 * std::sin((x + 2 * y) / 70.0));
}

// A light page on a dark desk, its edges blurred over a few dozen pixels.
void softPage(int x, int y, uchar *rgb) {
    const auto edge = [](double d) { return 1 / (1 + std::exp(-d / 12)); };
    const double inside =
        edge(x - 300) * edge(1700 - x) * edge(y - 250) * edge(1300 - y); // 0 desk, 1 page
    rgb[0] = level(40 + 190 * inside);
    rgb[1] = level(35 + 195 * inside);
    rgb[2] = level(30 + 180 * inside);
}

// Fine patterns: full contrast from one pixel to the next.
void checkerboard(int x, int y, uchar *rgb) {
    rgb[0] = rgb[1] = rgb[2] = (x + y) % 2 ? 255 : 0;
}

void columns(int x, int, uchar *rgb) {
    rgb[0] = x % 2 ? 255 : 0;
    rgb[1] = x % 3 ? 200 : 20;
    rgb[2] = x % 4 < 2 ? 230 : 10;
}

void rows(int, int y, uchar *rgb) {
    rgb[0] = y % 3 ? 240 : 15;
    rgb[1] = y % 2 ? 255 : 0;
    rgb[2] = y % 5 < 2 ? 0 : 255;
}

// Dark strokes of one to three pixels on white, as small print is.
void print(int x, int y, uchar *rgb) {
    const bool ink = (x % 7 < 1 + (y / 9) % 3 && y % 13 < 9) || (y % 13 == 10 && x % 23 < 17);
    rgb[0] = ink ? 20 : 245;
    rgb[1] = ink ? 25 : 240;
    rgb[2] = ink ? 35 : 235;
}

// A well-mixed pseudo-random level for every byte.
void noise(int x, int y, uchar *rgb) {
    uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u;
    for (int c = 0; c < 3; ++c) {
        h ^= h >> 13;
        h *= 0x5bd1e995u;
        h ^= h >> 15;
        rgb[c] = uchar(h >> 24);
    }
}

// The sources: two, two and a half, three and four times the label, and the camera's
// largest size.
const QList<QPair<const char *, QSize>> kSources = {
    {"2x", kLabel * 2}, {"2.5x", QSize(1268, 1038)},      {"3x", kLabel * 3},
    {"4x", kLabel * 4}, {"2592x1944", QSize(2592, 1944)},
};

struct Pattern {
    const char *name;
    Paint paint;
};
const Pattern kSmooth[] = {{"ramps", ramps}, {"waves", waves}, {"soft page", softPage}};
const Pattern kFine[] = {{"checkerboard", checkerboard},
                         {"columns", columns},
                         {"rows", rows},
                         {"print", print},
                         {"noise", noise}};

QImage byQt(const QImage &from, QSize size) {
    return from.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
        .convertToFormat(QImage::Format_RGB888);
}

} // namespace

class PreviewScaleTest : public QObject {
    Q_OBJECT

private slots:
    void smoothPictures_data();
    void smoothPictures();
    void finePatterns_data();
    void finePatterns();
    void areaScaleIsScaledPreview();
    void everyPictureScaledAlike_data();
    void everyPictureScaledAlike();
};

void PreviewScaleTest::smoothPictures_data() {
    QTest::addColumn<QSize>("source");
    QTest::addColumn<int>("pattern");
    for (const auto &[name, size] : kSources)
        for (int i = 0; i < int(std::size(kSmooth)); ++i)
            QTest::addRow("%s, %s", kSmooth[i].name, name) << size << i;
}

void PreviewScaleTest::smoothPictures() {
    QFETCH(QSize, source);
    QFETCH(int, pattern);
    const QImage from = picture(source, kSmooth[pattern].paint);
    const QImage scaled = scaledPreview(from, kLabel);
    QCOMPARE(scaled.size(), kLabel);
    const int difference = preview::largestDifference(byQt(from, kLabel), scaled);
    QVERIFY2(difference <= 1, qPrintable(QString("differs by %1").arg(difference)));
}

void PreviewScaleTest::finePatterns_data() {
    QTest::addColumn<QSize>("source");
    QTest::addColumn<int>("pattern");
    for (const auto &[name, size] : kSources)
        for (int i = 0; i < int(std::size(kFine)); ++i)
            QTest::addRow("%s, %s", kFine[i].name, name) << size << i;
}

void PreviewScaleTest::finePatterns() {
    QFETCH(QSize, source);
    QFETCH(int, pattern);
    const QImage from = picture(source, kFine[pattern].paint);
    const QImage scaled = scaledPreview(from, kLabel);
    QCOMPARE(scaled.size(), kLabel);
    const double quality = preview::psnr(byQt(from, kLabel), scaled);
    QVERIFY2(quality >= 40, qPrintable(QString("%1 dB").arg(quality)));
}

// The frame scaled in place of a cv::Mat (the grab thread's) is the picture scaledPreview
// gives: rows padded or packed alike, and the same levels whether RGB888 pixels become RGB888 or
// Format_RGB32 ones.
void PreviewScaleTest::areaScaleIsScaledPreview() {
    const QImage from = picture(QSize(1521, 1245), print);
    cv::Mat packed(from.height(), from.width(), CV_8UC3);
    for (int y = 0; y < from.height(); ++y)
        std::copy_n(from.constScanLine(y), from.width() * 3, packed.ptr(y));
    cv::Mat to(kLabel.height(), kLabel.width(), CV_8UC4);
    areaScale(packed, to);
    const QImage expected = scaledPreview(from, kLabel);
    QCOMPARE(expected.format(), QImage::Format_RGB32);
    for (int y = 0; y < to.rows; ++y)
        QVERIFY2(std::equal(to.ptr(y), to.ptr(y) + to.cols * 4, expected.constScanLine(y)),
                 qPrintable(QString("row %1").arg(y)));
    cv::Mat rgb(kLabel.height(), kLabel.width(), CV_8UC3);
    areaScale(packed, rgb);
    const QImage levels = expected.convertToFormat(QImage::Format_RGB888);
    for (int y = 0; y < rgb.rows; ++y)
        QVERIFY2(std::equal(rgb.ptr(y), rgb.ptr(y) + rgb.cols * 3, levels.constScanLine(y)),
                 qPrintable(QString("RGB888 row %1").arg(y)));
}

void PreviewScaleTest::everyPictureScaledAlike_data() {
    QTest::addColumn<QImage>("from");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<double>("bound");
    // Enlarging blends the two nearest pixels, as Qt does, with pixel centres placed a little
    // differently on fine print.
    QTest::newRow("smaller than the label") << picture(QSize(320, 240), print) << kLabel << 38.0;
    QTest::newRow("narrower than the label") << picture(QSize(400, 1200), print) << kLabel << 40.0;
    QTest::newRow("as large as the label") << picture(kLabel, print) << kLabel << 40.0;
    QTest::newRow("not RGB888")
        << picture(QSize(1014, 830), print).convertToFormat(QImage::Format_RGB32) << kLabel << 40.0;
}

// Pictures smaller than the label, of its size or in the scaled decode's layout are scaled by
// the program too, never by Qt's thread pool: as close to Qt's smooth scaling as the rest.
void PreviewScaleTest::everyPictureScaledAlike() {
    QFETCH(QImage, from);
    QFETCH(QSize, size);
    QFETCH(double, bound);
    const QImage scaled = scaledPreview(from, size);
    QCOMPARE(scaled.size(), size);
    const double quality =
        preview::psnr(byQt(from, size), scaled.convertToFormat(QImage::Format_RGB888));
    QVERIFY2(quality >= bound, qPrintable(QString("%1 dB").arg(quality)));
}

QTEST_GUILESS_MAIN(PreviewScaleTest)

#include "previewscaletest.moc"
