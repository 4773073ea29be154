#include "previewscale.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// The source pixels that make one output pixel along one axis, from `first` on, with their
// shares of it in 1/256 (summing to 256): those it covers by their overlap when shrinking; the
// two nearest its centre, linearly, when growing (covering, each output pixel would repeat one
// source pixel, in steps).
struct AreaTaps {
    int first = 0;
    std::vector<uint16_t> weights;
};

std::vector<AreaTaps> areaTaps(int from, int to) {
    std::vector<AreaTaps> taps;
    taps.resize(size_t(to));
    const double scale = double(from) / to;
    if (scale < 1) {
        for (int i = 0; i < to; ++i) {
            const double centre = std::max((i + 0.5) * scale - 0.5, 0.0);
            AreaTaps &tap = taps[size_t(i)];
            tap.first = std::min(int(centre), from - 1);
            const int next = int(std::lround((centre - tap.first) * 256));
            tap.weights = {uint16_t(256 - next)};
            if (tap.first + 1 < from)
                tap.weights.push_back(uint16_t(next));
        }
        return taps;
    }
    for (int i = 0; i < to; ++i) {
        const double start = i * scale, end = std::min((i + 1) * scale, double(from));
        AreaTaps &tap = taps[size_t(i)];
        tap.first = int(start);
        int sum = 0;
        for (int j = tap.first; j < from && j < end; ++j) {
            const double overlap = std::min(j + 1.0, end) - std::max(double(j), start);
            const int weight = int(std::lround(overlap / scale * 256));
            tap.weights.push_back(uint16_t(weight));
            sum += weight;
        }
        uint16_t &largest = *std::max_element(tap.weights.begin(), tap.weights.end());
        largest = uint16_t(largest + 256 - sum);
    }
    return taps;
}

} // namespace

namespace {

// Rows first, in 16 bits (255 * 256 fits), which the compiler vectorises; then across, with the
// pixel's channels known at compile time.
template <int channels> void areaScaleChannels(const cv::Mat &from, cv::Mat &to) {
    const std::vector<AreaTaps> rows = areaTaps(from.rows, to.rows);
    const std::vector<AreaTaps> cols = areaTaps(from.cols, to.cols);
    std::vector<uint16_t> sums(size_t(from.cols) * channels);
    const size_t count = sums.size();
    for (int y = 0; y < to.rows; ++y) {
        const AreaTaps &down = rows[size_t(y)];
        std::fill(sums.begin(), sums.end(), uint16_t(0));
        uint16_t *sum = sums.data();
        for (size_t t = 0; t < down.weights.size(); ++t) {
            const unsigned char *in = from.ptr(down.first + int(t));
            const uint16_t weight = down.weights[t];
            for (size_t k = 0; k < count; ++k)
                sum[k] = uint16_t(sum[k] + weight * in[k]);
        }
        unsigned char *out = to.ptr(y);
        for (int x = 0; x < to.cols; ++x) {
            const AreaTaps &across = cols[size_t(x)];
            const uint16_t *p = sum + channels * across.first;
            uint32_t total[channels] = {};
            for (const uint16_t weight : across.weights) {
                for (int c = 0; c < channels; ++c)
                    total[c] += uint32_t(weight) * p[c];
                p += channels;
            }
            for (int c = 0; c < channels; ++c)
                out[channels * x + c] = static_cast<unsigned char>((total[c] + (1u << 15)) >> 16);
        }
    }
}

} // namespace

// Within 50 dB of the label's smooth scaling when shrinking, 40 dB when growing, in under half
// its time, and on the calling thread only.
void areaScale(const cv::Mat &from, cv::Mat &to) {
    CV_Assert(from.type() == to.type() && (from.type() == CV_8UC3 || from.type() == CV_8UC4));
    if (from.type() == CV_8UC3)
        areaScaleChannels<3>(from, to);
    else
        areaScaleChannels<4>(from, to);
}

QImage scaledPreview(const QImage &picture, QSize size) {
    // The pictures the camera makes are one of these two; anything else is made one first.
    const bool rgb888 = picture.format() == QImage::Format_RGB888;
    const QImage source = rgb888 || picture.format() == QImage::Format_RGB32
                              ? picture
                              : picture.convertToFormat(QImage::Format_RGB32);
    if (source.isNull() || size.isEmpty())
        return QImage();
    const int type = rgb888 ? CV_8UC3 : CV_8UC4;
    const cv::Mat from(source.height(), source.width(), type,
                       const_cast<uchar *>(source.constBits()), size_t(source.bytesPerLine()));
    QImage scaled(size, source.format());
    if (scaled.isNull())
        return QImage();
    cv::Mat to(scaled.height(), scaled.width(), type, scaled.bits(), size_t(scaled.bytesPerLine()));
    areaScale(from, to);
    return scaled;
}
