// Auto-crop and black-edge removal on frames that look like photographs of pages: each case a
// scene with its true corners and page region, scored as a user would judge the photo.
#include "jiupian.h"
#include "photoscenes.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Renders each scene of the table with photoOfPage and scores what the outline detection, the
// black-edge removal and capture make of it against the scene's own page mask and corners. The
// outline travels through the global CutPoint, eight ints as four x, y pairs: detection fills it,
// cropScore and the crop in capture read it. So a score has to be taken before the next detection,
// and corners needed later are copied out and put back. Each test prints its figures ahead of the
// expectations on them, so that a passing run shows them too.
const cv::Size k2592(2592, 1944), k1600(1600, 1200), k1280(1280, 960);

// A portrait page of A4's shape, `share` of the frame's height tall.
cv::Size a4(cv::Size frame, double share) {
    // Both steps truncate: 0.75 of a 1600 x 1200 frame gives a height of 900 and a width of 636
    // (636.49). A share above 1 makes a page taller than the frame.
    const int height = int(frame.height * share);
    return {int(height / 1.414), height};
}

// The share is still taken of the frame's height, though it now sets the page's width: 0.62 of
// 2592 x 1944 gives a page of 1205 x 852.
cv::Size landscape(cv::Size frame, double share) {
    const cv::Size upright = a4(frame, share);
    return {upright.height, upright.width};
}

// The offsets are fractions of the frame, positive to the right and down. With dx -0.42 a 2592
// wide frame has the centre at x = 207, so a page 1031 wide runs about 300 pixels past the left
// border.
cv::Point2f middle(cv::Size frame, double dx = 0, double dy = 0) {
    return {float(frame.width * (0.5 + dx)), float(frame.height * (0.5 + dy))};
}

struct Case {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char *name;
    PhotoSetup setup;
};

// GoogleTest finds this by the argument's namespace, so it must stay in the same one as Case;
// without it a failure would show the struct's raw bytes.
void PrintTo(const Case &c, std::ostream *out) {
    *out << c.name;
}

PhotoSetup setup(cv::Size frame, cv::Size page, double tilt, cv::Point2f centre, Desk desk,
                 Light light, Content content, bool shadow = false, double perspective = 0,
                 int quality = 85, unsigned seed = 1) {
    // Filled by position, so the order must follow PhotoSetup's fields. The defaults serve the
    // short rows; a row that gives a seed has to spell out shadow, perspective and quality before
    // it.
    return {frame, page, tilt, centre, desk, light, content, shadow, perspective, quality, seed};
}

// Every row runs through all the tests of the suite, so a new one has to hold for the crop, the
// removal, the scaled decode and both together. The first two rows share the default seed 1; the
// others count on from 2.
const Case kCorpus[] = {
    {"dark_wood_clean",
     setup(k2592, a4(k2592, 0.78), 3, middle(k2592), Desk::DarkWood, Light::Even, Content::Text)},
    {"light_wood_tilted",
     setup(k2592, a4(k2592, 0.72), 19, middle(k2592), Desk::LightWood, Light::Even, Content::Text)},
    {"light_wood_lamp", setup(k1600, a4(k1600, 0.75), -8, middle(k1600, 0.04), Desk::LightWood,
                              Light::LampLeft, Content::DenseText, false, 0, 90, 2)},
    {"light_wood_dark_half", setup(k1280, a4(k1280, 0.8), 2, middle(k1280), Desk::LightWood,
                                   Light::DarkHalf, Content::Table, false, 0, 85, 3)},
    {"light_wood_keystone", setup(k2592, a4(k2592, 0.7), -5, middle(k2592, -0.05), Desk::LightWood,
                                  Light::LampLeft, Content::ColourHeader, false, 0.03, 85, 4)},
    {"pink_table", setup(k1280, a4(k1280, 0.78), 12, middle(k1280), Desk::Pink, Light::Even,
                         Content::Table, false, 0, 80, 5)},
    {"pink_vignette_photo", setup(k2592, a4(k2592, 0.74), -15, middle(k2592), Desk::Pink,
                                  Light::Vignette, Content::DarkPhoto, false, 0, 85, 6)},
    {"pink_lamp_shadow", setup(k1600, a4(k1600, 0.72), -20, middle(k1600), Desk::Pink,
                               Light::LampLeft, Content::DenseText, true, 0, 85, 7)},
    {"grey_header", setup(k1600, a4(k1600, 0.8), 5, middle(k1600), Desk::Grey, Light::Even,
                          Content::ColourHeader, false, 0, 85, 8)},
    {"grey_dark_half", setup(k2592, a4(k2592, 0.8), -4, middle(k2592), Desk::Grey, Light::DarkHalf,
                             Content::Text, false, 0, 85, 9)},
    {"grey_vignette_photo", setup(k1280, a4(k1280, 0.62), 30, middle(k1280), Desk::Grey,
                                  Light::Vignette, Content::DarkPhoto, false, 0, 90, 10)},
    {"black_dense", setup(k1280, a4(k1280, 0.82), 0, middle(k1280), Desk::Black, Light::Even,
                          Content::DenseText, false, 0, 85, 11)},
    {"black_lamp_table", setup(k2592, a4(k2592, 0.7), 20, middle(k2592), Desk::Black,
                               Light::LampLeft, Content::Table, false, 0, 85, 12)},
    {"black_shadow", setup(k1600, a4(k1600, 0.76), -12, middle(k1600), Desk::Black, Light::Even,
                           Content::Text, true, 0, 85, 13)},
    {"black_landscape", setup(k2592, landscape(k2592, 0.62), -6, middle(k2592), Desk::Black,
                              Light::Vignette, Content::DenseText, false, 0, 85, 14)},
    {"dark_wood_shadow_photo", setup(k2592, a4(k2592, 0.76), 7, middle(k2592), Desk::DarkWood,
                                     Light::Vignette, Content::DarkPhoto, true, 0, 85, 15)},
    {"dark_wood_forty", setup(k1600, a4(k1600, 0.6), 40, middle(k1600), Desk::DarkWood, Light::Even,
                              Content::Text, false, 0, 85, 16)},
    {"dark_wood_keystone", setup(k1600, a4(k1600, 0.78), -9, middle(k1600), Desk::DarkWood,
                                 Light::DarkHalf, Content::Table, false, 0.025, 85, 17)},
    {"cluttered_lamp", setup(k2592, a4(k2592, 0.62), -10, middle(k2592), Desk::Cluttered,
                             Light::LampLeft, Content::Text, false, 0, 85, 18)},
    {"cluttered_header", setup(k1280, a4(k1280, 0.6), 15, middle(k1280, 0.05), Desk::Cluttered,
                               Light::Even, Content::ColourHeader, false, 0, 80, 19)},
    {"receipt_dark_wood", setup(k1600, {260, 1000}, 6, middle(k1600), Desk::DarkWood, Light::Even,
                                Content::Receipt, false, 0, 85, 20)},
    {"receipt_grey", setup(k1280, {230, 780}, -18, middle(k1280), Desk::Grey, Light::Vignette,
                           Content::Receipt, false, 0, 85, 21)},
    {"out_of_frame_left", setup(k2592, a4(k2592, 0.75), 8, middle(k2592, -0.42), Desk::DarkWood,
                                Light::Even, Content::Text, false, 0, 85, 22)},
    {"taller_than_frame", setup(k1600, a4(k1600, 1.08), -3, middle(k1600), Desk::Black,
                                Light::LampLeft, Content::DenseText, false, 0, 85, 23)},
    {"small_page_pink", setup(k1280, a4(k1280, 0.42), -25, middle(k1280, 0.1, -0.05), Desk::Pink,
                              Light::Even, Content::Text, false, 0, 85, 24)},
    {"big_page_grey", setup(k2592, a4(k2592, 0.93), 1, middle(k2592), Desk::Grey, Light::LampLeft,
                            Content::Table, false, 0, 85, 25)},
    {"light_wood_shadow", setup(k1280, a4(k1280, 0.74), 10, middle(k1280), Desk::LightWood,
                                Light::Vignette, Content::DarkPhoto, true, 0, 85, 26)},
    {"grey_touching_bottom", setup(k1280, a4(k1280, 0.8), -2, middle(k1280, 0, 0.14), Desk::Grey,
                                   Light::Even, Content::Text, false, 0, 85, 27)},
    {"grey_shade_split", setup(k2592, a4(k2592, 0.78), 4, middle(k2592), Desk::Grey, Light::Shade,
                               Content::Text, false, 0, 85, 28)},
    {"black_shade_split", setup(k1280, a4(k1280, 0.8), -11, middle(k1280), Desk::Black,
                                Light::Shade, Content::DenseText, false, 0, 85, 29)},
    {"light_wood_shade", setup(k1600, a4(k1600, 0.74), 16, middle(k1600), Desk::LightWood,
                               Light::Shade, Content::Table, false, 0, 85, 30)},
    {"pink_spot_joined", setup(k1600, a4(k1600, 0.7), -6, middle(k1600, -0.05), Desk::Pink,
                               Light::Spot, Content::Text, false, 0, 85, 31)},
    {"grey_spot_joined", setup(k2592, a4(k2592, 0.7), 9, middle(k2592, -0.06), Desk::Grey,
                               Light::Spot, Content::ColourHeader, false, 0, 85, 32)},
    {"dark_wood_spot", setup(k1280, a4(k1280, 0.72), -14, middle(k1280, -0.05), Desk::DarkWood,
                             Light::Spot, Content::DarkPhoto, true, 0, 85, 33)},
};

// Only counts, so the caller must have cut part down to whole already. An empty whole gives 0, not
// a division by zero, and that fails a lower limit such as 0.95.
double share(const cv::Mat &part, const cv::Mat &whole) {
    const int total = cv::countNonZero(whole);
    return total == 0 ? 0 : double(cv::countNonZero(part)) / total;
}

// Degrees of the page's tilt, clockwise on screen: its top and bottom edges' mean lean.
double pageTilt(const std::array<cv::Point2f, 4> &c) {
    // The corners run top left, top right, bottom right, bottom left. Adding the two edges as
    // vectors averages their lean: (100, 10) and (100, -10), as perspective makes them, give 0. As
    // y grows downwards, a positive angle is clockwise.
    const cv::Point2f top = c[1] - c[0], bottom = c[2] - c[3];
    return std::atan2(top.y + bottom.y, top.x + bottom.x) * 180 / CV_PI;
}

// An angle taken modulo 90 into (-45, 45].
double quarterTurnRest(double degrees) {
    // fmod keeps the sign, so the value is between -90 and 90 here and one step of 90 is enough:
    // 91 gives 1, -89 gives 1, and -45 gives 45. A page lying on its side therefore counts as
    // upright.
    degrees = std::fmod(degrees, 90);
    if (degrees > 45)
        degrees -= 90;
    if (degrees <= -45)
        degrees += 90;
    return degrees;
}

struct CropScore {
    // kept and desk are shares from 0 to 1, residual is in degrees.
    double kept, desk, residual;
    // CropKeepsThePageUpright repeats these limits one by one, so that a failure names the figure
    // at fault; change both together.
    bool good() const { return kept >= 0.97 && desk <= 0.05 && std::fabs(residual) < 1; }
};

// The crop that the corners in CutPoint give: the page's share kept, the desk's share of the
// crop (within the frame), and the tilt left after the turn.
CropScore cropScore(const PhotoScene &scene) {
    std::vector<cv::Point> crop;
    // The polygon needs its corners in order around the outline, from whichever one it starts. If
    // CutPoint is still all zero it shrinks to the frame's corner, and kept comes out near 0.
    for (int i = 0; i < 4; ++i)
        crop.emplace_back(CutPoint[2 * i], CutPoint[2 * i + 1]);
    cv::Mat cropMask = cv::Mat::zeros(scene.page.size(), CV_8UC1);
    cv::fillConvexPoly(cropMask, crop, 255);
    int corners[8];
    std::copy(std::begin(CutPoint), std::end(CutPoint), corners);
    // The turn has to cancel the tilt: a page at 12 degrees turned by -12.4 leaves -0.4, and so
    // does a turn of 77.6, since 89.6 is brought down by 90.
    const double turn = GetAngle(corners);
    return {share(scene.page & cropMask, scene.page), share(cropMask & ~scene.page, cropMask),
            quarterTurnRest(pageTilt(scene.corners) + turn)};
}

struct EdgeScore {
    // A count and not a share: a single changed pixel of the page fails, while up to a twentieth
    // of the desk may stay unwhitened.
    int interiorChanged;
    double deskWhite;
};

// Black-edge removal on a B, G, R picture whose page region is `page`: page pixels a margin in
// from its edges that changed, and the share of the rest, a margin out, that became white.
EdgeScore edgeScore(const cv::Mat &bgr, const cv::Mat &page, int margin) {
    cv::Mat painted = bgr.clone();
    FN_DeleteBlackEdge(painted);
    // Reaches margin pixels each way. Eroding and dilating by it leaves a band along the page's
    // edge that is judged neither as page nor as desk.
    const cv::Mat kernel =
        cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * margin + 1, 2 * margin + 1});
    cv::Mat interior, near, changed, white;
    // The picture's border counts as an edge of the page.
    cv::erode(page, interior, kernel, {-1, -1}, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::dilate(page, near, kernel);
    cv::Mat diff;
    // Takes in pixels made darker as well as lighter; a plain unsigned subtraction would clip one
    // of the two to 0.
    cv::absdiff(painted, bgr, diff);
    cv::cvtColor(diff, changed, cv::COLOR_BGR2GRAY);
    // White means 255 in all three channels, so a desk that is merely bright does not count as
    // painted.
    cv::inRange(painted, cv::Scalar::all(255), cv::Scalar::all(255), white);
    return {cv::countNonZero(changed & interior), share(white & ~near, ~near)};
}

int pageMargin(const PhotoSetup &setup) {
    // 1.5 percent of the page's longer side: 1516 pixels give 23, 403 give 6. The minimum of 2
    // matters only for pages under 100 pixels long.
    return std::max(2, int(std::lround(0.015 * std::max(setup.page.width, setup.page.height))));
}

class Corpus : public testing::TestWithParam<Case> {};

TEST_P(Corpus, CropKeepsThePageUpright) {
    const PhotoScene scene = photoOfPage(GetParam().setup);
    // CutPoint outlives a test. Cleared, it cannot lend the outline of an earlier case to a
    // detection that writes none.
    std::fill(std::begin(CutPoint), std::end(CutPoint), 0);
    // As the grab loop does: the outline drawn on preview frames, the photo cut by it.
    cv::Mat preview = scene.rgb.clone();
    ASSERT_EQ(DrawingEdge(preview.data, preview.cols, preview.rows, 1), 0);
    const CropScore score = cropScore(scene);
    std::printf("crop %-24s kept %.3f desk %.3f residual %+.2f %s\n", GetParam().name, score.kept,
                score.desk, score.residual, score.good() ? "good" : "BAD");
    EXPECT_GE(score.kept, 0.97);
    EXPECT_LE(score.desk, 0.05);
    EXPECT_LT(std::fabs(score.residual), 1.0);
}

TEST_P(Corpus, BlackEdgeWhitensTheDeskAndKeepsThePage) {
    const PhotoScene scene = photoOfPage(GetParam().setup);
    cv::Mat bgr;
    cv::cvtColor(scene.rgb, bgr, cv::COLOR_RGB2BGR);
    const EdgeScore score = edgeScore(bgr, scene.page, pageMargin(GetParam().setup));
    std::printf("edge %-24s interior changed %d desk white %.3f %s\n", GetParam().name,
                score.interiorChanged, score.deskWhite,
                score.interiorChanged == 0 && score.deskWhite >= 0.95 ? "good" : "BAD");
    EXPECT_EQ(score.interiorChanged, 0);
    EXPECT_GE(score.deskWhite, 0.95);
}

// With auto-crop on, frames that only the preview needs are decoded at a quarter or a half of
// their size and the outline found on the quarter-size image made from that, unless the full
// decode must decide: then the outline is the full decode's. Found there, its corners lie
// within 4 frame pixels of those of the full decode, in the same order, and the crop is as good.
TEST_P(Corpus, OutlineFromThePreviewsDecodeIsTheFullDecodes) {
    const PhotoScene scene = photoOfPage(GetParam().setup);
    cv::Mat bgr;
    cv::cvtColor(scene.rgb, bgr, cv::COLOR_RGB2BGR);
    std::vector<unsigned char> jpeg;
    // The full and the scaled decodes read these same bytes, so a difference between their
    // outlines comes from the decoding size and not from the compression.
    ASSERT_TRUE(
        cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, GetParam().setup.jpegQuality}));
    const cv::Size size = scene.rgb.size();
    cv::Mat full(size, CV_8UC3);
    ASSERT_EQ(Mjpeg2RgbConvertEx(jpeg.data(), int(jpeg.size()), full), 0);
    ASSERT_EQ(DrawingEdge(full.data, full.cols, full.rows, 1), 0);
    int expected[8];
    std::copy(std::begin(CutPoint), std::end(CutPoint), expected);
    const bool good = cropScore(scene).good();
    for (const int eighths : {2, 4}) {
        // Rounds up, so that a partial last row or column has room: 961 rows at 2 eighths need
        // 241. The corpus's frames divide evenly, as 1944 to 486.
        cv::Mat scaled((size.height * eighths + 7) / 8, (size.width * eighths + 7) / 8, CV_8UC4);
        ASSERT_EQ(Mjpeg2Rgb32ConvertEx(jpeg.data(), int(jpeg.size()), scaled, 8, eighths), 0);
        // The full decode's corners are still in CutPoint; left there, an outline that was never
        // written would compare as a perfect match.
        std::fill(std::begin(CutPoint), std::end(CutPoint), 0);
        // Takes the full frame's size as well, because the corners are compared in full-frame
        // pixels.
        const int found = DrawingEdgeScaled(scaled, eighths, size.width, size.height, 1);
        ASSERT_GE(found, 0);
        // No outline is settled at this size, so there are no corners to compare; the printed line
        // records it.
        if (found == 1) {
            std::printf("scaled %-24s %d eighths: the full decode decides\n", GetParam().name,
                        eighths);
            continue;
        }
        // Corners are paired by index, so the same outline begun at another corner comes out far
        // apart. The distance is straight-line: 3 pixels off both ways is 4.24 and fails.
        double apart = 0;
        for (int i = 0; i < 4; ++i)
            apart = std::max(apart, std::hypot(CutPoint[2 * i] - expected[2 * i],
                                               CutPoint[2 * i + 1] - expected[2 * i + 1]));
        std::printf("scaled %-24s %d eighths: corners at most %.1f px from the full decode's\n",
                    GetParam().name, eighths, apart);
        EXPECT_LE(apart, 4.0) << eighths << " eighths";
        // Asks for the same verdict, not a good one: how well the full decode crops is not judged
        // here.
        EXPECT_EQ(cropScore(scene).good(), good) << eighths << " eighths";
    }
}

// The photo that capture writes with crop on, B, G, R as the file holds it.
cv::Mat croppedPhoto(const cv::Mat &frame, bool delBlackEdge, const int (&corners)[8]) {
    // capture cuts by the global, so it is set anew for each call and all the photos of a case
    // share one crop.
    std::copy(std::begin(corners), std::end(corners), CutPoint);
    // The extension selects the format, and PNG is lossless, so two photos differ only by what was
    // painted. The 4 passed to mkstemps is the length of ".png".
    char path[] = "/tmp/corpustest.XXXXXX.png";
    close(mkstemps(path, 4));
    cv::Mat photo;
    // On failure the photo stays empty, which the caller's checks on emptiness and size catch.
    if (capture(path, 1, delBlackEdge, frame.clone()) == 0)
        photo = cv::imread(path, cv::IMREAD_COLOR);
    unlink(path);
    return photo;
}

TEST_P(Corpus, CroppedPhotoKeepsThePageAndWhitensTheRest) {
    // Auto-crop and black-edge removal together, as a user has them: the page's region in the
    // photo is the same crop of the page's mask.
    const PhotoScene scene = photoOfPage(GetParam().setup);
    cv::Mat preview = scene.rgb.clone();
    ASSERT_EQ(DrawingEdge(preview.data, preview.cols, preview.rows, 1), 0);
    int corners[8];
    std::copy(std::begin(CutPoint), std::end(CutPoint), corners);
    cv::Mat maskFrame;
    cv::cvtColor(scene.page, maskFrame, cv::COLOR_GRAY2RGB);
    // The mask goes through the same cut as the photo, so the two line up pixel for pixel. Removal
    // stays off for it: its black surroundings would turn white like the page.
    const cv::Mat plain = croppedPhoto(scene.rgb, false, corners),
                  painted = croppedPhoto(scene.rgb, true, corners),
                  pageRgb = croppedPhoto(maskFrame, false, corners);
    ASSERT_FALSE(plain.empty());
    // The masks and differences below need pictures of equal size; this also stops the test if a
    // later photo came back empty.
    ASSERT_EQ(painted.size(), plain.size());
    ASSERT_EQ(pageRgb.size(), plain.size());
    cv::Mat page;
    cv::cvtColor(pageRgb, page, cv::COLOR_BGR2GRAY);
    // Turning can blend the mask's edge into greys; this makes it plain page or not page again.
    cv::threshold(page, page, 127, 255, cv::THRESH_BINARY);
    const int margin = pageMargin(GetParam().setup);
    const cv::Mat kernel =
        cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * margin + 1, 2 * margin + 1});
    cv::Mat interior, near, diff, changed, white;
    cv::erode(page, interior, kernel, {-1, -1}, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::dilate(page, near, kernel);
    cv::absdiff(painted, plain, diff);
    cv::cvtColor(diff, changed, cv::COLOR_BGR2GRAY);
    cv::inRange(painted, cv::Scalar::all(255), cv::Scalar::all(255), white);
    const int interiorChanged = cv::countNonZero(changed & interior);
    // A tight crop may leave nothing beyond the margin. share then returns 0, which is why the
    // whiteness is expected only above 1 percent of the photo.
    const double around = double(cv::countNonZero(~near)) / double(page.total());
    const double aroundWhite = share(white & ~near, ~near);
    std::printf("cropped %-24s interior changed %d around %.3f of it white %.3f\n", GetParam().name,
                interiorChanged, around, aroundWhite);
    EXPECT_EQ(interiorChanged, 0);
    // Desk and black border, where the crop holds more than slivers of them.
    if (around > 0.01)
        EXPECT_GE(aroundWhite, 0.95);
}

// The row's name ends the test's name, as in Photos/Corpus.CropKeepsThePageUpright/grey_header, so
// one scene can be run by a filter.
INSTANTIATE_TEST_SUITE_P(Photos, Corpus, testing::ValuesIn(kCorpus),
                         [](const testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
