#ifndef PREVIEWSCALE_H
#define PREVIEWSCALE_H

#include <QImage>
#include <QSize>
#include <opencv2/core.hpp>

// Each pixel of to the mean of the area of from that it covers (linear between the nearest
// pixels along an axis where to is larger): the preview's scaling. Both CV_8UC3 or both CV_8UC4.
void areaScale(const cv::Mat &from, cv::Mat &to);

// The picture at size by areaScale: RGB888 stays RGB888, anything else becomes RGB32. Null for
// an empty size.
QImage scaledPreview(const QImage &picture, QSize size);

#endif // PREVIEWSCALE_H
