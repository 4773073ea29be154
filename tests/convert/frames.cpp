/*
 * Makes pictures and JPEG byte streams in memory, with TurboJPEG as an independent encoder and
 * decoder to compare against. Painted scenes are R, G, B matrices that can go through the encoder
 * or be turned into raw YUYV. The marker functions then work on the finished bytes, locating
 * segments so that a stream can be cut or altered at a known place. Encoding failures throw, while
 * undecodable input gives an empty matrix and an absent marker gives npos.
 */
#include "frames.h"

#include <opencv2/imgproc.hpp>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

namespace {

struct TjHandleCloser {
    void operator()(void *handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjHandleCloser>;

struct TjBufferFree {
    void operator()(unsigned char *buffer) const { tjFree(buffer); }
};

// Pitch is the distance in bytes between row starts, so matrices with padded rows work too. With
// out null and size 0, TurboJPEG allocates the output buffer itself.
Bytes compress(const unsigned char *pixels, int width, int pitch, int height, int pixelFormat,
               int subsampling, int quality, int flags) {
    const TjHandle handle(tjInitCompress());
    if (!handle)
        throw std::runtime_error("tjInitCompress failed");
    unsigned char *out = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(handle.get(), pixels, width, pitch, height, pixelFormat, &out, &size,
                               subsampling, quality, flags);
    // Takes ownership before rc is checked, so the buffer is released by tjFree on the throwing
    // path as well; the returned Bytes is a copy.
    const std::unique_ptr<unsigned char, TjBufferFree> owner(out);
    if (rc != 0)
        throw std::runtime_error(tjGetErrorStr2(handle.get()));
    return Bytes(out, out + size);
}

// The matrix type must have as many 8-bit channels as pixelFormat has bytes per pixel, because the
// decoder writes straight into the matrix's rows.
cv::Mat decompress(const Bytes &jpeg, int pixelFormat, int type) {
    const TjHandle handle(tjInitDecompress());
    if (!handle)
        throw std::runtime_error("tjInitDecompress failed");
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(handle.get(), jpeg.data(), jpeg.size(), &width, &height, &subsampling,
                            &colourspace) != 0)
        return {};
    cv::Mat out(height, width, type);
    const int rc = tjDecompress2(handle.get(), jpeg.data(), jpeg.size(), out.data, width,
                                 static_cast<int>(out.step[0]), height, pixelFormat, 0);
    // A warning means the decoder got through damaged or short data, so the picture is kept; other
    // errors give an empty matrix.
    if (rc != 0 && tjGetErrorCode(handle.get()) != TJERR_WARNING)
        return {};
    return out;
}

} // namespace

cv::Mat documentScene(int width, int height, unsigned seed) {
    std::mt19937 random(seed);
    cv::Mat desk(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y) {
        auto *row = desk.ptr<cv::Vec3b>(y);
        for (int x = 0; x < width; ++x) {
            // Wood-brown, a little lighter towards one corner.
            const double shade = 0.85 + 0.3 * (x + y) / static_cast<double>(width + height);
            row[x] = cv::Vec3b(cv::saturate_cast<uchar>(96 * shade),
                               cv::saturate_cast<uchar>(74 * shade),
                               cv::saturate_cast<uchar>(56 * shade));
        }
    }

    // The page, upright, then turned by a few degrees onto the desk.
    const int pageW = std::max(1, width * 6 / 10), pageH = std::max(1, height * 8 / 10);
    cv::Mat page(pageH, pageW, CV_8UC3, cv::Scalar(238, 236, 230));
    std::uniform_int_distribution<int> letter('a', 'z');
    std::uniform_int_distribution<int> wordLength(2, 9);
    const double fontScale = std::max(0.3, height / 1944.0 * 1.6);
    const int lineStep = std::max(8, static_cast<int>(42 * fontScale));
    const int margin = pageW / 10;
    for (int y = margin + lineStep; y < pageH - margin; y += lineStep) {
        int x = margin;
        while (x < pageW - margin) {
            std::string word;
            for (int n = wordLength(random); n > 0; --n)
                word += static_cast<char>(letter(random));
            int baseline = 0;
            const cv::Size size =
                cv::getTextSize(word, cv::FONT_HERSHEY_SIMPLEX, fontScale, 1, &baseline);
            // The first word that would cross the right margin ends the line and is dropped,
            // leaving ragged line ends.
            if (x + size.width > pageW - margin)
                break;
            cv::putText(page, word, cv::Point(x, y), cv::FONT_HERSHEY_SIMPLEX, fontScale,
                        cv::Scalar(40, 40, 48), std::max(1, static_cast<int>(fontScale * 2)),
                        cv::LINE_AA);
            x += size.width + size.height;
        }
    }
    const cv::Point2f centre(width / 2.0f, height / 2.0f);
    cv::Mat turn = cv::getRotationMatrix2D(cv::Point2f(pageW / 2.0f, pageH / 2.0f), 4.0, 1.0);
    // The rotation is about the page's own centre; this shift then carries that centre to the
    // middle of the frame.
    turn.at<double>(0, 2) += centre.x - pageW / 2.0;
    turn.at<double>(1, 2) += centre.y - pageH / 2.0;
    // BORDER_TRANSPARENT leaves the desk's pixels alone wherever the turned page does not reach;
    // another border mode would overwrite them.
    cv::warpAffine(page, desk, turn, desk.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);

    // Sensor noise and a slightly soft lens.
    cv::Mat noise(height, width, CV_16SC3), noisy;
    // Noise is signed and added in 16 bits, so it can darken as well as lighten; converting back
    // limits sums to 0..255. randn draws from OpenCV's own generator, not from random.
    cv::randn(noise, 0, 3);
    desk.convertTo(noisy, CV_16SC3);
    noisy += noise;
    noisy.convertTo(desk, CV_8UC3);
    cv::GaussianBlur(desk, desk, cv::Size(3, 3), 0.6);
    return desk;
}

// Hard-edged 16 x 16 blocks; the pixel at x 40, y 20 takes colour (2 + 3 * 1) % 9 = 5, magenta.
// Edges at multiples of 16 fall on JPEG coding unit borders for each sampling offered here.
cv::Mat colourBlocks(int width, int height) {
    static const cv::Vec3b colours[] = {{255, 0, 0},   {0, 255, 0},     {0, 0, 255},
                                        {255, 255, 0}, {0, 255, 255},   {255, 0, 255},
                                        {20, 20, 20},  {235, 235, 235}, {128, 64, 200}};
    constexpr int count = sizeof colours / sizeof colours[0];
    cv::Mat out(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out.at<cv::Vec3b>(y, x) = colours[(x / 16 + 3 * (y / 16)) % count];
    return out;
}

Bytes encodeJpeg(const cv::Mat &image, int quality, Sampling sampling, bool progressive) {
    int subsampling = TJSAMP_422;
    switch (sampling) {
    case Sampling::S444:
        subsampling = TJSAMP_444;
        break;
    case Sampling::S422:
        subsampling = TJSAMP_422;
        break;
    case Sampling::S420:
        subsampling = TJSAMP_420;
        break;
    case Sampling::Gray:
        subsampling = TJSAMP_GRAY;
        break;
    }
    // The matrix's channels describe the input only; an RGB matrix with Sampling::Gray still
    // becomes a one-component JPEG.
    const int pixelFormat = image.channels() == 1 ? TJPF_GRAY : TJPF_RGB;
    return compress(image.data, image.cols, static_cast<int>(image.step[0]), image.rows,
                    pixelFormat, subsampling, quality, progressive ? TJFLAG_PROGRESSIVE : 0);
}

// One flat colour is enough here: TurboJPEG stores CMYK pixels as a four-component JPEG, which
// libjpeg does not convert to RGB.
Bytes encodeCmykJpeg(int width, int height, int quality) {
    cv::Mat cmyk(height, width, CV_8UC4, cv::Scalar(10, 200, 30, 0));
    return compress(cmyk.data, width, static_cast<int>(cmyk.step[0]), height, TJPF_CMYK, TJSAMP_444,
                    quality, 0);
}

cv::Mat turboDecodeRgb(const Bytes &jpeg) {
    return decompress(jpeg, TJPF_RGB, CV_8UC3);
}

cv::Mat turboDecodeGray(const Bytes &jpeg) {
    return decompress(jpeg, TJPF_GRAY, CV_8UC1);
}

// Returns the offset of the marker's 0xFF byte. The end marker is sought backwards from the end,
// since it follows scan data that has no length to skip by. Other markers are found by hopping
// from segment to segment after the two-byte start marker, up to the first scan header.
std::size_t findMarker(const Bytes &jpeg, unsigned char code) {
    if (code == 0xD9) {
        for (std::size_t i = jpeg.size(); i >= 2; --i)
            if (jpeg[i - 2] == 0xFF && jpeg[i - 1] == 0xD9)
                return i - 2;
        return npos;
    }
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        if (jpeg[at + 1] == code)
            return at;
        if (jpeg[at + 1] == 0xDA)
            return npos;
        // The big-endian length counts its own two bytes but not the marker: bytes 00 43 mean 67,
        // so the next marker is 69 further on.
        at += 2 + (jpeg[at + 2] << 8 | jpeg[at + 3]);
    }
    return npos;
}

Bytes withoutSegments(const Bytes &jpeg, unsigned char code) {
    Bytes out = jpeg;
    // Searches afresh after each removal, because erasing shifts the later segments.
    for (std::size_t at = findMarker(out, code); at != npos; at = findMarker(out, code)) {
        const std::size_t length = 2 + (out[at + 2] << 8 | out[at + 3]);
        out.erase(out.begin() + static_cast<long>(at),
                  out.begin() + static_cast<long>(at + length));
    }
    return out;
}

// Offset of the first entropy-coded byte: a scan header at 600 with length 12 gives 614.
std::size_t scanStart(const Bytes &jpeg) {
    const std::size_t sos = findMarker(jpeg, 0xDA);
    if (sos == npos)
        return npos;
    return sos + 2 + (jpeg[sos + 2] << 8 | jpeg[sos + 3]);
}

// Packs each pair of pixels as Y, U, Y, V in limited-range BT.601, the pair sharing its mean
// chroma. White gives luma 235 and chroma 128; pure red gives 81, 90, 81, 240. Width should be
// even, as pixels are taken in twos.
Bytes rgbToYuyv(const cv::Mat &rgb) {
    Bytes out(static_cast<std::size_t>(rgb.cols) * rgb.rows * 2);
    std::size_t at = 0;
    for (int y = 0; y < rgb.rows; ++y) {
        const auto *row = rgb.ptr<cv::Vec3b>(y);
        for (int x = 0; x + 1 < rgb.cols; x += 2) {
            double u = 0, v = 0, luma[2];
            for (int i = 0; i < 2; ++i) {
                const double r = row[x + i][0], g = row[x + i][1], b = row[x + i][2];
                luma[i] = 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255;
                u += (128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255) / 2;
                v += (128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255) / 2;
            }
            out[at++] = cv::saturate_cast<uchar>(luma[0]);
            out[at++] = cv::saturate_cast<uchar>(u);
            out[at++] = cv::saturate_cast<uchar>(luma[1]);
            out[at++] = cv::saturate_cast<uchar>(v);
        }
    }
    return out;
}
