// Black-edge removal on photographs: it never paints a page, paints every line that holds no
// page, treats mirrored photos alike, keeps two pages and whitens the desk between them, and
// leaves a photo alone when it cannot tell a page in it.
#include "jiupian.h"
#include "logcapture.h"
#include "photoscenes.h"
#include "scenes.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <functional>
#include <ostream>
#include <string>

namespace {

int differingValues(const cv::Mat &a, const cv::Mat &b) {
    return cv::countNonZero(cv::Mat(a != b).reshape(1));
}

cv::Mat whiteMask(const cv::Mat &picture) {
    cv::Mat white;
    cv::inRange(picture, cv::Scalar::all(255), cv::Scalar::all(255), white);
    return white;
}

// A picture and where its pages lie, made when the case runs.
struct Picture {
    cv::Mat rgb;
    cv::Mat pages; // 255 on the pages
};

struct PictureCase {
    const char *name;
    std::function<Picture()> make;
};

void PrintTo(const PictureCase &c, std::ostream *out) {
    *out << c.name;
}

Picture fromScene(const PhotoScene &scene) {
    return {scene.rgb, scene.page};
}

Picture cleanPage() {
    const PageScene scene = pageOnDesk({640, 480}, {360, 400}, 6, {330, 240});
    Picture picture{scene.rgb, cv::Mat::zeros(scene.rgb.size(), CV_8UC1)};
    std::vector<cv::Point> corners;
    for (const cv::Point2f c : scene.corners)
        corners.emplace_back(cvRound(c.x), cvRound(c.y));
    cv::fillConvexPoly(picture.pages, corners, 255);
    return picture;
}

Picture lightDesk() {
    return fromScene(photoOfPage({{1280, 960},
                                  {500, 700},
                                  14,
                                  {620, 470},
                                  Desk::LightWood,
                                  Light::LampLeft,
                                  Content::DenseText}));
}

Picture splitByShade() {
    return fromScene(photoOfPage({{1280, 960},
                                  {540, 760},
                                  -7,
                                  {650, 480},
                                  Desk::Grey,
                                  Light::DarkHalf,
                                  Content::Table,
                                  false,
                                  0,
                                  85,
                                  3}));
}

Picture pastTheLeftBorder() {
    return fromScene(photoOfPage({{1280, 960},
                                  {520, 740},
                                  9,
                                  {120, 480},
                                  Desk::DarkWood,
                                  Light::Even,
                                  Content::Text,
                                  false,
                                  0,
                                  85,
                                  4}));
}

// Two sheets turned against each other on one desk, with desk between them on every row and
// column that meets both.
Picture twoPages() {
    const PhotoSetup left{{1280, 960},   {400, 560}, 8, {330, 470}, Desk::Pink, Light::Vignette,
                          Content::Text, false,      0, 0,          5};
    PhotoSetup right = left;
    right.tilt = -10;
    right.centre = {930, 490};
    right.content = Content::Table;
    const PhotoScene a = photoOfPage(left), b = photoOfPage(right);
    Picture picture{a.rgb.clone(), a.page | b.page};
    b.rgb.copyTo(picture.rgb, b.page);
    return picture;
}

const PictureCase kPictures[] = {
    {"clean_page", cleanPage},        {"light_desk", lightDesk},
    {"split_by_shade", splitByShade}, {"past_the_left_border", pastTheLeftBorder},
    {"two_pages", twoPages},
};

class BlackEdgePhoto : public testing::TestWithParam<PictureCase> {};

TEST_P(BlackEdgePhoto, PagesStayDeskAroundThemGoesWhite) {
    const Picture picture = GetParam().make();
    cv::Mat photo = picture.rgb.clone();
    FN_DeleteBlackEdge(photo);
    // The page's edge is known to a few pixels: its inside 6 pixels in, its surroundings from
    // 12 pixels out.
    cv::Mat interior, near;
    cv::erode(picture.pages, interior, cv::Mat::ones(13, 13, CV_8UC1), {-1, -1}, 1,
              cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::dilate(picture.pages, near, cv::Mat::ones(25, 25, CV_8UC1));
    cv::Mat changed;
    cv::cvtColor(cv::Mat(photo != picture.rgb), changed, cv::COLOR_RGB2GRAY);
    EXPECT_EQ(cv::countNonZero(changed & interior), 0) << "page pixels painted";
    // The desk is white, between two pages too.
    EXPECT_EQ(cv::countNonZero(~near & ~whiteMask(photo)), 0) << "desk left";
}

TEST_P(BlackEdgePhoto, LinesWithoutAPageAreWhiteFromEndToEnd) {
    const Picture picture = GetParam().make();
    cv::Mat photo = picture.rgb.clone();
    FN_DeleteBlackEdge(photo);
    const cv::Mat white = whiteMask(photo);
    cv::Mat rowsWithPage, columnsWithPage;
    cv::reduce(picture.pages, rowsWithPage, 1, cv::REDUCE_MAX);
    cv::reduce(picture.pages, columnsWithPage, 0, cv::REDUCE_MAX);
    // A line a few pixels from the nearest page, so that the page's soft edge is not on it.
    cv::dilate(rowsWithPage, rowsWithPage, cv::Mat::ones(25, 1, CV_8UC1));
    cv::dilate(columnsWithPage, columnsWithPage, cv::Mat::ones(1, 25, CV_8UC1));
    int lines = 0;
    for (int y = 0; y < photo.rows; ++y)
        if (rowsWithPage.at<unsigned char>(y) == 0) {
            ++lines;
            EXPECT_EQ(cv::countNonZero(white.row(y)), photo.cols) << "row " << y;
        }
    for (int x = 0; x < photo.cols; ++x)
        if (columnsWithPage.at<unsigned char>(x) == 0) {
            ++lines;
            EXPECT_EQ(cv::countNonZero(white.col(x)), photo.rows) << "column " << x;
        }
    EXPECT_GT(lines, 0) << "the picture has no line without a page";
}

TEST_P(BlackEdgePhoto, MirroredPhotoGivesTheMirroredResult) {
    const Picture picture = GetParam().make();
    cv::Mat photo = picture.rgb.clone();
    FN_DeleteBlackEdge(photo);
    for (const int axis : {1, 0}) { // left to right, top to bottom
        cv::Mat mirrored;
        cv::flip(picture.rgb, mirrored, axis);
        FN_DeleteBlackEdge(mirrored);
        cv::flip(mirrored, mirrored, axis);
        EXPECT_EQ(differingValues(mirrored, photo), 0) << (axis == 1 ? "left-right" : "up-down");
    }
}

INSTANTIATE_TEST_SUITE_P(Photos, BlackEdgePhoto, testing::ValuesIn(kPictures),
                         [](const testing::TestParamInfo<PictureCase> &info) {
                             return std::string(info.param.name);
                         });

cv::Mat wholePage() {
    // Paper with print over all of the picture: a cropped photo with nothing around the page.
    PhotoScene scene = photoOfPage(
        {{640, 480}, {760, 600}, 0, {320, 240}, Desk::Black, Light::Vignette, Content::DenseText});
    return scene.rgb;
}

cv::Mat flatGrey() {
    return cv::Mat(300, 400, CV_8UC3, cv::Scalar(128, 128, 128));
}

cv::Mat noise() {
    cv::Mat rgb(300, 400, CV_8UC3);
    cv::randu(rgb, 0, 256);
    return rgb;
}

struct Undecided {
    const char *name;
    cv::Mat (*make)();
};

void PrintTo(const Undecided &c, std::ostream *out) {
    *out << c.name;
}

class NoPageToldApart : public testing::TestWithParam<Undecided> {};

TEST_P(NoPageToldApart, PhotoIsKeptAsItIsAndTheLogSaysSo) {
    const cv::Mat picture = GetParam().make();
    cv::Mat photo = picture.clone();
    LogCapture log;
    FN_DeleteBlackEdge(photo);
    EXPECT_EQ(differingValues(photo, picture), 0);
    EXPECT_EQ(log.startingWith("black edge: no page told apart").size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Photos, NoPageToldApart,
                         testing::Values(Undecided{"whole_page", wholePage},
                                         Undecided{"flat_grey", flatGrey},
                                         Undecided{"noise", noise}),
                         [](const testing::TestParamInfo<Undecided> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
