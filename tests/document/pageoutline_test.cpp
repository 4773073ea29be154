// The outline on photographs: where the bright region is the page, exactly its rectangle; where
// it plainly is not (a light desk, a shade splitting the page, desk joined to it), the page found
// by its edges; the live outline is the one the photo uses.
#include "jiupian.h"
#include "photoscenes.h"
#include "scenes.h"
#include "storedcorners.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

// A setup with the CutPoint values it must give, x and y in turn: the lowest corner first, then
// clockwise on screen. In dark_wood that first corner is the page's bottom right, (1789, 1754); in
// receipt_grey, turned by -18, it is the bottom left, (649, 883).
struct Known {
    const char *name;
    PhotoSetup setup;
    Corners corners; // as the bright-region detector alone finds them
};

// GoogleTest finds this by the argument's type, so a failing case shows its name instead of the
// struct's raw bytes.
void PrintTo(const Known &c, std::ostream *out) {
    *out << c.name;
}

class BrightRegionIsThePage : public testing::TestWithParam<Known> {};

// The comparison has no tolerance: a random draw added or moved in photoOfPage can shift these
// numbers though the detector is unchanged.
TEST_P(BrightRegionIsThePage, CornersAreExactlyItsRectangle) {
    cv::Mat frame = photoOfPage(GetParam().setup).rgb;
    ASSERT_EQ(DrawingEdge(frame.data, frame.cols, frame.rows, 1), 0);
    EXPECT_EQ(storedCutPoint(), GetParam().corners);
}

// The setups are filled by position, so a field inserted in the middle of PhotoSetup would shift
// the values behind it; dark_wood stops after the content and takes the defaults for the rest.
// past_the_left_edge expects x = -198: a corner off the frame is stored where it lies, not clipped
// to 0.
INSTANTIATE_TEST_SUITE_P(Photos, BrightRegionIsThePage,
                         testing::Values(Known{"dark_wood",
                                               {{2592, 1944},
                                                {1072, 1516},
                                                3,
                                                {1296, 972},
                                                Desk::DarkWood,
                                                Light::Even,
                                                Content::Text},
                                               {1789, 1754, 719, 1698, 798, 185, 1868, 241}},
                                         Known{"black_dense",
                                               {{1280, 960},
                                                {556, 787},
                                                0,
                                                {640, 480},
                                                Desk::Black,
                                                Light::Even,
                                                Content::DenseText,
                                                false,
                                                0,
                                                85,
                                                11},
                                               {916, 868, 360, 868, 360, 88, 916, 88}},
                                         Known{"receipt_grey",
                                               {{1280, 960},
                                                {230, 780},
                                                -18,
                                                {640, 480},
                                                Desk::Grey,
                                                Light::Vignette,
                                                Content::Receipt,
                                                false,
                                                0,
                                                85,
                                                21},
                                               {649, 883, 408, 143, 626, 72, 867, 813}},
                                         Known{"past_the_left_edge",
                                               {{2592, 1944},
                                                {1031, 1458},
                                                8,
                                                {207.36f, 972},
                                                Desk::DarkWood,
                                                Light::Even,
                                                Content::Text,
                                                false,
                                                0,
                                                85,
                                                22},
                                               {614, 1763, -198, 1648, 4, 205, 817, 320}}),
                         [](const testing::TestParamInfo<Known> &info) {
                             return std::string(info.param.name);
                         });

// No expected corners here: the truth is what photoOfPage reports for the setup.
struct Hard {
    const char *name;
    PhotoSetup setup;
};

void PrintTo(const Hard &c, std::ostream *out) {
    *out << c.name;
}

// Reads the shared CutPoint, so it must follow the DrawingEdge call whose result is wanted; the
// next call stores its own. The stored order is kept, as neighbours in the list are taken as the
// ends of a side below.
std::vector<cv::Point2f> storedPoints() {
    std::vector<cv::Point2f> points;
    for (int i = 0; i < 4; ++i)
        points.emplace_back(float(CutPoint[2 * i]), float(CutPoint[2 * i + 1]));
    return points;
}

class BrightRegionIsNotThePage : public testing::TestWithParam<Hard> {};

TEST_P(BrightRegionIsNotThePage, PageFoundByItsEdges) {
    const PhotoScene scene = photoOfPage(GetParam().setup);
    cv::Mat frame = scene.rgb.clone();
    ASSERT_EQ(DrawingEdge(frame.data, frame.cols, frame.rows, 0), 0);
    const std::vector<cv::Point2f> found = storedPoints();
    // Each true corner has a stored one within a quarter-size image's few pixels.
    const float tolerance = 0.012f * float(frame.cols);
    // For light_desk the limit is 0.012 x 1600 = 19.2 pixels, for the 1280-wide frames 15.4. The
    // pages' sides are hundreds of pixels long, so one stored corner cannot serve two true ones,
    // and the order of the stored corners plays no part.
    for (const cv::Point2f truth : scene.corners) {
        double nearest = 1e9;
        for (const cv::Point2f corner : found)
            nearest = std::min(nearest, cv::norm(truth - corner));
        EXPECT_LE(nearest, tolerance) << "true corner " << truth;
    }
}

TEST_P(BrightRegionIsNotThePage, LiveOutlineIsTheOneThePhotoUses) {
    const PhotoScene scene = photoOfPage(GetParam().setup);
    cv::Mat preview = scene.rgb.clone();
    ASSERT_EQ(DrawingEdge(preview.data, preview.cols, preview.rows, 1), 0);
    const std::vector<cv::Point2f> found = storedPoints();
    cv::Mat green;
    cv::inRange(preview, cv::Scalar(0, 255, 0), cv::Scalar(0, 255, 0), green);
    // Stops here if nothing was drawn, as an empty list would leave astray at 0 and pass the next
    // check.
    ASSERT_GT(cv::countNonZero(green), 0);
    // Every green pixel lies on the stored rectangle's sides (6 pixels wide), and every side
    // inside the frame is drawn along its length.
    std::vector<cv::Point> greenPixels;
    cv::findNonZero(green, greenPixels);
    int astray = 0;
    // The distance is positive inside the rectangle and negative outside, hence the fabs. Half of
    // the six pixels is 3, so a limit of 5 leaves 2 for rounding and line ends.
    for (const cv::Point p : greenPixels)
        astray += std::fabs(cv::pointPolygonTest(found, cv::Point2f(p), true)) > 5;
    EXPECT_EQ(astray, 0);
    for (int i = 0; i < 4; ++i) {
        // The modulo closes the ring: side 3 runs from corner 3 back to corner 0.
        const cv::Point2f a = found[size_t(i)], b = found[size_t((i + 1) % 4)];
        int inside = 0, drawn = 0;
        // 19 samples from 0.05 to 0.95 of the side, clear of the corners. The bound is 0.96
        // because the summed floats may land slightly above 0.95.
        for (float t = 0.05f; t < 0.96f; t += 0.05f) {
            const cv::Point p(cvRound(a.x + (b.x - a.x) * t), cvRound(a.y + (b.y - a.y) * t));
            if (p.x < 0 || p.y < 0 || p.x >= green.cols || p.y >= green.rows)
                continue;
            // Counted after the bounds test, since at() must not be given a point off the mask. A
            // side wholly off the frame gives 0 of 0 and passes.
            ++inside;
            drawn += green.at<unsigned char>(p) != 0;
        }
        EXPECT_EQ(drawn, inside) << "side " << i;
    }
}

// Brightness alone does not part page from desk in these. In light_desk the red of the desk at the
// left edge is about 206 x 1.02 = 210, that of the paper near the page's right side 243 x 0.61 =
// 148. In shade_splits_the_page the shaded paper, 243 x 0.52 = 126, is darker than the lit desk,
// 132 x 1.02 = 135.
INSTANTIATE_TEST_SUITE_P(Photos, BrightRegionIsNotThePage,
                         testing::Values(Hard{"light_desk",
                                              {{1600, 1200},
                                               {636, 900},
                                               -8,
                                               {864, 600},
                                               Desk::LightWood,
                                               Light::LampLeft,
                                               Content::DenseText,
                                               false,
                                               0,
                                               90,
                                               2}},
                                         Hard{"shade_splits_the_page",
                                              {{1280, 960},
                                               {540, 760},
                                               4,
                                               {640, 480},
                                               Desk::Grey,
                                               Light::Shade,
                                               Content::Text,
                                               false,
                                               0,
                                               85,
                                               28}},
                                         Hard{"desk_joined_to_the_page",
                                              {{1280, 960},
                                               {470, 670},
                                               -6,
                                               {580, 480},
                                               Desk::Pink,
                                               Light::Spot,
                                               Content::Text,
                                               false,
                                               0,
                                               85,
                                               31}}),
                         [](const testing::TestParamInfo<Hard> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
