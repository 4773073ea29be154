/*
 * Draws synthetic photos of a page on a desk and finds the page's four black squares again in such
 * a picture. One seeded generator feeds the desk first and the sheet's words after it, so the same
 * arguments repeat the same picture within one build. A single affine matrix both warps the sheet
 * over the desk and gives the reported corners, so the two agree. The search relies on the squares
 * being darker than the desk and the letters drawn here.
 */
#include "scenes.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>

namespace {

// Brown boards with a wavy grain and some noise, darker than any paper.
cv::Mat desk(cv::Size size, std::mt19937 &random) {
    cv::Mat out(size, CV_8UC3);
    std::normal_distribution<double> noise(0, 4);
    for (int y = 0; y < size.height; ++y) {
        auto *row = out.ptr<cv::Vec3b>(y);
        for (int x = 0; x < size.width; ++x) {
            // The waves swing by at most 18, and one noise draw is shared by the three channels.
            // At the lowest swing the colour is about (82, 58, 39) before noise, a grey near 63,
            // which stays above the threshold of 40 in squareCentres.
            const double grain = 12 * std::sin(x * 0.05 + 3 * std::sin(y * 0.011)) +
                                 6 * std::sin(y * 0.23) + noise(random);
            row[x] = cv::Vec3b(cv::saturate_cast<uchar>(100 + grain),
                               cv::saturate_cast<uchar>(72 + grain * 0.8),
                               cv::saturate_cast<uchar>(50 + grain * 0.6));
        }
    }
    return out;
}

cv::Mat paper(cv::Size size, std::mt19937 &random) {
    cv::Mat out(size, CV_8UC3, cv::Scalar(240, 238, 232));
    const int side = std::max(3, size.width / 15);
    for (const cv::Point2f corner : {cv::Point2f(0.1f, 0.1f), cv::Point2f(0.9f, 0.1f),
                                     cv::Point2f(0.9f, 0.9f), cv::Point2f(0.1f, 0.9f)}) {
        // On a 600 x 800 page the side is 40 and the first centre is (60, 80), so that square
        // covers columns 40 to 79.
        const cv::Point centre(cvRound(corner.x * size.width), cvRound(corner.y * size.height));
        cv::rectangle(out, cv::Rect(centre.x - side / 2, centre.y - side / 2, side, side),
                      cv::Scalar(20, 20, 24), cv::FILLED);
    }
    // Text between the squares, in letters much smaller than them.
    std::uniform_int_distribution<int> letter('a', 'z'), wordLength(2, 8);
    const double scale = std::max(0.25, size.height / 1400.0);
    const int lineStep = std::max(8, int(40 * scale));
    const int left = size.width / 5, right = size.width * 4 / 5;
    for (int y = size.height / 5; y < size.height * 4 / 5; y += lineStep) {
        int x = left;
        while (true) {
            std::string word;
            for (int n = wordLength(random); n > 0; --n)
                word += char(letter(random));
            int baseline = 0;
            const cv::Size box =
                cv::getTextSize(word, cv::FONT_HERSHEY_SIMPLEX, scale, 1, &baseline);
            // A word that would cross the right margin is dropped and the next line draws a new
            // one. Words have at least two letters, so x grows and the loop ends.
            if (x + box.width > right)
                break;
            cv::putText(out, word, cv::Point(x, y), cv::FONT_HERSHEY_SIMPLEX, scale,
                        cv::Scalar(50, 50, 60), 1, cv::LINE_AA);
            x += box.width + box.height;
        }
    }
    return out;
}

} // namespace

PageScene pageOnDesk(cv::Size frame, cv::Size page, double tilt, cv::Point2f centre,
                     unsigned seed) {
    std::mt19937 random(seed);
    PageScene scene;
    scene.rgb = desk(frame, random);
    scene.page = page;
    const cv::Mat sheet = paper(page, random);
    // OpenCV turns counter-clockwise for positive angles.
    cv::Mat turn =
        cv::getRotationMatrix2D(cv::Point2f(page.width / 2.0f, page.height / 2.0f), -tilt, 1.0);
    // Moves the page's middle to `centre`: without tilt, a 600 x 800 page at (640, 480) is shifted
    // by 340 and 80.
    turn.at<double>(0, 2) += centre.x - page.width / 2.0;
    turn.at<double>(1, 2) += centre.y - page.height / 2.0;
    // Pixels outside the sheet keep the desk. That needs scene.rgb to have the frame's size and
    // the sheet's type already, or warpAffine would allocate a new picture and lose the desk.
    cv::warpAffine(sheet, scene.rgb, turn, frame, cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
    const cv::Point2f pageCorners[4] = {{0, 0},
                                        {float(page.width), 0},
                                        {float(page.width), float(page.height)},
                                        {0, float(page.height)}};
    for (int i = 0; i < 4; ++i) {
        const cv::Point2f p = pageCorners[i];
        scene.corners[i] = cv::Point2f(float(turn.at<double>(0, 0) * p.x +
                                             turn.at<double>(0, 1) * p.y + turn.at<double>(0, 2)),
                                       float(turn.at<double>(1, 0) * p.x +
                                             turn.at<double>(1, 1) * p.y + turn.at<double>(1, 2)));
    }
    return scene;
}

std::vector<cv::Point2f> squareCentres(const cv::Mat &picture) {
    cv::Mat grey, dark, labels, stats, centroids;
    // With B, G, R input the red and blue weights are swapped, which matters little here: the
    // squares come out near 20 and the letters above 50 either way.
    cv::cvtColor(picture, grey, cv::COLOR_RGB2GRAY);
    // Darker than any desk or letter; black borders are left out below.
    cv::threshold(grey, dark, 40, 255, cv::THRESH_BINARY_INV);
    const int count = cv::connectedComponentsWithStats(dark, labels, stats, centroids, 8);
    std::vector<int> order(size_t(std::max(0, count - 1)));
    std::iota(order.begin(), order.end(), 1); // label 0 is the background
    const auto touchesBorder = [&](int label) {
        const int x = stats.at<int>(label, cv::CC_STAT_LEFT),
                  y = stats.at<int>(label, cv::CC_STAT_TOP);
        return x == 0 || y == 0 || x + stats.at<int>(label, cv::CC_STAT_WIDTH) == picture.cols ||
               y + stats.at<int>(label, cv::CC_STAT_HEIGHT) == picture.rows;
    };
    // Done before the four largest are picked, so that black corners of a turned picture cannot
    // take a square's place. A square cut by the frame is dropped too.
    order.erase(std::remove_if(order.begin(), order.end(), touchesBorder), order.end());
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        return stats.at<int>(a, cv::CC_STAT_AREA) > stats.at<int>(b, cv::CC_STAT_AREA);
    });
    order.resize(std::min<size_t>(order.size(), 4));
    std::vector<cv::Point2f> centres;
    for (int label : order)
        centres.emplace_back(float(centroids.at<double>(label, 0)),
                             float(centroids.at<double>(label, 1)));
    // Fewer than four come back by falling area, not by position.
    if (centres.size() < 4)
        return centres;
    // Top two by y, then each pair by x.
    std::sort(centres.begin(), centres.end(),
              [](cv::Point2f a, cv::Point2f b) { return a.y < b.y; });
    // The first two are the page's upper squares only at moderate tilt: on a 600 x 800 page the
    // top right one sinks below the bottom left one past about 53 degrees.
    if (centres[0].x > centres[1].x)
        std::swap(centres[0], centres[1]);
    // Right before left, to go on clockwise.
    if (centres[2].x < centres[3].x)
        std::swap(centres[2], centres[3]);
    return centres;
}
