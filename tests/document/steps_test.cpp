// The detector's own routes for its first steps give exactly what the library's functions and
// the plain formula give.
#include "jiupian.h"
#include "scenes.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <string>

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
                    FrameCase{"noise_not_divisible", [] { return noise(1282, 962); }},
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

} // namespace
