#ifndef CONVERT_FRAMES_H
#define CONVERT_FRAMES_H

// Camera-like frames for the conversion tests, the fuzz corpus and the benchmarks, made with
// libraries other than the code under test.

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

using Bytes = std::vector<unsigned char>;

// A sheet of paper with lines of text, slightly turned, on a darker desk, with a little sensor
// noise: R, G, B, CV_8UC3. The same seed gives the same picture.
cv::Mat documentScene(int width, int height, unsigned seed = 1);

// Blocks of flat, strong colours, each a whole number of 16 x 16 blocks, so that 4:2:2 and 4:2:0
// subsampling keep them nearly exact: R, G, B, CV_8UC3.
cv::Mat colourBlocks(int width, int height);

enum class Sampling { S444, S422, S420, Gray };

// Baseline JPEG with the standard Huffman tables, from R, G, B (CV_8UC3) or grey (CV_8UC1).
Bytes encodeJpeg(const cv::Mat &image, int quality, Sampling sampling, bool progressive = false);
// A CMYK source compressed as a four-component JPEG.
Bytes encodeCmykJpeg(int width, int height, int quality);

// Independent decodes through TurboJPEG's own entry point: R, G, B (CV_8UC3) or grey (CV_8UC1).
// Returns an empty matrix when the library refuses the data; warnings are not failures here.
cv::Mat turboDecodeRgb(const Bytes &jpeg);
cv::Mat turboDecodeGray(const Bytes &jpeg);

// Offset of the first marker FF code at or after from (markers only, not inside segments' data
// before the scan), or npos.
constexpr std::size_t npos = static_cast<std::size_t>(-1);
std::size_t findMarker(const Bytes &jpeg, unsigned char code);
// The JPEG without any of its segments of marker FF code (before the scan).
Bytes withoutSegments(const Bytes &jpeg, unsigned char code);
// Offset of the first byte of entropy-coded data (after the SOS segment).
std::size_t scanStart(const Bytes &jpeg);

// BT.601 video-range YUYV 4:2:2 of an R, G, B picture of even width.
Bytes rgbToYuyv(const cv::Mat &rgb);

#endif // CONVERT_FRAMES_H
