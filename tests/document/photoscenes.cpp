/*
 * Paints a synthetic photograph of a page on a desk and returns it with the page's true corners
 * and a mask of the page. photoOfPage places the corners, has the helpers make desk, clutter,
 * print and light, blends these as floats, and ends with blur, noise and an optional JPEG round
 * trip. One random generator, seeded from the setup, is handed by reference through the helpers,
 * so a draw added, dropped or moved changes whatever is drawn after it. Colours run R, G, B except
 * around the JPEG codec.
 */
#include "photoscenes.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

// Smooth random values in about -1..1 over size, varying over `cells` cells across its width.
cv::Mat smoothField(cv::Size size, int cells, cv::RNG &rng) {
    // Rows of cells follow the frame's shape so that cells stay about square: 6 cells over 2592 x
    // 1944 give 6 x 1944 / 2592 = 4 rows, and a grid of 7 x 5 values. At least 2 each way, however
    // flat the size.
    const int across = std::max(2, cells),
              down = std::max(2, cells * size.height / std::max(1, size.width));
    cv::Mat coarse(down + 1, across + 1, CV_32FC1);
    rng.fill(coarse, cv::RNG::UNIFORM, -1.0, 1.0);
    cv::Mat field;
    // Cubic interpolation leaves no creases at the grid lines but can overshoot, so a value may
    // pass 1 or -1 slightly; callers must clamp where it matters.
    cv::resize(coarse, field, size, 0, 0, cv::INTER_CUBIC);
    return field;
}

cv::Vec3f colour(double r, double g, double b) {
    return cv::Vec3f(float(r), float(g), float(b));
}

// The desk, R, G, B floats, its texture at the same scale relative to the frame at any size.
cv::Mat deskTexture(const PhotoSetup &setup, cv::RNG &rng) {
    const cv::Size size = setup.frame;
    // Patterns are computed in u and v, the largest frame's pixels: at a width of 1280 s is 0.494,
    // and x = 640 gives u = 1296, the middle in both. Without this the grain would look coarser in
    // a small frame.
    const double s = size.width / 2592.0; // frame pixels per pixel of the largest frame
    // mottle has to be drawn before fine; swapping them gives every setup another desk.
    const cv::Mat mottle = smoothField(size, 6, rng), fine = smoothField(size, 160, rng);
    cv::Mat out(size, CV_32FC3);
    const bool wood = setup.desk == Desk::LightWood || setup.desk == Desk::DarkWood ||
                      setup.desk == Desk::Cluttered;
    // The boards lie across the frame, so this width is counted in rows: 520 x 0.494 = 257 at a
    // frame width of 1280.
    const double plank = 520 * s; // boards' width
    for (int y = 0; y < size.height; ++y) {
        auto *row = out.ptr<cv::Vec3f>(y);
        const float *m = mottle.ptr<float>(y), *f = fine.ptr<float>(y);
        for (int x = 0; x < size.width; ++x) {
            const double u = x / s, v = y / s;
            double t = 0;
            cv::Vec3f base, swing;
            if (wood) {
                // Grain along the boards, its rings bent by a slow wave; a dark seam between
                // boards.
                const double ring = std::sin(
                    (v + 14 * std::sin(u * 0.0041) + 5 * std::sin(u * 0.017 + v * 0.003)) * 0.16);
                const double streak = std::sin(v * 0.9 + 2 * std::sin(u * 0.05));
                // The weights add up to about 1.5, so light wood's red stays near 206 +/- 30
                // outside the seams.
                t = 0.7 * ring + 0.15 * streak + 0.4 * m[x] + 0.25 * f[x];
                // Rows down from the board's upper edge. u stays below 2592, so the sine's
                // argument stays below pi and the sum is never negative; fmod would otherwise
                // return a negative remainder, which would pass as a seam.
                const double seam = std::fmod(v + 7 * std::sin(u * 0.001), 520.0) / 520.0 * plank;
                if (seam < 3 * s)
                    t -= 1.6;
                if (setup.desk == Desk::LightWood) {
                    base = colour(206, 168, 118);
                    swing = colour(20, 18, 16);
                } else {
                    // Cluttered comes here too: it has the dark boards, and photoOfPage lays the
                    // things on them afterwards.
                    base = colour(104, 66, 40);
                    swing = colour(22, 15, 10);
                }
            } else if (setup.desk == Desk::Pink) {
                // A cloth mat: a fine weave and some mottling.
                t = 0.35 * std::sin(u * 1.3) * std::sin(v * 1.3) + 0.5 * m[x] + 0.3 * f[x];
                base = colour(226, 152, 168);
                swing = colour(12, 10, 10);
            } else if (setup.desk == Desk::Grey) {
                // Laminate: speckle on a slightly uneven grey.
                t = 0.35 * m[x] + 0.6 * f[x];
                base = colour(132, 132, 136);
                swing = colour(10, 10, 10);
            } else {
                // Black, and whatever other desk is not named above.
                t = 0.4 * std::sin(u * 1.1) * std::sin(v * 1.1) + 0.4 * m[x] + 0.4 * f[x];
                base = colour(30, 29, 33);
                swing = colour(7, 7, 7);
            }
            // Left unclamped in float; the limit to 0..255 comes when photoOfPage converts the
            // finished photo to bytes.
            row[x] = base + swing * float(t);
        }
    }
    return out;
}

// Things lying on the desk beside the page: a pen, a note, a phone, a coin, a mug seen from
// above. Each keeps clear of the page.
void clutter(cv::Mat &desk, const cv::Mat &page, cv::RNG &rng) {
    // Each thing gets up to 40 random places and is left out if none is free. The number of draws
    // thus depends on how often a place is refused, which also changes the print and noise drawn
    // later.
    const int w = desk.cols;
    cv::Mat keepOut;
    // The kernel's width is split over both sides of the page: at w = 2592 it is 64 pixels, so
    // things stay about 32 away from the page.
    cv::dilate(page, keepOut, cv::getStructuringElement(cv::MORPH_ELLIPSE, {w / 40, w / 40}));
    for (int thing = 0; thing < 5; ++thing) {
        for (int attempt = 0; attempt < 40; ++attempt) {
            // A fresh mask for each attempt, or the shape of a refused place would still be in it.
            cv::Mat shape = cv::Mat::zeros(desk.size(), CV_8UC1);
            // Only the centre is kept inside the frame; a long pen near the border may run out of
            // it.
            const cv::Point2f at(float(rng.uniform(0.05, 0.95) * w),
                                 float(rng.uniform(0.05, 0.95) * desk.rows));
            const float angle = float(rng.uniform(0.0, 180.0));
            cv::Scalar fill;
            if (thing == 0) {
                cv::Point2f p[4];
                cv::RotatedRect(at, cv::Size2f(w * 0.2f, w * 0.011f), angle).points(p);
                std::vector<cv::Point> poly(p, p + 4);
                cv::fillConvexPoly(shape, poly, 255, cv::LINE_AA);
                fill = cv::Scalar(30, 50, 150);
            } else if (thing == 1) {
                cv::Point2f p[4];
                cv::RotatedRect(at, cv::Size2f(w * 0.09f, w * 0.09f), angle).points(p);
                std::vector<cv::Point> poly(p, p + 4);
                cv::fillConvexPoly(shape, poly, 255, cv::LINE_AA);
                fill = cv::Scalar(242, 222, 88);
            } else if (thing == 2) {
                cv::Point2f p[4];
                cv::RotatedRect(at, cv::Size2f(w * 0.06f, w * 0.12f), angle).points(p);
                std::vector<cv::Point> poly(p, p + 4);
                cv::fillConvexPoly(shape, poly, 255, cv::LINE_AA);
                fill = cv::Scalar(22, 22, 26);
            } else if (thing == 3) {
                cv::circle(shape, at, w / 70, 255, cv::FILLED, cv::LINE_AA);
                fill = cv::Scalar(168, 150, 110);
            } else {
                cv::circle(shape, at, w / 22, 255, cv::FILLED, cv::LINE_AA);
                fill = cv::Scalar(236, 234, 230);
            }
            // Any overlap counts, even a faint antialiased edge pixel, and nothing has been
            // painted yet, so a refused place leaves no trace on the desk.
            if (cv::countNonZero(shape & keepOut) > 0)
                continue;
            cv::Mat alpha;
            shape.convertTo(alpha, CV_32F, 1 / 255.0);
            for (int y = 0; y < desk.rows; ++y) {
                auto *d = desk.ptr<cv::Vec3f>(y);
                const float *a = alpha.ptr<float>(y);
                for (int x = 0; x < desk.cols; ++x)
                    if (a[x] > 0) {
                        cv::Vec3f c = cv::Vec3f(float(fill[0]), float(fill[1]), float(fill[2]));
                        // The mug holds coffee.
                        if (thing == 4 && std::hypot(x - at.x, y - at.y) < w / 30.0)
                            c = cv::Vec3f(70, 45, 30);
                        // An edge pixel with mask value 128 takes about half the thing's colour
                        // and half the desk's.
                        d[x] = d[x] * (1 - a[x]) + c * a[x];
                    }
            }
            // Later things must keep off this one as well, though without the margin that the page
            // has.
            keepOut |= shape;
            break;
        }
    }
}

std::string words(cv::RNG &rng, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            text += ' ';
        // The upper bounds of uniform are exclusive for integers: 2 to 8 letters, from a to z.
        for (int n = rng.uniform(2, 9); n > 0; --n)
            text += char('a' + rng.uniform(0, 26));
    }
    return text;
}

// Lines of text in [left, right) from top down to bottom, letters `height` pixels high.
void textLines(cv::Mat &page, cv::Rect area, double height, double spacing, cv::RNG &rng,
               bool centred = false) {
    const double scale = height / 22.0; // Hershey simplex capitals are about 22 units high
    const int thickness = std::max(1, int(std::lround(height / 9)));
    // Letters 16 pixels high at spacing 1.9 give a step of 30. The minimum of 2 matters for tiny
    // letters: a step of 0 would never leave the loop below.
    const int step = std::max(2, int(height * spacing));
    // y is the baseline, as putText takes it, so the first one lies a letter's height down and the
    // capitals stay inside the area. An area lower than one letter gets no text.
    for (int y = area.y + int(height); y < area.y + area.height; y += step) {
        std::string line;
        int width = 0, baseline = 0;
        const int target = centred ? int(area.width * rng.uniform(0.4, 0.9)) : area.width;
        // The last line of a paragraph is short, and so is now and then another.
        const int wanted = rng.uniform(0, 7) == 0 ? target / 2 : target;
        // Adds words until one no longer fits; that word is dropped, but its draws are spent. If
        // even the first is too wide, the line stays empty and width 0, and nothing is drawn.
        while (true) {
            const std::string next = line + (line.empty() ? "" : " ") + words(rng, 1);
            const int w =
                cv::getTextSize(next, cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &baseline).width;
            if (w > wanted)
                break;
            line = next;
            // Kept in step with line, not with the refused next, because centring needs the width
            // of what is printed.
            width = w;
        }
        const int x = centred ? area.x + (area.width - width) / 2 : area.x;
        cv::putText(page, line, cv::Point(x, y), cv::FONT_HERSHEY_SIMPLEX, scale,
                    cv::Scalar(38, 36, 40), thickness, cv::LINE_AA);
    }
}

// The upright page with its print, R, G, B bytes.
cv::Mat printedPage(const PhotoSetup &setup, cv::RNG &rng) {
    const cv::Size size = setup.page;
    const bool receipt = setup.content == Content::Receipt;
    cv::Mat page(size, CV_8UC3, receipt ? cv::Scalar(236, 237, 234) : cv::Scalar(243, 241, 234));
    const int margin = std::max(2, size.width / 11);
    // The printable area. The receipt does not use it and sets its own margins.
    const cv::Rect inside(margin, margin, size.width - 2 * margin, size.height - 2 * margin);
    const double letter = std::max(3.0, size.height / 95.0);
    switch (setup.content) {
    case Content::Text:
        textLines(page, inside, letter, 1.9, rng);
        break;
    case Content::DenseText:
        textLines(page, inside, letter * 0.75, 1.45, rng);
        break;
    case Content::Table: {
        const int top = inside.y + inside.height / 8;
        textLines(page, cv::Rect(inside.x, inside.y, inside.width, top - inside.y), letter, 1.9,
                  rng);
        const int rows = 14, cols = 4;
        // A double, so that rounding does not add up down the table: each rule is placed from top
        // afresh.
        const double rowStep = (inside.y + inside.height - top) / double(rows);
        const int line = std::max(1, size.width / 500);
        cv::rectangle(page, cv::Rect(inside.x, top, inside.width, int(rowStep)),
                      cv::Scalar(205, 205, 200), cv::FILLED);
        for (int r = 0; r <= rows; ++r) {
            const int y = top + int(r * rowStep);
            cv::line(page, {inside.x, y}, {inside.x + inside.width, y}, cv::Scalar(40, 40, 40),
                     line);
            // There is one more rule than rows, and below the last there are no cells. The spacing
            // of 10 keeps a cell to one line: on a page 1516 high the step is 127 pixels, the row
            // about 82.
            if (r < rows)
                for (int c = 0; c < cols; ++c)
                    textLines(page,
                              cv::Rect(inside.x + c * inside.width / cols + 3 * line, y + line,
                                       inside.width / cols - 6 * line, int(rowStep) - 2 * line),
                              letter * 0.8, 10, rng);
        }
        for (int c = 0; c <= cols; ++c) {
            const int x = inside.x + c * inside.width / cols;
            cv::line(page, {x, top}, {x, top + int(rows * rowStep)}, cv::Scalar(40, 40, 40), line);
        }
        break;
    }
    case Content::DarkPhoto: {
        // A dark photograph printed in the upper half: a night scene of blotches.
        const cv::Rect photo(inside.x, inside.y, inside.width, inside.height * 2 / 5);
        cv::Mat field = smoothField(photo.size(), 8, rng);
        cv::Mat dark(photo.size(), CV_8UC3);
        for (int y = 0; y < photo.height; ++y)
            for (int x = 0; x < photo.width; ++x) {
                // About 10 to 80, bluish through the factors 0.9 and 1.3; saturate_cast catches
                // what the field's overshoot adds.
                const float v = 45 + 35 * field.at<float>(y, x);
                dark.at<cv::Vec3b>(y, x) =
                    cv::Vec3b(cv::saturate_cast<uchar>(v * 0.9), cv::saturate_cast<uchar>(v),
                              cv::saturate_cast<uchar>(v * 1.3));
            }
        // Size and type match the region, so copyTo writes into the page itself instead of
        // allocating a new image.
        dark.copyTo(page(photo));
        textLines(page,
                  cv::Rect(inside.x, photo.y + photo.height + margin / 2, inside.width,
                           inside.height - photo.height - margin / 2),
                  letter, 1.9, rng);
        break;
    }
    case Content::ColourHeader: {
        const cv::Rect header(inside.x, inside.y, inside.width, inside.height / 9);
        page(header).setTo(cv::Scalar(38, 84, 168));
        cv::putText(page, words(rng, 2), {header.x + margin / 3, header.y + header.height * 2 / 3},
                    cv::FONT_HERSHEY_SIMPLEX, header.height / 50.0, cv::Scalar(250, 250, 250),
                    std::max(1, header.height / 20), cv::LINE_AA);
        const cv::Rect side(inside.x, header.y + header.height + margin / 3, inside.width / 3,
                            inside.height / 4);
        page(side).setTo(cv::Scalar(200, 60, 50));
        // The height is what remains from the start of the text to the bottom of inside, so the
        // text keeps the lower margin.
        textLines(page,
                  cv::Rect(inside.x, side.y + side.height + margin / 3, inside.width,
                           inside.y + inside.height - side.y - side.height - margin / 3),
                  letter, 1.9, rng);
        break;
    }
    case Content::Receipt: {
        // A receipt is narrow and long, so margins and letters follow its width: 230 pixels wide
        // gives letters of 8.2.
        const cv::Rect area(size.width / 12, size.width / 10, size.width * 10 / 12,
                            size.height - size.width / 5);
        textLines(page, area, std::max(3.0, size.width / 28.0), 1.7, rng, true);
        break;
    }
    }
    // Paper fibres: a faint, fine unevenness.
    cv::Mat fibres = smoothField(size, std::max(2, size.width / 6), rng);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            cv::Vec3b &p = page.at<cv::Vec3b>(y, x);
            // Comes after the printing, so ink varies like paper, by about 3 levels either way:
            // 243 becomes 240 to 246. With width / 6 cells a fibre is about six pixels across.
            const float d = 3 * fibres.at<float>(y, x);
            for (int c = 0; c < 3; ++c)
                p[c] = cv::saturate_cast<uchar>(p[c] + d);
        }
    return page;
}

// The room's light over the frame: a factor per pixel.
cv::Mat lighting(const PhotoSetup &setup, const std::array<cv::Point2f, 4> &corners, cv::RNG &rng) {
    const cv::Size size = setup.frame;
    const double w = size.width, h = size.height;
    cv::Mat light(size, CV_32FC1);
    // corners[2] is the page's bottom right as it lies before turning. The lamp's centre is just
    // beyond it, 77 pixels right and 26 down at w = 1280, so desk and page brighten together
    // there.
    const cv::Point2f spot = corners[2] + cv::Point2f(float(0.06 * w), float(0.02 * w));
    for (int y = 0; y < size.height; ++y) {
        float *row = light.ptr<float>(y);
        for (int x = 0; x < size.width; ++x) {
            double f = 1;
            switch (setup.light) {
            case Light::Even:
                break;
            case Light::LampLeft: {
                // Both distances are divided by w, which keeps the falloff round. At the lamp's
                // height the factor falls from 1.02 at the left edge to 0.54 at the right.
                const double dx = (x + 0.25 * w) / w, dy = (y - 0.3 * h) / w;
                f = 0.5 + 0.58 * std::exp(-(dx * dx + dy * dy) / (2 * 0.55 * 0.55));
                break;
            }
            case Light::DarkHalf: {
                // A wall or a body keeps the light from the right half.
                const double across = (x - 0.52 * w + 0.15 * (y - h / 2)) / (0.05 * w);
                f = 1 - 0.42 / (1 + std::exp(-across));
                break;
            }
            case Light::Shade: {
                // A much sharper step than DarkHalf's, 0.008 w or 10 pixels at w = 1280, from 1.02
                // down to 0.52. At mid height it lies at 0.55 w, which is x = 704.
                const double across = (x - 0.55 * w - 0.25 * (y - h / 2)) / (0.008 * w);
                f = 1.02 - 0.5 / (1 + std::exp(-across));
                break;
            }
            case Light::Spot: {
                // 1.23 at the centre and 0.78 far off. Paper of 243 reaches 299 there and ends as
                // 255, so print and texture fade in the glare.
                const double dx = (x - spot.x) / w, dy = (y - spot.y) / w;
                f = 0.78 + 0.45 * std::exp(-(dx * dx + dy * dy) / (2 * 0.12 * 0.12));
                break;
            }
            case Light::Vignette: {
                // Both axes use w / 2, so the darkening is round: the sides' middles get 0.61, the
                // corners of a 4:3 frame 0.37.
                const double dx = (x - w / 2) / (w / 2), dy = (y - h / 2) / (w / 2);
                f = 1.03 - 0.42 * (dx * dx + dy * dy);
                break;
            }
            }
            row[x] = float(f);
        }
    }
    if (setup.shadow) {
        // The camera's arm: a soft band from the top of the frame across part of the page.
        cv::Mat band = cv::Mat::zeros(size, CV_32FC1);
        // Corners run top left, top right, bottom right, bottom left, so a is a point on the
        // page's top side and b one on its bottom side. These draws are made only with a shadow,
        // and shift the noise drawn later.
        const cv::Point2f a = corners[0] + (corners[1] - corners[0]) * float(rng.uniform(0.3, 0.6));
        const cv::Point2f b = corners[3] + (corners[2] - corners[3]) * float(rng.uniform(0.5, 0.8));
        const cv::Point2f mid = a + (b - a) * 0.6f, across = cv::Point2f(float(w * 0.07), 0);
        // Starts a frame's height above the page, so the band's upper end is out of sight, and
        // stops 60% of the way from a to b.
        std::vector<cv::Point> poly = {cv::Point(a - across) + cv::Point(0, -int(h)),
                                       cv::Point(a + across) + cv::Point(0, -int(h)),
                                       cv::Point(mid + across * 1.4f), cv::Point(mid - across)};
        cv::fillConvexPoly(band, poly, 1.0f, cv::LINE_AA);
        cv::GaussianBlur(band, band, cv::Size(), w * 0.02);
        // The blur must come first: it makes band fall gradually from 1 to 0, and the light with
        // it from 0.62 of its value to all of it.
        light = light.mul(1 - 0.38 * band);
    }
    return light;
}

} // namespace

// The corners come back in page order, from its top left clockwise, whatever the tilt, and may lie
// off the frame. CutPoint instead starts at the lowest corner, so the two cannot be compared index
// by index.
PhotoScene photoOfPage(const PhotoSetup &setup) {
    // Seed 2 starts the generator at 2 x 7919 + 17 = 15855; seed 0 still gives a state other than
    // 0.
    cv::RNG rng(setup.seed * 7919u + 17u);
    PhotoScene scene;

    // Where the page's corners come to lie: turned, with a slight keystone.
    const cv::Size page = setup.page;
    const double t = setup.tilt * CV_PI / 180, c = std::cos(t), s = std::sin(t);
    // Taken off both ends of the top side: a perspective of 0.1 on a page 1072 wide takes 53.6 at
    // each end, leaving 964.8. The bottom side keeps its length.
    const double shrink = setup.perspective * page.width / 2;
    const cv::Point2f src[4] = {{0, 0},
                                {float(page.width), 0},
                                {float(page.width), float(page.height)},
                                {0, float(page.height)}};
    const double local[4][2] = {{-page.width / 2.0 + shrink, -page.height / 2.0},
                                {page.width / 2.0 - shrink, -page.height / 2.0},
                                {page.width / 2.0, page.height / 2.0},
                                {-page.width / 2.0, page.height / 2.0}};
    cv::Point2f dst[4];
    for (int i = 0; i < 4; ++i) {
        const double x = local[i][0], y = local[i][1];
        // y grows downward, so a positive tilt turns the page clockwise on screen. Without tilt or
        // keystone, a 556 x 787 page centred at (640, 480) has its top left at (362, 86.5).
        dst[i] = cv::Point2f(float(setup.centre.x + x * c - y * s),
                             float(setup.centre.y + x * s + y * c));
        scene.corners[size_t(i)] = dst[i];
    }
    const cv::Mat warp = cv::getPerspectiveTransform(src, dst);

    scene.page = cv::Mat::zeros(setup.frame, CV_8UC1);
    {
        // The shift of 4 in fillConvexPoly means coordinates in sixteenths of a pixel: 86.5 is
        // passed as 1384. Whole pixels would move the mask's slanting sides.
        std::vector<cv::Point> poly;
        for (const cv::Point2f p : dst)
            poly.push_back(cv::Point(cvRound(p.x * 16), cvRound(p.y * 16)));
        cv::fillConvexPoly(scene.page, poly, 255, cv::LINE_8, 4);
    }

    // Desk, clutter, print, light and noise draw from rng in this order; moving one changes the
    // picture for every seed.
    cv::Mat desk = deskTexture(setup, rng);
    if (setup.desk == Desk::Cluttered)
        clutter(desk, scene.page, rng);

    cv::Mat print, printF, coverage;
    cv::warpPerspective(printedPage(setup, rng), print, warp, setup.frame, cv::INTER_LINEAR,
                        cv::BORDER_CONSTANT);
    print.convertTo(printF, CV_32FC3);
    // A page of ones sent through the same warp: 1 on the page, 0 off it, fractions along its
    // sides, lined up with print.
    cv::warpPerspective(cv::Mat(page, CV_32FC1, cv::Scalar(1)), coverage, warp, setup.frame,
                        cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    const cv::Mat light = lighting(setup, scene.corners, rng);

    cv::Mat photo(setup.frame, CV_32FC3);
    for (int y = 0; y < photo.rows; ++y) {
        const auto *d = desk.ptr<cv::Vec3f>(y), *p = printF.ptr<cv::Vec3f>(y);
        const float *a = coverage.ptr<float>(y), *l = light.ptr<float>(y);
        auto *out = photo.ptr<cv::Vec3f>(y);
        for (int x = 0; x < photo.cols; ++x)
            out[x] = (d[x] * (1 - a[x]) + p[x] * a[x]) * l[x];
    }
    // The lens's softness, then the sensor's noise, larger in bright parts.
    const double scale = setup.frame.width / 2592.0;
    // The blur shrinks with the frame, 0.64 at a width of 1280, but not below 0.6, which is
    // reached at about 1196.
    cv::GaussianBlur(photo, photo, cv::Size(), std::max(0.6, 1.3 * scale));
    cv::Mat noise(photo.size(), CV_32FC3);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, 1.0);
    for (int y = 0; y < photo.rows; ++y) {
        auto *out = photo.ptr<cv::Vec3f>(y);
        const auto *n = noise.ptr<cv::Vec3f>(y);
        for (int x = 0; x < photo.cols; ++x)
            for (int k = 0; k < 3; ++k)
                out[x][k] += n[x][k] * (1.5f + 0.012f * out[x][k]);
    }
    cv::Mat rgb;
    photo.convertTo(rgb, CV_8UC3);
    // A quality of 0 skips the codec and its block artefacts. imencode and imdecode work in B, G,
    // R, so the channels are swapped before and after.
    if (setup.jpegQuality > 0) {
        cv::Mat bgr;
        cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
        std::vector<unsigned char> jpeg;
        cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, setup.jpegQuality});
        cv::cvtColor(cv::imdecode(jpeg, cv::IMREAD_COLOR), rgb, cv::COLOR_BGR2RGB);
    }
    scene.rgb = rgb;
    return scene;
}
