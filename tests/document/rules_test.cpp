// The detector's numeric rules on patterns drawn at quarter size, GetAngle's angle and sizes,
// and the borders and trimming of a cropped photo.
#include "jiupian.h"
#include "storedcorners.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

void store(const Corners &corners) {
    std::copy(corners.begin(), corners.end(), CutPoint);
}

const Corners kSentinel = {1, 2, 3, 4, 5, 6, 7, 8};

// A grey pattern drawn at quarter size (0 dark, 230 bright), each pixel made 4 x 4 in the
// frame, so that the quarter-size image is the pattern again; then `extra` dark columns and rows.
cv::Mat frameOf(const cv::Mat &pattern, int extra = 0) {
    cv::Mat big, rgb;
    cv::resize(pattern, big, pattern.size() * 4, 0, 0, cv::INTER_NEAREST);
    cv::copyMakeBorder(big, big, 0, extra, 0, extra, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::cvtColor(big, rgb, cv::COLOR_GRAY2RGB);
    return rgb;
}

cv::Mat darkPattern() {
    return cv::Mat(120, 160, CV_8UC1, cv::Scalar(0));
}

void square(cv::Mat &pattern, int x, int y, int side) {
    pattern(cv::Rect(x, y, side, side)).setTo(230);
}

int detect(cv::Mat &frame, int draw = 1) {
    return DrawingEdge(frame.data, frame.cols, frame.rows, draw);
}

struct Failing {
    const char *name;
    cv::Mat pattern;
    int result;
};

void PrintTo(const Failing &c, std::ostream *out) {
    *out << c.name;
}

class NoOutline : public testing::TestWithParam<Failing> {};

TEST_P(NoOutline, LeavesCornersAndPixelsAlone) {
    const Failing c = GetParam();
    cv::Mat frame = frameOf(c.pattern);
    const cv::Mat before = frame.clone();
    store(kSentinel);
    EXPECT_EQ(detect(frame), c.result);
    EXPECT_EQ(storedCutPoint(), kSentinel);
    EXPECT_EQ(cv::countNonZero(cv::Mat(frame != before).reshape(1)), 0);
}

Failing onlyBorderBright() {
    // The only bright pixels are the outermost ones, which the contour finder clears.
    cv::Mat pattern = darkPattern();
    cv::rectangle(pattern, cv::Rect(0, 0, pattern.cols, pattern.rows), cv::Scalar(230), 1);
    return {"no_contour", pattern, -1};
}

Failing squareOf400() {
    // 21 x 21 pixels: the contour through their centres encloses 20 x 20.
    cv::Mat pattern = darkPattern();
    square(pattern, 60, 50, 21);
    return {"area_400", pattern, -2};
}

Failing smallSquares() {
    cv::Mat pattern = darkPattern();
    for (int i = 0; i < 5; ++i)
        square(pattern, 10 + 28 * i, 20 + 15 * i, 15);
    return {"only_small_regions", pattern, -2};
}

INSTANTIATE_TEST_SUITE_P(Rules, NoOutline,
                         testing::Values(onlyBorderBright(), squareOf400(), smallSquares()),
                         [](const testing::TestParamInfo<Failing> &info) {
                             return std::string(info.param.name);
                         });

TEST(Rules, AreaAbove400Qualifies) {
    cv::Mat pattern = darkPattern();
    square(pattern, 60, 50, 21);
    // One pixel on the top side's middle adds a triangle of area 1.
    pattern.at<unsigned char>(49, 70) = 230;
    cv::Mat frame = frameOf(pattern);
    store(kSentinel);
    EXPECT_EQ(detect(frame, 0), 0);
    EXPECT_NE(storedCutPoint(), kSentinel);
}

TEST(Rules, EqualLargestAreasChooseTheEarliestRegion) {
    cv::Mat pattern = darkPattern();
    square(pattern, 10, 10, 30);
    square(pattern, 100, 70, 30);
    square(pattern, 110, 10, 12); // smaller, retrieved between or around them
    // The retrieval order, from the library's contour finder on the same picture.
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(pattern.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    const cv::Rect firstBig = cv::boundingRect(*std::find_if(
        contours.begin(), contours.end(), [](const auto &c) { return cv::contourArea(c) > 400; }));
    cv::Mat frame = frameOf(pattern);
    ASSERT_EQ(detect(frame, 0), 0);
    const Corners corners = storedCutPoint();
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(firstBig.x * 4 <= corners[2 * i] && corners[2 * i] <= firstBig.br().x * 4);
        EXPECT_TRUE(firstBig.y * 4 <= corners[2 * i + 1] &&
                    corners[2 * i + 1] <= firstBig.br().y * 4);
    }
}

TEST(Rules, DrawOtherThanOneOnlyStoresTheCorners) {
    cv::Mat pattern = darkPattern();
    square(pattern, 40, 30, 60);
    for (int draw : {0, 2, -1}) {
        cv::Mat frame = frameOf(pattern);
        const cv::Mat before = frame.clone();
        store(kSentinel);
        EXPECT_EQ(detect(frame, draw), 0);
        EXPECT_NE(storedCutPoint(), kSentinel);
        EXPECT_EQ(cv::countNonZero(cv::Mat(frame != before).reshape(1)), 0) << "draw " << draw;
    }
    cv::Mat frame = frameOf(pattern);
    ASSERT_EQ(detect(frame, 1), 0);
    cv::Mat green;
    cv::inRange(frame, cv::Scalar(0, 255, 0), cv::Scalar(0, 255, 0), green);
    // Four sides of about 60 x 4 pixels, 6 wide.
    EXPECT_GT(cv::countNonZero(green), 4 * 200 * 5);
    // Along the square's left side, and not in its middle.
    EXPECT_EQ(frame.at<cv::Vec3b>(30 * 4 + 120, 40 * 4), cv::Vec3b(0, 255, 0));
    EXPECT_EQ(frame.at<cv::Vec3b>(30 * 4 + 120, 40 * 4 + 120), cv::Vec3b(230, 230, 230));
}

TEST(Rules, FrameSizesNotDivisibleByFour) {
    // 1282 x 962 gives a 320 x 240 quarter image; corners are scaled by exactly 4. The corners of
    // an upright rectangle come bottom right, bottom left, top left, top right.
    cv::Mat pattern(240, 320, CV_8UC1, cv::Scalar(0));
    pattern(cv::Rect(40, 30, 240, 180)).setTo(230);
    const Corners expected = {279 * 4, 209 * 4, 40 * 4, 209 * 4, 40 * 4, 30 * 4, 279 * 4, 30 * 4};
    for (int extra : {0, 2}) {
        cv::Mat frame = frameOf(pattern, extra);
        ASSERT_EQ(detect(frame, 1), 0) << "extra " << extra;
        EXPECT_EQ(storedCutPoint(), expected) << frame.size();
    }
}

TEST(Rules, CornersOutsideTheFrameAreStoredAndTheLinesClipped) {
    // A diamond whose corners stick out of the quarter image.
    cv::Mat pattern = darkPattern();
    const cv::Point diamond[] = {{80, -20}, {180, 60}, {80, 140}, {-20, 60}};
    cv::fillConvexPoly(pattern, diamond, 4, cv::Scalar(230));
    cv::Mat frame = frameOf(pattern);
    ASSERT_EQ(detect(frame, 1), 0);
    const Corners corners = storedCutPoint();
    EXPECT_LT(*std::min_element(corners.begin(), corners.end()), 0);
    EXPECT_GT(std::max({corners[0], corners[2], corners[4], corners[6]}), frame.cols);
}

// ---- GetAngle ----

struct AngleCase {
    const char *name;
    Corners corners;
    float angle;
    int startX, startY, boxW, boxH, lastW, lastH;
};

void PrintTo(const AngleCase &c, std::ostream *out) {
    *out << c.name;
}

class Angle : public testing::TestWithParam<AngleCase> {};

TEST_P(Angle, BoxSizesAndTurn) {
    const AngleCase c = GetParam();
    Corners corners = c.corners;
    EXPECT_FLOAT_EQ(GetAngle(corners.data()), c.angle);
    EXPECT_EQ(corners, c.corners) << "read only";
    EXPECT_EQ(CutImgStartX, c.startX);
    EXPECT_EQ(CutImgStartY, c.startY);
    EXPECT_EQ(CutImgW, c.boxW);
    EXPECT_EQ(CutImgH, c.boxH);
    EXPECT_EQ(CutLastW, c.lastW);
    EXPECT_EQ(CutLastH, c.lastH);
}

// (atan(q) * 180 / 3.14 + 90) for the rounded single-precision steps, as the cases need it.
float rawAngle(int dx, int dy) {
    return float(double(std::atan(float(dy) / float(dx)) * 180.0f) / 3.14 + 90);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Angle,
    testing::Values(
        // P0P1 vertical: no turn, P0P1 is the height.
        AngleCase{"x1_equals_x0",
                  {100, 400, 100, 100, 300, 100, 300, 400},
                  0,
                  100,
                  100,
                  200,
                  300,
                  200,
                  300},
        // P0P1 horizontal: raw 90, turned by 360, P0P1 is the width.
        AngleCase{"horizontal",
                  {400, 300, 100, 300, 100, 100, 400, 100},
                  360,
                  100,
                  100,
                  300,
                  200,
                  300,
                  200},
        // A side at 45 degrees: the 3.14 puts the raw angle just below 45, kept as it is.
        AngleCase{"side_at_45",
                  {300, 400, 200, 300, 300, 200, 400, 300},
                  rawAngle(-100, 100),
                  200,
                  200,
                  200,
                  200,
                  141,
                  141},
        // The integer sides nearest to 45 on either side: 44.99999 kept, 45.000004 turned on
        // (P2 and P3 put on P1 and P0: only the side P0P1 matters here).
        AngleCase{"just_below_45",
                  {1300, 1400, 43, 144, 43, 144, 1300, 1400},
                  rawAngle(-1257, 1256),
                  43,
                  144,
                  1257,
                  1256,
                  0,
                  1776},
        AngleCase{"just_above_45",
                  {1300, 1400, 44, 145, 44, 145, 1300, 1400},
                  rawAngle(-1256, 1255) + 270,
                  44,
                  145,
                  1256,
                  1255,
                  1775,
                  0},
        // A 400 x 600 page turned 10 degrees clockwise: P0 its lowest corner, P1 up and left
        // of it (raw 80), turned back by -10, P0P1 the width.
        AngleCase{"ten_degrees",
                  {790, 760, 396, 691, 500, 100, 894, 169},
                  rawAngle(396 - 790, 760 - 691) + 270,
                  396,
                  100,
                  498,
                  660,
                  399,
                  600},
        // Before the first outline: all zero.
        AngleCase{"all_zero", {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0, 0, 0, 0, 0}),
    [](const testing::TestParamInfo<AngleCase> &info) { return std::string(info.param.name); });

// ---- Borders and trimming of the crop ----

std::string tempPng() {
    char path[] = "/tmp/rulestest.XXXXXX.png";
    close(mkstemps(path, 4));
    return path;
}

// A frame with a different colour in every pixel's neighbourhood, R, G, B.
cv::Mat gradientFrame(int width, int height) {
    cv::Mat rgb(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            rgb.at<cv::Vec3b>(y, x) =
                cv::Vec3b(x % 256, y % 256, (x / 256 * 64 + y / 256 * 16) % 256);
    return rgb;
}

cv::Mat savedCrop(const Corners &corners, const cv::Mat &frame, int *result = nullptr) {
    store(corners);
    const std::string path = tempPng();
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    const int r = capture(name.data(), 1, false, frame.clone());
    if (result)
        *result = r;
    cv::Mat photo = cv::imread(path, cv::IMREAD_COLOR);
    unlink(path.c_str());
    if (!photo.empty())
        cv::cvtColor(photo, photo, cv::COLOR_BGR2RGB);
    return photo;
}

// Upright corners of the box from (x, y), w x h, in the detector's order.
Corners upright(int x, int y, int w, int h) {
    return {x + w, y + h, x, y + h, x, y, x + w, y};
}

TEST(Crop, UprightSizeRoundedDownToMultiplesOfFour) {
    const cv::Mat frame = gradientFrame(640, 480);
    const cv::Mat photo = savedCrop(upright(50, 60, 203, 157), frame);
    ASSERT_EQ(photo.size(), cv::Size(200, 156));
    // The box's own pixels from its top left: turned by 360 degrees, not moved.
    EXPECT_EQ(cv::countNonZero(cv::Mat(photo != frame(cv::Rect(50, 60, 200, 156))).reshape(1)), 0);
}

TEST(Crop, CornersLeftOfTheFrameShiftEveryCornerRight) {
    const cv::Mat frame = gradientFrame(640, 480);
    // x = -12 and x = -30: a left border of 30.
    const Corners corners = {-12, 400, -30, 100, 300, 100, 318, 400};
    int result = -2;
    savedCrop(corners, frame, &result);
    EXPECT_EQ(result, 0);
    const Corners shifted = storedCutPoint();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(shifted[2 * i], corners[2 * i] + 30);
        EXPECT_EQ(shifted[2 * i + 1], corners[2 * i + 1]);
    }
}

TEST(Crop, CornersPastTheRightEdge) {
    const cv::Mat frame = gradientFrame(640, 480);
    // A corner exactly at the width needs no border: the box ends at the frame's edge.
    cv::Mat photo = savedCrop(upright(440, 100, 200, 100), frame);
    ASSERT_EQ(photo.size(), cv::Size(200, 100));
    EXPECT_EQ(cv::countNonZero(cv::Mat(photo != frame(cv::Rect(440, 100, 200, 100))).reshape(1)),
              0);
    // Ten columns past it are padded black.
    photo = savedCrop(upright(450, 100, 200, 100), frame);
    ASSERT_EQ(photo.size(), cv::Size(200, 100));
    EXPECT_EQ(cv::countNonZero(
                  cv::Mat(photo(cv::Rect(0, 0, 190, 100)) != frame(cv::Rect(450, 100, 190, 100)))
                      .reshape(1)),
              0);
    EXPECT_EQ(cv::countNonZero(photo(cv::Rect(190, 0, 10, 100)).reshape(1)), 0);
    // The shift stays: corners past the width, none below 0.
    EXPECT_EQ(storedCutPoint(), upright(450, 100, 200, 100));
}

TEST(Crop, NothingToCutSavesTheWholeFrame) {
    const cv::Mat frame = gradientFrame(320, 240);
    for (const Corners &corners :
         {Corners{0, 0, 0, 0, 0, 0, 0, 0},
          // all on one line, and a box too small for a multiple of 4
          Corners{10, 50, 10, 50, 200, 50, 200, 50}, upright(5, 5, 3, 3)}) {
        int result = -2;
        const cv::Mat photo = savedCrop(corners, frame, &result);
        EXPECT_EQ(result, 0);
        ASSERT_EQ(photo.size(), frame.size());
        EXPECT_EQ(cv::countNonZero(cv::Mat(photo != frame).reshape(1)), 0);
    }
}

} // namespace
