#include "previewscale.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include "cpu.h"
#endif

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

// The taps across, laid out for the inner loop: every output pixel has the same even number of
// taps (the missing ones weigh nothing), as pairs of 16-bit weights in one 32-bit word.
struct PairedTaps {
    int pairs = 0;
    std::vector<int> first;
    std::vector<uint32_t> weights; // pairs of them for each output pixel
};

PairedTaps pairedTaps(int from, int to) {
    const std::vector<AreaTaps> taps = areaTaps(from, to);
    PairedTaps paired;
    for (const AreaTaps &tap : taps)
        paired.pairs = std::max(paired.pairs, int(tap.weights.size() + 1) / 2);
    paired.first.resize(size_t(to));
    paired.weights.assign(size_t(to) * size_t(paired.pairs), 0);
    for (int x = 0; x < to; ++x) {
        const AreaTaps &tap = taps[size_t(x)];
        paired.first[size_t(x)] = tap.first;
        for (size_t k = 0; k < tap.weights.size(); ++k)
            paired.weights[size_t(x) * size_t(paired.pairs) + k / 2] |= uint32_t(tap.weights[k])
                                                                        << (16 * (k % 2));
    }
    return paired;
}

// Each channel's weighted sum over the output row's source rows, in 16 bits (255 * 256 fits),
// which the compiler vectorises; halved, with rounding, into the signed 16 bits that the step
// across multiplies in.
__attribute__((always_inline)) inline void sumRowsLoop(const cv::Mat &from, const AreaTaps &down,
                                                       uint16_t *sums, size_t count) {
    std::fill(sums, sums + count, uint16_t(0));
    for (size_t t = 0; t < down.weights.size(); ++t) {
        const unsigned char *in = from.ptr(down.first + int(t));
        const uint16_t weight = down.weights[t];
        for (size_t k = 0; k < count; ++k)
            sums[k] = uint16_t(sums[k] + weight * in[k]);
    }
    for (size_t k = 0; k < count; ++k)
        sums[k] = uint16_t((sums[k] + 1) >> 1);
}

// An output pixel's channels from the halved sums of its taps, pixel pointing at the first
// tap's: the sum of weight times halved sum, at 32768 to a level, rounded, in the word's bytes
// in memory order (a fourth channel of three is no level).
template <int channels>
inline uint32_t across(const int16_t *pixel, const uint32_t *weights, int pairs) {
    int32_t total[channels];
    std::fill(total, total + channels, 1 << 14);
    for (int j = 0; j < pairs; ++j, pixel += 2 * channels)
        for (int c = 0; c < channels; ++c)
            total[c] += int32_t(weights[j] & 0xffff) * pixel[c] +
                        int32_t(weights[j] >> 16) * pixel[channels + c];
    uint32_t word = 0;
    unsigned char *bytes = reinterpret_cast<unsigned char *>(&word);
    for (int c = 0; c < channels; ++c)
        bytes[c] = static_cast<unsigned char>(std::clamp(total[c] >> 15, 0, 255));
    return word;
}

// Stores output pixel x of a row from across's word; three channels to four makes a
// Format_RGB32 pixel (0xffRRGGBB) of an RGB888 one.
template <int in, int out> inline void storePixel(unsigned char *row, int x, uint32_t word) {
    if (in == 3 && out == 4) {
        const unsigned char *rgb = reinterpret_cast<const unsigned char *>(&word);
        word = 0xff000000u | uint32_t(rgb[0]) << 16 | uint32_t(rgb[1]) << 8 | rgb[2];
    }
    std::memcpy(row + out * x, &word, out);
}

template <int in, int out>
void acrossRow(const int16_t *sums, const PairedTaps &taps, unsigned char *row, int cols) {
    for (int x = 0; x < cols; ++x)
        storePixel<in, out>(row, x,
                            across<in>(sums + in * taps.first[size_t(x)],
                                       taps.weights.data() + size_t(x) * size_t(taps.pairs),
                                       taps.pairs));
}

void sumRows(const cv::Mat &from, const AreaTaps &down, uint16_t *sums, size_t count) {
    sumRowsLoop(from, down, sums, count);
}

#if defined(__x86_64__) && !defined(PREVIEWSCALE_PLAIN_LOOPS)

__attribute__((target("avx2"))) void sumRowsAvx2(const cv::Mat &from, const AreaTaps &down,
                                                 uint16_t *sums, size_t count) {
    sumRowsLoop(from, down, sums, count);
}

// 16 bytes from low in the lower half, 16 from high in the upper.
__attribute__((target("avx2"))) inline __m256i loadHalves(const int16_t *low, const int16_t *high) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(low))),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(high)), 1);
}

// Two output pixels at a time, one in each half of the registers: each pair of taps is two
// neighbours' sums interleaved, so that every channel's pair is weighed in one multiply-add.
template <int in, int out>
__attribute__((target("avx2"))) void acrossRowAvx2(const int16_t *sums, const PairedTaps &taps,
                                                   unsigned char *row, int cols) {
    const size_t pairs = size_t(taps.pairs);
    int x = 0;
    for (; x + 1 < cols; x += 2) {
        const int16_t *left = sums + in * taps.first[size_t(x)];
        const int16_t *right = sums + in * taps.first[size_t(x) + 1];
        const uint32_t *weights = taps.weights.data() + size_t(x) * pairs;
        __m256i total = _mm256_set1_epi32(1 << 14);
        for (size_t j = 0; j < pairs; ++j) {
            const __m256i both = loadHalves(left + 2 * in * j, right + 2 * in * j);
            const __m256i paired = _mm256_unpacklo_epi16(both, _mm256_srli_si256(both, 2 * in));
            const __m256i weight =
                _mm256_inserti128_si256(_mm256_set1_epi32(int32_t(weights[j])),
                                        _mm_set1_epi32(int32_t(weights[pairs + j])), 1);
            total = _mm256_add_epi32(total, _mm256_madd_epi16(paired, weight));
        }
        const __m256i levels = _mm256_srai_epi32(total, 15);
        const __m256i bytes =
            _mm256_packus_epi16(_mm256_packs_epi32(levels, levels), _mm256_setzero_si256());
        storePixel<in, out>(row, x, uint32_t(_mm256_extract_epi32(bytes, 0)));
        storePixel<in, out>(row, x + 1, uint32_t(_mm256_extract_epi32(bytes, 4)));
    }
    for (; x < cols; ++x)
        storePixel<in, out>(row, x,
                            across<in>(sums + in * taps.first[size_t(x)],
                                       taps.weights.data() + size_t(x) * pairs, taps.pairs));
}

#endif

// The taps for one pair of sizes, and the row of sums. Every frame of a stream has the same
// sizes: each thread keeps its last plan rather than working the taps out again.
struct ScalePlan {
    cv::Size from, to;
    int channels = 0;
    std::vector<AreaTaps> rows;
    PairedTaps cols;
    std::vector<uint16_t> sums;
};

ScalePlan &scalePlan(cv::Size from, cv::Size to, int channels) {
    thread_local ScalePlan plan;
    if (plan.from != from || plan.to != to || plan.channels != channels) {
        plan = ScalePlan{
            from, to, channels, areaTaps(from.height, to.height), pairedTaps(from.width, to.width),
            {}};
        // Room for the taps that weigh nothing past the row's end, and for the last 16-byte
        // load.
        plan.sums.assign(size_t(from.width + 2 * plan.cols.pairs) * size_t(channels) + 8, 0);
    }
    return plan;
}

template <int in, int out> void areaScaleChannels(const cv::Mat &from, cv::Mat &to) {
    ScalePlan &plan = scalePlan(from.size(), to.size(), in);
    const size_t count = size_t(from.cols) * in;
    uint16_t *sums = plan.sums.data();
    const int16_t *halved = reinterpret_cast<const int16_t *>(sums);
    for (int y = 0; y < to.rows; ++y) {
#if defined(__x86_64__) && !defined(PREVIEWSCALE_PLAIN_LOOPS)
        if (haveAvx2()) {
            sumRowsAvx2(from, plan.rows[size_t(y)], sums, count);
            acrossRowAvx2<in, out>(halved, plan.cols, to.ptr(y), to.cols);
            continue;
        }
#endif
        sumRows(from, plan.rows[size_t(y)], sums, count);
        acrossRow<in, out>(halved, plan.cols, to.ptr(y), to.cols);
    }
}

} // namespace

// Within 50 dB of the label's smooth scaling when shrinking, 40 dB when growing, in a fraction
// of its time, and on the calling thread only.
void areaScale(const cv::Mat &from, cv::Mat &to) {
    CV_Assert(from.dims == 2 && to.dims == 2);
    if (from.type() == CV_8UC3 && to.type() == CV_8UC3)
        areaScaleChannels<3, 3>(from, to);
    else if (from.type() == CV_8UC3 && to.type() == CV_8UC4)
        areaScaleChannels<3, 4>(from, to);
    else if (from.type() == CV_8UC4 && to.type() == CV_8UC4)
        areaScaleChannels<4, 4>(from, to);
    else
        CV_Error(cv::Error::StsUnsupportedFormat, "areaScale: 3 or 4 channels to 4, or 3 to 3");
}

QImage scaledPreview(const QImage &picture, QSize size) {
    // The pictures the camera makes are one of these two; anything else is made one first.
    const bool rgb888 = picture.format() == QImage::Format_RGB888;
    const QImage source = rgb888 || picture.format() == QImage::Format_RGB32
                              ? picture
                              : picture.convertToFormat(QImage::Format_RGB32);
    if (source.isNull() || size.isEmpty())
        return QImage();
    const cv::Mat from(source.height(), source.width(), rgb888 ? CV_8UC3 : CV_8UC4,
                       const_cast<uchar *>(source.constBits()), size_t(source.bytesPerLine()));
    // The screen's own format, which the pixmap takes over without converting.
    QImage scaled(size, QImage::Format_RGB32);
    if (scaled.isNull())
        return QImage();
    cv::Mat to(scaled.height(), scaled.width(), CV_8UC4, scaled.bits(),
               size_t(scaled.bytesPerLine()));
    areaScale(from, to);
    return scaled;
}
