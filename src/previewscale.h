#ifndef PREVIEWSCALE_H
#define PREVIEWSCALE_H

#include <QImage>
#include <QSize>
#include <opencv2/core.hpp>

// Each pixel of to (CV_8UC3, smaller than from both ways) the mean of the area of from
// (CV_8UC3) that it covers: the preview's scaling of a whole frame.
void areaScale(const cv::Mat &from, cv::Mat &to);

// The picture at size, as the preview label would scale it: a whole RGB888 frame (the outline's,
// a photo's) by areaScale, in a fraction of the label's time; anything else as the label does.
QImage scaledPreview(const QImage &picture, QSize size);

#endif // PREVIEWSCALE_H
