// Turning an image onto its enlarged canvas, and painting the desk around a page white.
#include "jiupian.h"
#include "scenes.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <ostream>
#include <string>

namespace {

int differingValues(const cv::Mat &a, const cv::Mat &b) {
    return cv::countNonZero(cv::Mat(a != b).reshape(1));
}

// Every pixel different: x in the first channel, y in the second.
cv::Mat ramp(int width, int height) {
    cv::Mat rgb(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            rgb.at<cv::Vec3b>(y, x) = cv::Vec3b(x, y, 200);
    return rgb;
}

struct Turn {
    const char *name;
    cv::Size size;
    float degree;
    cv::Size expected;
};

void PrintTo(const Turn &t, std::ostream *out) {
    *out << t.name;
}

class Rotate : public testing::TestWithParam<Turn> {};

TEST_P(Rotate, CanvasSize) {
    const Turn t = GetParam();
    const cv::Mat src = ramp(t.size.width, t.size.height);
    const cv::Mat before = src.clone();
    const cv::Mat turned = rotateImage(src, t.degree);
    EXPECT_EQ(turned.size(), t.expected);
    EXPECT_EQ(differingValues(src, before), 0) << "input changed";
}

INSTANTIATE_TEST_SUITE_P(Transform, Rotate,
                         testing::Values(Turn{"zero", {200, 100}, 0, {200, 100}},
                                         Turn{"full_turn", {200, 100}, 360, {200, 100}},
                                         Turn{"quarter", {200, 100}, 90, {100, 200}},
                                         Turn{"quarter_back", {201, 99}, -90, {99, 201}},
                                         // 100 sin 3 + 200 cos 3, 200 sin 3 + 100 cos 3
                                         Turn{"three_degrees", {200, 100}, 3, {204, 110}},
                                         Turn{"forty_five", {100, 100}, 45, {141, 141}}),
                         [](const testing::TestParamInfo<Turn> &info) {
                             return std::string(info.param.name);
                         });

TEST(Transform, ZeroAndFullTurnKeepThePixels) {
    const cv::Mat src = ramp(201, 99);
    EXPECT_EQ(differingValues(rotateImage(src, 0), src), 0);
    EXPECT_EQ(differingValues(rotateImage(src, 360), src), 0);
}

TEST(Transform, PositiveDegreesTurnClockwise) {
    cv::Mat src(100, 200, CV_8UC3, cv::Scalar(50, 50, 50));
    cv::rectangle(src, cv::Rect(90, 0, 20, 10), cv::Scalar(255, 0, 0), cv::FILLED); // top middle
    const cv::Mat turned = rotateImage(src, 90);
    ASSERT_EQ(turned.size(), cv::Size(100, 200));
    // The top comes to the right.
    EXPECT_EQ(turned.at<cv::Vec3b>(100, 95), cv::Vec3b(255, 0, 0));
    EXPECT_EQ(turned.at<cv::Vec3b>(100, 4), cv::Vec3b(50, 50, 50));
}

TEST(Transform, OddSizesTurnAboutTheLowerInteger) {
    // Half a turn of 5 x 3 about (2, 1) maps pixel (x, y) onto (4 - x, 2 - y): all of the
    // picture stays, nothing black comes in. About (2.5, 1.5) a column and a row would go.
    const cv::Mat src = ramp(5, 3);
    const cv::Mat turned = rotateImage(src, 180);
    ASSERT_EQ(turned.size(), src.size());
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(turned.at<cv::Vec3b>(y, x), src.at<cv::Vec3b>(2 - y, 4 - x))
                << "at " << x << "," << y;
}

TEST(Transform, FewDegreesLeaveBlackCorners) {
    const cv::Mat src(100, 200, CV_8UC3, cv::Scalar(120, 130, 140));
    const cv::Mat turned = rotateImage(src, 3);
    ASSERT_EQ(turned.size(), cv::Size(204, 110));
    const cv::Vec3b black(0, 0, 0);
    EXPECT_EQ(turned.at<cv::Vec3b>(0, 0), black);
    EXPECT_EQ(turned.at<cv::Vec3b>(0, 203), black);
    EXPECT_EQ(turned.at<cv::Vec3b>(109, 0), black);
    EXPECT_EQ(turned.at<cv::Vec3b>(109, 203), black);
    EXPECT_EQ(turned.at<cv::Vec3b>(55, 102), cv::Vec3b(120, 130, 140));
}

// ---- Black-edge removal ----

const cv::Vec3b kWhite(255, 255, 255);

TEST(BlackEdge, DeskBecomesWhitePageStays) {
    const PageScene scene = pageOnDesk({640, 480}, {360, 400}, 6, {330, 240});
    cv::Mat photo = scene.rgb.clone();
    FN_DeleteBlackEdge(photo);
    std::vector<cv::Point> page;
    for (const cv::Point2f corner : scene.corners)
        page.push_back(cv::Point(cvRound(corner.x), cvRound(corner.y)));
    int deskLeft = 0, interiorChanged = 0;
    for (int y = 0; y < photo.rows; ++y)
        for (int x = 0; x < photo.cols; ++x) {
            const double inside = cv::pointPolygonTest(page, cv::Point2f(float(x), float(y)), true);
            if (inside < -4 && photo.at<cv::Vec3b>(y, x) != kWhite)
                ++deskLeft;
            if (inside > 6 && photo.at<cv::Vec3b>(y, x) != scene.rgb.at<cv::Vec3b>(y, x))
                ++interiorChanged;
        }
    EXPECT_EQ(deskLeft, 0);
    EXPECT_EQ(interiorChanged, 0);
}

TEST(BlackEdge, SmallPageIsKeptAndItsDeskPainted) {
    // A page of 150 x 190: 28000 pixels, no bright region above 30000. It is still a page.
    const PageScene scene = pageOnDesk({400, 300}, {150, 190}, 0, {200, 150});
    cv::Mat photo = scene.rgb.clone();
    FN_DeleteBlackEdge(photo);
    const cv::Rect page(125, 55, 150, 190);
    const cv::Rect interior(page.x + 4, page.y + 4, page.width - 8, page.height - 8);
    EXPECT_EQ(differingValues(photo(interior), scene.rgb(interior)), 0);
    cv::Mat desk(photo.size(), CV_8UC1, cv::Scalar(255));
    desk(cv::Rect(page.x - 6, page.y - 6, page.width + 12, page.height + 12)).setTo(0);
    cv::Mat white;
    cv::inRange(photo, cv::Scalar::all(255), cv::Scalar::all(255), white);
    EXPECT_EQ(cv::countNonZero(desk & ~white), 0);
}

TEST(BlackEdge, PageAlongTheLeftBorderStopsTheRowsAtOnce) {
    // The page reaches the left border: its outline runs one pixel inside it, drawn three
    // pixels wide, so each row from the left paints only its first three pixels.
    cv::Mat picture(300, 400, CV_8UC3, cv::Scalar(30, 30, 30));
    cv::rectangle(picture, cv::Rect(0, 50, 300, 200), cv::Scalar(230, 230, 230), cv::FILLED);
    cv::Mat photo = picture.clone();
    FN_DeleteBlackEdge(photo);
    for (int y = 60; y < 240; y += 10) {
        EXPECT_EQ(photo.at<cv::Vec3b>(y, 2), kWhite) << "row " << y;
        EXPECT_EQ(photo.at<cv::Vec3b>(y, 3), cv::Vec3b(230, 230, 230)) << "row " << y;
        EXPECT_EQ(photo.at<cv::Vec3b>(y, 150), cv::Vec3b(230, 230, 230)) << "row " << y;
        EXPECT_EQ(photo.at<cv::Vec3b>(y, 350), kWhite) << "row " << y;
    }
    EXPECT_EQ(photo.at<cv::Vec3b>(20, 150), kWhite);
}

TEST(BlackEdge, RunsOfTwoOutlinePixelsDoNotStopAScanRunsOfThreeDo) {
    // Large bars across the top and bottom stop every column scan in the gap between them; a
    // large block on the right stops the rows' scans from the right. In the gap, left of the
    // block, two small bright spots, retrieved after the large regions and so outlined too.
    // Outlined with width 2, a spot of two pixels gets a run of two outline pixels in the rows
    // above and below it, one of three pixels runs of three.
    cv::Mat picture(400, 600, CV_8UC3, cv::Scalar(30, 30, 30));
    const cv::Scalar bright(230, 230, 230);
    cv::rectangle(picture, cv::Rect(0, 20, 600, 60), bright, cv::FILLED);
    cv::rectangle(picture, cv::Rect(0, 320, 600, 60), bright, cv::FILLED);
    cv::rectangle(picture, cv::Rect(300, 100, 300, 200), bright, cv::FILLED);
    cv::rectangle(picture, cv::Rect(100, 200, 2, 1), bright, cv::FILLED);
    cv::rectangle(picture, cv::Rect(100, 250, 3, 1), bright, cv::FILLED);
    cv::Mat photo = picture.clone();
    FN_DeleteBlackEdge(photo);
    const cv::Vec3b dark(30, 30, 30);
    // The row over the two-pixel spot is painted past it, up to the block.
    EXPECT_EQ(photo.at<cv::Vec3b>(199, 200), kWhite);
    // The spot's own row has a run of four: painted up to its third pixel, no further.
    EXPECT_EQ(photo.at<cv::Vec3b>(200, 101), kWhite);
    EXPECT_EQ(photo.at<cv::Vec3b>(200, 200), dark);
    // The row over the three-pixel spot stops there.
    EXPECT_EQ(photo.at<cv::Vec3b>(249, 101), kWhite);
    EXPECT_EQ(photo.at<cv::Vec3b>(249, 200), dark);
    // Between the bars, away from the spots, the rows are painted up to the block.
    EXPECT_EQ(photo.at<cv::Vec3b>(150, 290), kWhite);
    EXPECT_EQ(photo.at<cv::Vec3b>(150, 400), cv::Vec3b(230, 230, 230));
}

} // namespace
