// The detector's own routes for its first steps give exactly what the library's functions and
// the plain formula give.
#include "jiupian.h"
#include "photoscenes.h"
#include "scenes.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct FrameCase {
    const char *name;
    cv::Mat (*make)(); // made when the case runs, not when the program starts
};

// GoogleTest finds this by argument lookup and prints the name instead of the raw bytes.
void PrintTo(const FrameCase &c, std::ostream *out) {
    *out << c.name;
}

// The upper bound of randu is exclusive, so values run from 0 to 255.
cv::Mat noise(int width, int height) {
    cv::Mat rgb(height, width, CV_8UC3);
    cv::randu(rgb, 0, 256);
    return rgb;
}

class QuarterGrey : public testing::TestWithParam<FrameCase> {};

TEST_P(QuarterGrey, SameAsBilinearResizeThenGrey) {
    const cv::Mat frame = GetParam().make();
    cv::Mat small, expected, grey;
    // Integer division drops the remainder: 1282 x 962 becomes 320 x 240, at a scale slightly over
    // 4. At exactly 4 each output pixel averages the middle 2 x 2 of its 4 x 4 block, so the
    // smallest case gives one pixel.
    cv::resize(frame, small, cv::Size(frame.cols / 4, frame.rows / 4), 0, 0, cv::INTER_LINEAR);
    cv::cvtColor(small, expected, cv::COLOR_RGB2GRAY);
    quarterGrey(frame, grey);
    // Size and type are asserted first because the comparison below throws when they differ.
    ASSERT_EQ(grey.size(), expected.size());
    ASSERT_EQ(grey.type(), CV_8UC1);
    EXPECT_EQ(cv::countNonZero(grey != expected), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, QuarterGrey,
    testing::Values(FrameCase{"noise_full_size", [] { return noise(2592, 1944); }},
                    FrameCase{"page",
                              [] {
                                  return pageOnDesk({1280, 960}, {600, 800}, 12, {640, 480}).rgb;
                              }},
                    // Rows of eight pixels at a time and two more.
                    FrameCase{"noise_rows_with_a_rest", [] { return noise(1800, 1000); }},
                    FrameCase{"noise_not_divisible", [] { return noise(1282, 962); }},
                    FrameCase{"noise_height_not_divisible", [] { return noise(1680, 1050); }},
                    FrameCase{"noise_width_not_divisible", [] { return noise(1050, 1680); }},
                    FrameCase{"noise_smallest", [] { return noise(4, 4); }},
                    FrameCase{"noise_narrow", [] { return noise(8, 400); }}),
    [](const testing::TestParamInfo<FrameCase> &info) { return std::string(info.param.name); });

// Puts all 65536 pairs into one picture, with the grey value as the row and the background as the
// column.
TEST(Steps, LiftContrastMatchesTheFormulaForEveryPair) {
    // Every grey value against every background value.
    cv::Mat grey(256, 256, CV_8UC1), background(256, 256, CV_8UC1);
    for (int g = 0; g < 256; ++g)
        for (int b = 0; b < 256; ++b) {
            grey.at<unsigned char>(g, b) = static_cast<unsigned char>(g);
            background.at<unsigned char>(g, b) = static_cast<unsigned char>(b);
        }
    cv::Mat lifted;
    liftContrast(grey, background, lifted);
    ASSERT_EQ(lifted.size(), grey.size());
    for (int g = 0; g < 256; ++g)
        for (int b = 0; b < 256; ++b) {
            // The factor is the float 0.7 widened to double, slightly under 0.7, and the sum is
            // cut towards zero. Grey 0 on background 117 gives 6.9999999 and so 6, where a double
            // 0.7 would give 7.
            const int value = std::clamp(int(g + double(0.7f) * (127 - b)), 0, 255);
            ASSERT_EQ(lifted.at<unsigned char>(g, b), value) << "grey " << g << " background " << b;
        }
}

// The detector's corners from the library's own steps, with a background blur of `aperture`:
// the rectangle around the largest bright region, its corners in frame pixels, sorted.
std::vector<cv::Point> libraryCorners(const cv::Mat &frame, int aperture) {
    cv::Mat small, grey, background;
    cv::resize(frame, small, cv::Size(frame.cols / 4, frame.rows / 4), 0, 0, cv::INTER_LINEAR);
    cv::cvtColor(small, grey, cv::COLOR_RGB2GRAY);
    cv::GaussianBlur(grey, background, cv::Size(aperture, aperture), 0, 0, cv::BORDER_REPLICATE);
    cv::Mat binary(grey.size(), CV_8UC1);
    for (int y = 0; y < grey.rows; ++y)
        for (int x = 0; x < grey.cols; ++x)
            binary.at<unsigned char>(y, x) = static_cast<unsigned char>(
                std::clamp(int(grey.at<unsigned char>(y, x) +
                               double(0.7f) * (127 - background.at<unsigned char>(y, x))),
                           0, 255));
    cv::threshold(binary, binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    cv::rectangle(binary, cv::Rect(0, 0, binary.cols, binary.rows), cv::Scalar(0), 1);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(binary, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    const std::vector<cv::Point> *largest = nullptr;
    int largestArea = 400;
    for (const auto &contour : contours) {
        const int area = int(std::fabs(cv::contourArea(contour)));
        if (area > largestArea) {
            largestArea = area;
            largest = &contour;
        }
    }
    std::vector<cv::Point> corners;
    if (largest == nullptr)
        return corners;
    cv::Point2f points[4];
    cv::minAreaRect(*largest).points(points);
    for (const cv::Point2f p : points)
        corners.emplace_back(int(p.x * 4.0f), int(p.y * 4.0f));
    std::sort(corners.begin(), corners.end(),
              [](cv::Point a, cv::Point b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
    return corners;
}

// Largest distance between corners of two sorted lists of four.
double apart(const std::vector<cv::Point> &a, const std::vector<cv::Point> &b) {
    if (a.size() != 4 || b.size() != 4)
        return 1e9;
    double most = 0;
    for (size_t i = 0; i < 4; ++i)
        most = std::max(most, cv::norm(a[i] - b[i]));
    return most;
}

// A bright block over the frame's left part with a falling shade to its right, drawn at quarter
// size and made 4 x 4 pixels, on a 1680 x 1050 frame (a height not a multiple of 4). Where the
// shade's lifted value crosses the threshold depends on how far the background's blur reaches
// into the block. Touching three borders and with no page in it, its outline stays the bright
// region's.
cv::Mat blockWithShade(int from, int to, int length) {
    cv::Mat quarter(262, 420, CV_8UC1, cv::Scalar(20));
    quarter(cv::Rect(0, 0, 250, 262)).setTo(230);
    for (int x = 0; x < length; ++x)
        quarter(cv::Rect(250 + x, 0, 1, 262)).setTo(from + (to - from) * x / length);
    cv::Mat big, rgb;
    cv::resize(quarter, big, quarter.size() * 4, 0, 0, cv::INTER_NEAREST);
    cv::copyMakeBorder(big, big, 0, 2, 0, 0, cv::BORDER_CONSTANT, cv::Scalar(20));
    cv::cvtColor(big, rgb, cv::COLOR_GRAY2RGB);
    return rgb;
}

TEST(Steps, OutlineUsesA21PixelBackgroundBlur) {
    bool told19 = false, told23 = false;
    for (const cv::Vec3i &shade : {cv::Vec3i(160, 70, 30), cv::Vec3i(160, 70, 60)}) {
        cv::Mat frame = blockWithShade(shade[0], shade[1], shade[2]);
        ASSERT_EQ(frame.size(), cv::Size(1680, 1050));
        const std::vector<cv::Point> expected = libraryCorners(frame, 21);
        told19 = told19 || apart(libraryCorners(frame, 19), expected) > 2;
        told23 = told23 || apart(libraryCorners(frame, 23), expected) > 2;
        ASSERT_EQ(DrawingEdge(frame.data, frame.cols, frame.rows, 0), 0);
        std::vector<cv::Point> found;
        for (int i = 0; i < 4; ++i)
            found.emplace_back(CutPoint[2 * i], CutPoint[2 * i + 1]);
        std::sort(found.begin(), found.end(),
                  [](cv::Point a, cv::Point b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
        // The corners' order and their rounding below a pixel aside.
        EXPECT_LE(apart(found, expected), 1.5) << "shade " << shade;
    }
    // The cases do tell the blur's size.
    EXPECT_TRUE(told19 && told23);
}

// The centroid of a grey image's pixels brighter than the middle level.
cv::Point2d brightCentroid(const cv::Mat &grey) {
    const cv::Moments m = cv::moments(grey > 128, true);
    return {m.m10 / m.m00, m.m01 / m.m00};
}

class ScaledQuarterGrey : public testing::TestWithParam<cv::Size> {};

// The outline's quarter-size image made from the preview's quarter- and half-size decodes is
// the one from the full decode up to the transform's rounding and blur: not shifted, not
// stretched.
TEST_P(ScaledQuarterGrey, SameImageAsFromTheFullDecode) {
    const cv::Size size = GetParam();
    const cv::Mat rgb = pageOnDesk(size, {size.width / 3, size.height / 2}, 12,
                                   {size.width * 0.45f, size.height * 0.55f})
                            .rgb;
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    std::vector<unsigned char> jpeg;
    ASSERT_TRUE(cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, 85}));
    cv::Mat full(size, CV_8UC3), expected;
    ASSERT_EQ(Mjpeg2RgbConvertEx(jpeg.data(), int(jpeg.size()), full), 0);
    // Where the frame's sides are not multiples of 4, the rows and columns past the last whole
    // quarter pixel are left out, not the rest stretched over them.
    quarterGrey(full(cv::Rect(0, 0, size.width / 4 * 4, size.height / 4 * 4)), expected);
    for (const int eighths : {2, 4}) {
        cv::Mat scaled((size.height * eighths + 7) / 8, (size.width * eighths + 7) / 8, CV_8UC4),
            grey;
        ASSERT_EQ(Mjpeg2Rgb32ConvertEx(jpeg.data(), int(jpeg.size()), scaled, 8, eighths), 0);
        scaledQuarterGrey(scaled, eighths, size.width, size.height, grey);
        ASSERT_EQ(grey.size(), expected.size()) << eighths << " eighths";
        ASSERT_EQ(grey.type(), CV_8UC1);
        const cv::Point2d shift = brightCentroid(grey) - brightCentroid(expected);
        EXPECT_LT(std::hypot(shift.x, shift.y), 0.1) << eighths << " eighths";
        cv::Mat diff;
        cv::absdiff(grey, expected, diff);
        EXPECT_LT(cv::mean(diff)[0], 2.0) << eighths << " eighths";
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, ScaledQuarterGrey,
                         testing::Values(cv::Size(2592, 1944), cv::Size(1680, 1050),
                                         cv::Size(1282, 962), cv::Size(1050, 1683)),
                         [](const testing::TestParamInfo<cv::Size> &info) {
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

} // namespace
