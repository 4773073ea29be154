#include "pagefinder.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Print on the page is closed away with this square: strokes and text lines thinner than it
// take the paper's brightness around them.
constexpr int kClose = 5;
// Grey levels per pixel from which a rise counts as an edge: a page's edge rises by tens of
// levels within a pixel or two, room light and shadows by about one.
constexpr int kEdgeRise = 7;
// The regions between edges stop this many pixels short of the edge's middle.
constexpr float kEdgeHalfWidth = 3.0f;
// A page is at least this much brighter than what lies around it.
constexpr double kPageContrast = 20;

struct Flat {
    cv::Mat closed; // grey with the print closed away
    cv::Mat labels; // the regions between the edges, 0 on the edges
    cv::Mat stats;
    int count = 0;
};

std::uint64_t load64(const unsigned char *bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// The library's statistics of connected components, CC_STAT_LEFT to CC_STAT_AREA for each label
// of labels (0 to count - 1): the same numbers, found in a fraction of its time by following
// the runs of each row.
cv::Mat labelStats(const cv::Mat &labels, int count) {
    cv::Mat stats(count, cv::CC_STAT_MAX, CV_32S);
    for (int label = 0; label < count; ++label) {
        int *s = stats.ptr<int>(label);
        s[cv::CC_STAT_LEFT] = labels.cols;
        s[cv::CC_STAT_TOP] = labels.rows;
        s[cv::CC_STAT_WIDTH] = -1; // the rightmost column until the end
        s[cv::CC_STAT_HEIGHT] = -1;
        s[cv::CC_STAT_AREA] = 0;
    }
    for (int y = 0; y < labels.rows; ++y) {
        const int *row = labels.ptr<int>(y);
        for (int x = 0; x < labels.cols;) {
            const int label = row[x];
            const int start = x;
            while (x < labels.cols && row[x] == label)
                ++x;
            int *s = stats.ptr<int>(label);
            s[cv::CC_STAT_LEFT] = std::min(s[cv::CC_STAT_LEFT], start);
            s[cv::CC_STAT_TOP] = std::min(s[cv::CC_STAT_TOP], y);
            s[cv::CC_STAT_WIDTH] = std::max(s[cv::CC_STAT_WIDTH], x - 1);
            s[cv::CC_STAT_HEIGHT] = y;
            s[cv::CC_STAT_AREA] += x - start;
        }
    }
    for (int label = 0; label < count; ++label) {
        int *s = stats.ptr<int>(label);
        s[cv::CC_STAT_WIDTH] += 1 - s[cv::CC_STAT_LEFT];
        s[cv::CC_STAT_HEIGHT] += 1 - s[cv::CC_STAT_TOP];
    }
    return stats;
}

Flat flatRegions(const cv::Mat &grey) {
    Flat flat;
    cv::morphologyEx(grey, flat.closed, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_RECT, {kClose, kClose}), {-1, -1}, 1,
                     cv::BORDER_REPLICATE);
    cv::Mat smooth, gx, gy;
    cv::GaussianBlur(flat.closed, smooth, {3, 3}, 0, 0, cv::BORDER_REPLICATE);
    // Sobel's 3 x 3 derivatives are 4 times the rise over two pixels.
    cv::spatialGradient(smooth, gx, gy, 3, cv::BORDER_REPLICATE);
    // The rise over kWide pixels about each one, in the direction of the steepest rise. A
    // page's edge rises there as steeply as over the nearest pixels; the edge of a shadow or of
    // a lamp's light, wider, does not: it joins the lit and the shaded part of a page.
    constexpr int kWide = 9, kReach = kWide / 2;
    // Needed at the few steep pixels only: the means of their kWide x kWide squares from sums
    // over the picture with its borders repeated, rounded as the library's box blur rounds.
    cv::Mat padded, sums;
    cv::copyMakeBorder(flat.closed, padded, kReach, kReach, kReach, kReach, cv::BORDER_REPLICATE);
    cv::integral(padded, sums, CV_32S);
    const auto wide = [&sums](int x, int y) {
        // The square about (x, y) spans padded's x to x + kWide, y to y + kWide.
        const int *top = sums.ptr<int>(y), *bottom = sums.ptr<int>(y + kWide);
        const int sum = bottom[x + kWide] - bottom[x] - top[x + kWide] + top[x];
        return (2 * sum + kWide * kWide) / (2 * kWide * kWide);
    };
    // An edge: the rise over two pixels, |n| / 4, above kEdgeRise and at least 0.4 times the
    // rise over kWide pixels in its direction, (n . d) / |n| * kWide / 2, where d is the blurred
    // image's rise over two pixels: |n|^2 >= 0.4 * 4 * 9 / 2 |n . d| = 7.2 |n . d|.
    constexpr int kSteep = 16 * kEdgeRise * kEdgeRise;
    cv::Mat between(grey.size(), CV_8UC1);
    const int last = grey.cols - 1;
    for (int y = 0; y < grey.rows; ++y) {
        const short *nx = gx.ptr<short>(y), *ny = gy.ptr<short>(y);
        const int above = std::max(0, y - 1), below = std::min(grey.rows - 1, y + 1);
        unsigned char *out = between.ptr(y);
        // Steep pixels are few: found first over the whole row, in the processor's vectors,
        // then each one tested against the wide rise.
        for (int x = 0; x <= last; ++x)
            out[x] = nx[x] * nx[x] + ny[x] * ny[x] > kSteep ? 0 : 255;
        for (int x = 0; x <= last; ++x) {
            // Eight at a time past the runs of pixels that are not steep.
            while (x + 8 <= grey.cols && ~load64(out + x) == 0)
                x += 8;
            if (x > last || out[x] != 0)
                continue;
            const int steep = nx[x] * nx[x] + ny[x] * ny[x];
            const int dx = wide(std::min(last, x + 1), y) - wide(std::max(0, x - 1), y),
                      dy = wide(x, below) - wide(x, above);
            if (5 * steep < 36 * std::abs(nx[x] * dx + ny[x] * dy))
                out[x] = 255;
        }
    }
    cv::erode(between, between, cv::Mat(), {-1, -1}, 1, cv::BORDER_CONSTANT, cv::Scalar(255));
    flat.count = cv::connectedComponents(between, flat.labels, 8, CV_32S, cv::CCL_SPAGHETTI);
    flat.stats = labelStats(flat.labels, flat.count);
    return flat;
}

struct Region {
    cv::Rect roi;   // its bounding box in the picture
    cv::Mat filled; // over roi: the region with its holes (print, photos) filled
    // The filled region's convex hull in the picture: the page's outline also where its print
    // reaches the picture's border.
    std::vector<cv::Point> hull;
    cv::RotatedRect box; // fitted around the filled region
    double fill = 0;     // the filled region's share of the box
    double contrast = 0; // its mean brightness over that of the rest of the picture
    double brightness = 0;
    int area = 0;    // of the filled region
    int borders = 0; // picture borders it touches
};

// The regions of at least minArea pixels touching at most maxBorders of the picture's borders,
// as page candidates.
std::vector<Region> regions(const Flat &flat, int minArea, int maxBorders) {
    const cv::Mat &closed = flat.closed;
    const double total = cv::sum(closed)[0], pixels = double(closed.total());
    std::vector<Region> found;
    for (int label = 1; label < flat.count; ++label) {
        if (flat.stats.at<int>(label, cv::CC_STAT_AREA) < minArea)
            continue;
        Region r;
        r.roi = cv::Rect(flat.stats.at<int>(label, cv::CC_STAT_LEFT),
                         flat.stats.at<int>(label, cv::CC_STAT_TOP),
                         flat.stats.at<int>(label, cv::CC_STAT_WIDTH),
                         flat.stats.at<int>(label, cv::CC_STAT_HEIGHT));
        r.borders = (r.roi.x == 0) + (r.roi.y == 0) + (r.roi.br().x == closed.cols) +
                    (r.roi.br().y == closed.rows);
        if (r.borders > maxBorders)
            continue;
        const cv::Mat own = flat.labels(r.roi) == label;
        // The region's outline encloses its holes; filled inside, it gives the region with them.
        std::vector<std::vector<cv::Point>> outlines;
        cv::findContours(own, outlines, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE, r.roi.tl());
        r.filled = cv::Mat::zeros(r.roi.size(), CV_8UC1);
        cv::drawContours(r.filled, outlines, -1, cv::Scalar(255), cv::FILLED, cv::LINE_8,
                         cv::noArray(), INT_MAX, -r.roi.tl());
        r.area = cv::countNonZero(r.filled);
        if (outlines.empty())
            continue;
        std::vector<cv::Point> points;
        for (const auto &outline : outlines)
            points.insert(points.end(), outline.begin(), outline.end());
        cv::convexHull(points, r.hull);
        r.box = cv::minAreaRect(r.hull);
        r.fill = r.area / std::max(1.0, double(r.box.size.area()));
        // The grey of the region itself and of the region with its holes, in one pass. The
        // masks are 0 or 255: a masked grey is the grey and the mask.
        long long ownSum = 0, inside = 0;
        int ownCount = 0;
        for (int y = 0; y < r.roi.height; ++y) {
            const unsigned char *g = closed.ptr(r.roi.y + y) + r.roi.x, *o = own.ptr(y),
                                *f = r.filled.ptr(y);
            unsigned rowOwn = 0, rowCount = 0, rowInside = 0;
            for (int x = 0; x < r.roi.width; ++x) {
                rowOwn += unsigned(g[x] & o[x]);
                rowCount += unsigned(o[x] & 1);
                rowInside += unsigned(g[x] & f[x]);
            }
            ownSum += rowOwn;
            ownCount += int(rowCount);
            inside += rowInside;
        }
        // As the library's mean: the sum times the count's reciprocal.
        r.brightness = double(ownSum) * (ownCount != 0 ? 1.0 / ownCount : 0);
        r.contrast =
            r.area >= pixels ? 0 : r.brightness - (total - double(inside)) / (pixels - r.area);
        found.push_back(std::move(r));
    }
    return found;
}

// Mean grey of the 3 x 3 pixels about p, or -1 when they are not all inside.
double meanAround(const cv::Mat &grey, cv::Point2f p) {
    const int x = cvRound(p.x), y = cvRound(p.y);
    if (x < 1 || y < 1 || x >= grey.cols - 1 || y >= grey.rows - 1)
        return -1;
    int sum = 0;
    for (int dy = -1; dy <= 1; ++dy) {
        const unsigned char *row = grey.ptr(y + dy);
        sum += row[x - 1] + row[x] + row[x + 1];
    }
    return sum / 9.0;
}

// Sets the pixels of mask on or inside the convex polygon hull. Tested pixel by pixel, so that a
// mirrored polygon fills the mirrored pixels exactly.
void fillHull(cv::Mat &mask, const std::vector<cv::Point> &hull) {
    const cv::Rect box = cv::boundingRect(hull) & cv::Rect(0, 0, mask.cols, mask.rows);
    for (int y = box.y; y < box.br().y; ++y) {
        unsigned char *row = mask.ptr(y);
        for (int x = box.x; x < box.br().x; ++x)
            if (cv::pointPolygonTest(hull, cv::Point2f(float(x), float(y)), false) >= 0)
                row[x] = 255;
    }
}

} // namespace

int bordersTouched(const std::vector<cv::Point> &region, cv::Size picture) {
    // The detector clears the picture's outer ring before it traces regions: a region reaching
    // a border ends one pixel inside it.
    const cv::Rect bounds = cv::boundingRect(region);
    return (bounds.x <= 1) + (bounds.y <= 1) + (bounds.br().x >= picture.width - 1) +
           (bounds.br().y >= picture.height - 1);
}

bool outlineImplausible(const cv::Mat &grey, const std::vector<cv::Point> &region,
                        const cv::RotatedRect &box) {
    const double pixels = double(grey.total());
    const double area = std::fabs(cv::contourArea(region));
    if (area > 0.9 * pixels)
        return true;
    if (bordersTouched(region, grey.size()) >= 3)
        return true;
    if (area < 0.85 * box.size.area())
        return true;

    // Each side inside the picture runs along the page's edge: bright just inside, darker just
    // outside, along most of its length.
    cv::Point2f corners[4];
    box.points(corners);
    const cv::Point2f centre = box.center;
    constexpr float kStep = 2, kReach = 3;
    for (int i = 0; i < 4; ++i) {
        const cv::Point2f a = corners[i], b = corners[(i + 1) % 4];
        const cv::Point2f along = b - a;
        const float length = std::hypot(along.x, along.y);
        if (length < 4 * kStep)
            continue;
        cv::Point2f normal(along.y / length, -along.x / length);
        if (normal.dot((a + b) * 0.5f - centre) < 0)
            normal = -normal; // outward
        int samples = 0, edges = 0;
        // The ends, where sides meet at the corners, are left out.
        for (float t = 2 * kStep; t < length - 2 * kStep; t += kStep) {
            const cv::Point2f p = a + along * (t / length);
            const double in = meanAround(grey, p - normal * kReach),
                         out = meanAround(grey, p + normal * kReach),
                         far = meanAround(grey, p + normal * (3 * kReach));
            if (in < 0 || out < 0 || far < 0)
                continue;
            ++samples;
            // Past a page's edge the desk is level; past a shadow's edge it grows darker still.
            edges += in - out >= kPageContrast && out - far < (in - out) / 2;
        }
        if (samples >= 8 && edges < 0.6 * samples)
            return true;
    }
    return false;
}

bool findPageByEdges(const cv::Mat &grey, cv::RotatedRect &page) {
    // On every frame while auto-crop is on: at no more than about 400 pixels across, halved if
    // need be; the page's edges still come out within about a pixel of grey's.
    const int k = grey.cols > 400 ? 2 : 1;
    cv::Mat work = grey;
    if (k > 1)
        cv::resize(grey(cv::Rect(0, 0, grey.cols / k * k, grey.rows / k * k)), work,
                   {grey.cols / k, grey.rows / k}, 0, 0, cv::INTER_AREA);
    const Flat flat = flatRegions(work);
    const double pixels = double(work.total());
    const Region *best = nullptr;
    const std::vector<Region> found = regions(flat, int(0.015 * pixels), 2);
    for (const Region &r : found) {
        if (r.fill < 0.85 || r.area > 0.92 * pixels || r.contrast < kPageContrast)
            continue;
        if (best == nullptr || r.area > best->area)
            best = &r;
    }
    if (best == nullptr)
        return false;
    // Work pixel i covers grey's pixels k i to k i + k - 1.
    page = cv::RotatedRect(best->box.center * float(k) + cv::Point2f(1, 1) * ((k - 1) / 2.0f),
                           cv::Size2f((best->box.size.width + 2 * kEdgeHalfWidth) * k,
                                      (best->box.size.height + 2 * kEdgeHalfWidth) * k),
                           best->box.angle);
    return true;
}

cv::Mat pageRegions(const cv::Mat &grey) {
    // Worked on at about a quarter of a camera frame's size, a whole number of pixels to one.
    const int k = std::max(1, cvRound(std::max(grey.cols, grey.rows) / 648.0));
    const cv::Size small(grey.cols / k, grey.rows / k);
    if (small.width < 8 || small.height < 8)
        return cv::Mat();
    cv::Mat reduced;
    cv::resize(grey(cv::Rect(0, 0, small.width * k, small.height * k)), reduced, small, 0, 0,
               cv::INTER_AREA);
    const Flat flat = flatRegions(reduced);
    const std::vector<Region> found = regions(flat, int(0.02 * double(reduced.total())), 4);
    double brightest = -1;
    for (const Region &r : found)
        if (r.fill >= 0.8 && r.contrast >= kPageContrast)
            brightest = std::max(brightest, r.brightness);
    if (brightest < 0)
        return cv::Mat();
    // Every page as bright as the brightest one: two sheets side by side are both kept.
    cv::Mat pages = cv::Mat::zeros(small, CV_8UC1);
    for (const Region &r : found)
        if (r.fill >= 0.8 && r.contrast >= kPageContrast && r.brightness >= brightest - 35)
            fillHull(pages, r.hull);
    // Out to the edge's middle and a pixel beyond, so that no page pixel is left outside.
    const int grow = int(std::ceil(kEdgeHalfWidth)) + 1;
    cv::dilate(pages, pages,
               cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * grow + 1, 2 * grow + 1}));
    cv::Mat full;
    cv::resize(pages, full, {small.width * k, small.height * k}, 0, 0, cv::INTER_LINEAR);
    cv::threshold(full, full, 127, 255, cv::THRESH_BINARY);
    cv::copyMakeBorder(full, full, 0, grey.rows - full.rows, 0, grey.cols - full.cols,
                       cv::BORDER_REPLICATE);
    return full;
}
