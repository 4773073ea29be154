// The outline on the live preview: the real window with the virtual camera's demo scene, a
// page on a desk, with auto-crop on and off; and on a photograph-like page.
#include "dialog.h"
#include "imagecamera.h"
#include "jiupian.h"
#include "previewscale.h"
#include "previewwindow.h"
#include "testhome.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QTest>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

const QString kNode = "/dev/video0";
const int kTimeout = 20000;

// The pure green pixels of a picture: where the outline is drawn.
std::vector<cv::Point> greenPixels(const QImage &picture) {
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB888);
    std::vector<cv::Point> found;
    for (int y = 0; y < rgb.height(); ++y) {
        const uchar *row = rgb.constScanLine(y);
        for (int x = 0; x < rgb.width(); ++x)
            if (row[3 * x] == 0 && row[3 * x + 1] == 255 && row[3 * x + 2] == 0)
                found.emplace_back(x, y);
    }
    return found;
}

// The page in a sent frame: its largest bright region, as a rotated rectangle.
cv::RotatedRect pageIn(const std::vector<unsigned char> &rgb, int width, int height) {
    const cv::Mat frame(height, width, CV_8UC3, const_cast<unsigned char *>(rgb.data()));
    cv::Mat grey, bright;
    cv::cvtColor(frame, grey, cv::COLOR_RGB2GRAY);
    cv::threshold(grey, bright, 150, 255, cv::THRESH_BINARY);
    std::vector<std::vector<cv::Point>> regions;
    cv::findContours(bright, regions, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    const auto largest =
        std::max_element(regions.begin(), regions.end(), [](const auto &a, const auto &b) {
            return cv::contourArea(a) < cv::contourArea(b);
        });
    return largest == regions.end() ? cv::RotatedRect() : cv::minAreaRect(*largest);
}

} // namespace

class PreviewOutlineTest : public QObject {
    Q_OBJECT

private slots:
    void outlineFollowsThePageOnlyWithAutoCrop();
    void labelSizedOutlineIsTheOutlinedFrameScaled();
    void outlineFollowsAPhotographedPage();
};

void PreviewOutlineTest::outlineFollowsThePageOnlyWithAutoCrop() {
    preview::Window window(QString::fromStdString(vcamtest::scenarioText("demo")));
    // Whole frames rather than the label-sized previews, so that the outline's pixels can be
    // checked one by one.
    window.imageCamera()->SetPreviewSize(QSize());
    QTRY_COMPARE_WITH_TIMEOUT(window.shown().size(), QSize(2592, 1944), kTimeout);
    QVERIFY(greenPixels(window.shown().toImage()).empty());

    auto *autoCrop = window.find<QCheckBox>("checkBox1");
    autoCrop->click();
    QCOMPARE(window.imageCamera()->cutType.load(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!greenPixels(window.shown().toImage()).empty(), kTimeout);
    const QImage outlined = window.shown().toImage().convertToFormat(QImage::Format_RGB888);

    // Against the frame the camera sent: only the outline differs.
    vcamtest::Frame frame;
    std::vector<unsigned char> sent;
    int width = 0, height = 0;
    const int number = preview::frameShown(outlined);
    QVERIFY(number >= 0);
    QVERIFY(window.cameras.frame(kNode.toStdString(), number, frame));
    QVERIFY(vcamtest::decodeFrame(frame, sent, width, height));
    QCOMPARE(QSize(width, height), outlined.size());
    int changedElsewhere = 0;
    for (int y = 0; y < height; ++y) {
        const uchar *row = outlined.constScanLine(y);
        const unsigned char *want = sent.data() + size_t(y) * width * 3;
        for (int x = 0; x < width; ++x) {
            const bool green = row[3 * x] == 0 && row[3 * x + 1] == 255 && row[3 * x + 2] == 0;
            for (int c = 0; c < 3 && !green; ++c)
                if (std::abs(int(row[3 * x + c]) - int(want[3 * x + c])) > 2) {
                    ++changedElsewhere;
                    break;
                }
        }
    }
    QCOMPARE(changedElsewhere, 0);

    // The green lines run along the page's four sides, 6 pixels wide.
    const std::vector<cv::Point> green = greenPixels(outlined);
    const cv::RotatedRect page = pageIn(sent, width, height);
    const cv::RotatedRect drawn = cv::minAreaRect(green);
    QVERIFY2(cv::norm(drawn.center - page.center) < 8,
             qPrintable(QString("outline centre %1,%2, page centre %3,%4")
                            .arg(drawn.center.x)
                            .arg(drawn.center.y)
                            .arg(page.center.x)
                            .arg(page.center.y)));
    const float drawnSides[2] = {std::min(drawn.size.width, drawn.size.height),
                                 std::max(drawn.size.width, drawn.size.height)};
    const float pageSides[2] = {std::min(page.size.width, page.size.height),
                                std::max(page.size.width, page.size.height)};
    for (int i = 0; i < 2; ++i)
        QVERIFY2(
            std::abs(drawnSides[i] - pageSides[i]) < 16,
            qPrintable(
                QString("outline side %1, page side %2").arg(drawnSides[i]).arg(pageSides[i])));
    std::vector<cv::Point2f> pageCorners(4);
    page.points(pageCorners.data());
    for (const cv::Point &p : green)
        QVERIFY(std::abs(cv::pointPolygonTest(pageCorners, cv::Point2f(p), true)) < 10);
    const double perimeter = 2.0 * (page.size.width + page.size.height);
    QVERIFY(double(green.size()) > 5 * perimeter);

    // Off again: later frames come through untouched.
    autoCrop->click();
    QCOMPARE(window.imageCamera()->cutType.load(), 0);
    // A frame sent after the click was decoded after it too.
    const long sentBefore = window.cameras.state(kNode.toStdString()).frames;
    QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) > sentBefore, kTimeout);
    QVERIFY(greenPixels(window.shown().toImage()).empty());
    const int difference = preview::differenceFromSentFrame(window.cameras, kNode, window.shown());
    QVERIFY2(difference >= 0 && difference <= 2, qPrintable(QString::number(difference)));
}

void PreviewOutlineTest::labelSizedOutlineIsTheOutlinedFrameScaled() {
    preview::Window window(QString::fromStdString(vcamtest::scenarioText("demo")));
    const QSize label = window.find<QLabel>("lb")->contentsRect().size();
    auto *autoCrop = window.find<QCheckBox>("checkBox1");
    autoCrop->click();
    // Two previews decoded after the click: both outlined.
    const long sentBefore = window.cameras.state(kNode.toStdString()).frames;
    QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) > sentBefore + 1, kTimeout);
    const QPixmap shown = window.shown();
    QCOMPARE(shown.size(), label);

    // Off first, so that the outline step runs here alone.
    autoCrop->click();
    const long sentAfterOff = window.cameras.state(kNode.toStdString()).frames;
    QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) > sentAfterOff, kTimeout);

    vcamtest::Frame frame;
    std::vector<unsigned char> sent;
    int width = 0, height = 0;
    QVERIFY(window.cameras.frame(kNode.toStdString(), preview::frameShown(shown), frame));
    QVERIFY(vcamtest::decodeFrame(frame, sent, width, height));

    // The frame decoded at the smallest eighth still as large as the label, outlined there and
    // scaled to the label: the preview exactly, where that decode tells the page.
    int eighths = 1;
    while (eighths < 8 && ((width * eighths + 7) / 8 < label.width() ||
                           (height * eighths + 7) / 8 < label.height()))
        eighths *= 2;
    QCOMPARE(eighths, 2);
    cv::Mat scaled((height * eighths + 7) / 8, (width * eighths + 7) / 8, CV_8UC4);
    QCOMPARE(Mjpeg2Rgb32ConvertEx(frame.bytes.data(), int(frame.bytes.size()), scaled, 8, eighths),
             0);
    if (DrawingEdgeScaled(scaled, eighths, width, height, 1) == 0) {
        const QImage picture(scaled.data, scaled.cols, scaled.rows, int(scaled.step[0]),
                             QImage::Format_RGB32);
        QVERIFY(!greenPixels(picture).empty());
        QCOMPARE(scaledPreview(picture, label).convertToFormat(QImage::Format_RGB888),
                 shown.toImage().convertToFormat(QImage::Format_RGB888));
        return;
    }
    // Otherwise the sent frame, outlined, scaled as the label scales a larger picture.
    QCOMPARE(DrawingEdge(sent.data(), width, height, 1), 0);
    const QImage outlined(sent.data(), width, height, width * 3, QImage::Format_RGB888);
    QVERIFY(!greenPixels(outlined).empty());
    const QImage expected = outlined.scaled(label, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const double quality = preview::psnr(expected, shown.toImage());
    QVERIFY2(quality >= 40, qPrintable(QString("%1 dB").arg(quality)));
}

// The photo-light-wood scenario: dense text on a light wooden desk lit from the left, the
// page as bright as the desk near the lamp. The outline runs along the page's sides.
void PreviewOutlineTest::outlineFollowsAPhotographedPage() {
    preview::Window window(QString::fromStdString(vcamtest::scenarioText("photo-light-wood")));
    window.imageCamera()->SetPreviewSize(QSize());
    QTRY_COMPARE_WITH_TIMEOUT(window.shown().size(), QSize(2592, 1944), kTimeout);
    window.find<QCheckBox>("checkBox1")->click();
    QTRY_VERIFY_WITH_TIMEOUT(!greenPixels(window.shown().toImage()).empty(), kTimeout);
    const std::vector<cv::Point> green = greenPixels(window.shown().toImage());

    // The page of the scenario (still, turned 6 degrees): 0.8 of the frame's height tall,
    // A4-shaped, about the frame's centre; its corners clockwise from the top left.
    const double w = 2592, h = 1944, pageH = std::lround(0.8 * h),
                 pageW = std::lround(0.8 * h / 1.414), tilt = 6 * CV_PI / 180;
    std::vector<cv::Point2f> corners;
    for (const auto &local :
         {cv::Point2d(-pageW / 2, -pageH / 2), cv::Point2d(pageW / 2, -pageH / 2),
          cv::Point2d(pageW / 2, pageH / 2), cv::Point2d(-pageW / 2, pageH / 2)})
        corners.emplace_back(float(w / 2 + local.x * std::cos(tilt) - local.y * std::sin(tilt)),
                             float(h / 2 + local.x * std::sin(tilt) + local.y * std::cos(tilt)));
    // Every green pixel lies on the page's sides, and the lines reach every corner.
    int far = 0;
    for (const cv::Point &p : green)
        far += std::abs(cv::pointPolygonTest(corners, cv::Point2f(p), true)) >= 20;
    QVERIFY2(far == 0, qPrintable(QString("%1 of %2 green pixels away from the page's sides")
                                      .arg(far)
                                      .arg(green.size())));
    for (const cv::Point2f &corner : corners) {
        double nearest = 1e9;
        for (const cv::Point &p : green)
            nearest = std::min(nearest, double(cv::norm(cv::Point2f(p) - corner)));
        QVERIFY2(nearest < 25, qPrintable(QString("nearest green pixel %1 from the corner %2,%3")
                                              .arg(nearest)
                                              .arg(corner.x)
                                              .arg(corner.y)));
    }
    const double perimeter = 2 * (pageW + pageH);
    QVERIFY(double(green.size()) > 5 * perimeter);
}

int main(int argc, char *argv[]) {
    const TestHome home(TestHome::WithUser);
    if (!home.isActive())
        return 1;
    QApplication app(argc, argv);
    PreviewOutlineTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "previewoutlinetest.moc"
