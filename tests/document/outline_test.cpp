// The document outline on synthetic pages: the corners found, the order they are stored in, the
// crop that a photo makes of them; and the detector's numeric rules.
#include "jiupian.h"
#include "scenes.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

namespace {

std::array<cv::Point, 4> storedCorners() {
    std::array<cv::Point, 4> corners;
    for (int i = 0; i < 4; ++i)
        corners[i] = cv::Point(CutPoint[2 * i], CutPoint[2 * i + 1]);
    return corners;
}

double distance(cv::Point2f a, cv::Point2f b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

// Degrees by which the line from a to b leans from level, in (-45, 45].
double lean(cv::Point2f a, cv::Point2f b) {
    double degrees = std::atan2(b.y - a.y, b.x - a.x) * 180 / CV_PI;
    while (degrees > 45)
        degrees -= 90;
    while (degrees <= -45)
        degrees += 90;
    return degrees;
}

// The photo that capture writes of the frame with crop on, R, G, B; empty if none was written.
cv::Mat croppedPhoto(const cv::Mat &frame, bool delBlackEdge) {
    char path[] = "/tmp/outlinetest.XXXXXX.png";
    close(mkstemps(path, 4));
    cv::Mat photo;
    if (capture(path, 1, delBlackEdge, frame.clone()) == 0)
        photo = cv::imread(path, cv::IMREAD_COLOR);
    unlink(path);
    if (!photo.empty())
        cv::cvtColor(photo, photo, cv::COLOR_BGR2RGB);
    return photo;
}

struct Scene {
    const char *name;
    cv::Size frame, page;
    double tilt;
    cv::Point2f centre;
};

// Pages turned clockwise on screen by `tilt` degrees.
const Scene kScenes[] = {
    {"upright", {1280, 960}, {640, 820}, 0, {640, 480}},
    {"plus5", {1280, 960}, {640, 820}, 5, {640, 480}},
    {"minus5", {1280, 960}, {640, 820}, -5, {640, 480}},
    {"plus20", {1280, 960}, {560, 720}, 20, {640, 480}},
    {"minus20_landscape", {1280, 960}, {760, 520}, -20, {620, 500}},
    {"plus40", {1280, 960}, {480, 600}, 40, {640, 480}},
    {"minus40_small", {1280, 960}, {300, 400}, -40, {500, 420}},
    {"past45", {1280, 960}, {480, 600}, 52, {640, 480}},
    {"full_size", {2592, 1944}, {1500, 2000}, 8, {1300, 970}},
};

void PrintTo(const Scene &scene, std::ostream *out) {
    *out << scene.name;
}

class Outline : public testing::TestWithParam<Scene> {};

TEST_P(Outline, CornersLieOnThePageAndKeepTheirOrder) {
    const Scene scene = GetParam();
    PageScene made = pageOnDesk(scene.frame, scene.page, scene.tilt, scene.centre);
    cv::Mat frame = made.rgb.clone();
    ASSERT_EQ(DrawingEdge(frame.data, frame.cols, frame.rows, 0), 0);
    const std::array<cv::Point, 4> found = storedCorners();
    // Each true corner has a stored one close by.
    for (const cv::Point2f truth : made.corners) {
        double nearest = 1e9;
        for (const cv::Point corner : found)
            nearest = std::min(nearest, distance(truth, corner));
        // The quarter-size image's pixels stand for 4 x 4 of the frame's.
        EXPECT_LE(nearest, 10) << "true corner " << truth;
    }
    // The older convention: P0 lowest, P1 up and to its left, P3 up and to its right.
    for (int i = 1; i < 4; ++i)
        EXPECT_GE(found[0].y, found[i].y - 1);
    EXPECT_LE(found[1].x, found[0].x);
    EXPECT_LE(found[1].y, found[0].y);
    EXPECT_GE(found[3].x, found[0].x);
    EXPECT_LE(found[3].y, found[0].y);
    EXPECT_TRUE(cv::countNonZero(cv::Mat(frame != made.rgb).reshape(1)) == 0)
        << "drawn with draw 0";
}

TEST_P(Outline, PhotoIsThePageUprightAtItsSize) {
    const Scene scene = GetParam();
    PageScene made = pageOnDesk(scene.frame, scene.page, scene.tilt, scene.centre);
    // As in the grab loop: the outline is drawn on a preview frame, the photo taken from a frame
    // of its own.
    cv::Mat preview = made.rgb.clone();
    ASSERT_EQ(DrawingEdge(preview.data, preview.cols, preview.rows, 1), 0);
    const cv::Mat photo = croppedPhoto(made.rgb, false);
    ASSERT_FALSE(photo.empty());

    EXPECT_EQ(photo.cols % 4, 0);
    EXPECT_EQ(photo.rows % 4, 0);
    // Turned by at most 45 degrees: past 45 the page lies on its side.
    const bool onItsSide = std::fabs(scene.tilt) > 45;
    const cv::Size expected =
        onItsSide ? cv::Size(scene.page.height, scene.page.width) : scene.page;
    EXPECT_NEAR(photo.cols, expected.width, expected.width * 0.03);
    EXPECT_NEAR(photo.rows, expected.height, expected.height * 0.03);

    const std::vector<cv::Point2f> squares = squareCentres(photo);
    ASSERT_EQ(squares.size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_LT(std::fabs(lean(squares[i], squares[(i + 1) % 4])), 0.5) << "side " << i;
    // The squares sit a tenth of the page in from its corners.
    const float inX = 0.1f * photo.cols, inY = 0.1f * photo.rows;
    const cv::Point2f wanted[4] = {{inX, inY},
                                   {photo.cols - inX, inY},
                                   {photo.cols - inX, photo.rows - inY},
                                   {inX, photo.rows - inY}};
    for (int i = 0; i < 4; ++i)
        EXPECT_LE(distance(squares[i], wanted[i]), 0.03 * photo.cols) << "square " << i;

    // No green outline in the photo.
    cv::Mat green;
    cv::inRange(photo, cv::Scalar(0, 200, 0), cv::Scalar(80, 255, 80), green);
    EXPECT_EQ(cv::countNonZero(green), 0);
    // But on the preview.
    cv::inRange(preview, cv::Scalar(0, 255, 0), cv::Scalar(0, 255, 0), green);
    EXPECT_GT(cv::countNonZero(green), 0);
}

INSTANTIATE_TEST_SUITE_P(Pages, Outline, testing::ValuesIn(kScenes),
                         [](const testing::TestParamInfo<Scene> &info) {
                             return std::string(info.param.name);
                         });

TEST(Outline, PageRunningPastTheFrameEdge) {
    // A third of the page lies left of the frame.
    const cv::Size frameSize(1280, 960), page(600, 800);
    PageScene made = pageOnDesk(frameSize, page, 10, {200, 480});
    cv::Mat frame = made.rgb.clone();
    ASSERT_EQ(DrawingEdge(frame.data, frame.cols, frame.rows, 1), 0);
    const std::array<cv::Point, 4> found = storedCorners();
    for (const cv::Point2f truth : made.corners) {
        if (truth.x < 0)
            continue;
        double nearest = 1e9;
        for (const cv::Point corner : found)
            nearest = std::min(nearest, distance(truth, corner));
        EXPECT_LE(nearest, 10) << "true corner " << truth;
    }
    EXPECT_LT(std::min({found[0].x, found[1].x, found[2].x, found[3].x}), 0);

    const cv::Mat photo = croppedPhoto(made.rgb, true);
    ASSERT_FALSE(photo.empty());
    EXPECT_EQ(photo.cols % 4, 0);
    EXPECT_EQ(photo.rows % 4, 0);
    // The page's height, and less than its width.
    EXPECT_NEAR(photo.rows, page.height, page.height * 0.03);
    EXPECT_LT(photo.cols, page.width);
    // The squares wholly inside the frame, level.
    std::vector<cv::Point2f> squares = squareCentres(photo);
    ASSERT_GE(squares.size(), 2u);
    // The two on the right, one above the other.
    std::sort(squares.begin(), squares.end(), [](auto a, auto b) { return a.x > b.x; });
    EXPECT_LT(std::fabs(squares[0].x - squares[1].x), 0.03 * photo.cols);
    EXPECT_LT(std::fabs(lean(squares[0], squares[1])), 0.5);
    // The black border added left of the frame is painted white with the desk, up to the page.
    EXPECT_EQ(photo.at<cv::Vec3b>(photo.rows - 3, 2), cv::Vec3b(255, 255, 255));
    EXPECT_EQ(photo.at<cv::Vec3b>(photo.rows / 2, 2), cv::Vec3b(255, 255, 255));
    cv::Mat black;
    cv::inRange(photo, cv::Scalar::all(0), cv::Scalar::all(0), black);
    EXPECT_EQ(cv::countNonZero(black), 0);
}

} // namespace
