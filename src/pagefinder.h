#ifndef PAGEFINDER_H
#define PAGEFINDER_H

// Finding pages by their edges, for photographs where the brightest region is not the page: a
// light desk as bright as the paper, a shading edge across the page, desk joined to it. All of
// it works on a small grey picture (a quarter of the camera's frame or so).

#include <opencv2/core.hpp>
#include <opencv2/core/types.hpp>

#include <vector>

// How many of the picture's borders the bright region `region` (in the picture's pixels) reaches.
int bordersTouched(const std::vector<cv::Point> &region, cv::Size picture);

// Whether `box`, the rectangle fitted around the bright region `region` of `grey` (both in
// grey's pixels), is plainly not a page's outline: the region covers nearly the whole picture,
// the box touches three or four of its borders, the region fills too little of the box, or a
// side of the box that lies inside the picture does not run along an edge from bright inside to
// darker outside.
bool outlineImplausible(const cv::Mat &grey, const std::vector<cv::Point> &region,
                        const cv::RotatedRect &box);

// The page as the largest bright, nearly rectangular region of `grey` enclosed by strong edges
// and touching at most two of its borders: its rectangle in grey's pixels. False if none.
bool findPageByEdges(const cv::Mat &grey, cv::RotatedRect &page);

// The pages of a picture for black-edge removal, on its grey image `grey` (full size): 255 on
// every page and a little around it, 0 elsewhere; empty when no page can be told apart from its
// surroundings. Pages may touch the picture's borders (a cropped photo is nearly all page).
cv::Mat pageRegions(const cv::Mat &grey);

#endif // PAGEFINDER_H
