#ifndef PREVIEWSCALE_H
#define PREVIEWSCALE_H

#include <QImage>
#include <QSize>
#include <opencv2/core.hpp>

// Each pixel of to the mean of the area of from that it covers (linear between the nearest
// pixels along an axis where to is larger): the preview's scaling. Both CV_8UC3, both CV_8UC4,
// or CV_8UC3 RGB888 pixels to CV_8UC4 Format_RGB32 ones.
void areaScale(const cv::Mat &from, cv::Mat &to);

// The picture at size by areaScale, in Format_RGB32, which a pixmap takes without converting.
// Null for an empty size.
QImage scaledPreview(const QImage &picture, QSize size);

#endif // PREVIEWSCALE_H
