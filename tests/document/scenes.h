#ifndef DOCUMENT_SCENES_H
#define DOCUMENT_SCENES_H

// Pictures for the document tests and benchmarks, made with OpenCV's drawing functions: a sheet
// of paper with text on a darker, grained desk, with its true corners.

#include <opencv2/core.hpp>

#include <array>
#include <vector>

struct PageScene {
    cv::Mat rgb; // R, G, B, CV_8UC3
    std::array<cv::Point2f, 4>
        corners;   // the page's corners in the frame, clockwise from its top left
    cv::Size page; // the page's upright size
};

// A white page of `page` pixels with lines of text and a black square near each corner (a
// fifteenth of the page's width, its centre a tenth of the width and height in from the page's
// corner), turned clockwise on screen by `tilt` degrees about its centre placed at `centre`, on a
// desk of `frame` pixels.
PageScene pageOnDesk(cv::Size frame, cv::Size page, double tilt, cv::Point2f centre,
                     unsigned seed = 1);

// The centres of the four largest dark regions of an R, G, B or B, G, R picture (the page's
// squares), ordered top left, top right, bottom right, bottom left; fewer if not found.
std::vector<cv::Point2f> squareCentres(const cv::Mat &picture);

#endif // DOCUMENT_SCENES_H
