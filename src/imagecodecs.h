#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

// OpenCV's image encoder and decoder (cv::imencode, cv::imdecode with their default settings),
// from the codecs library loaded on first use. Without the library, encoding fails and decoding
// gives an empty matrix.

// Loads the library now, when the caller has time to spare; the first encode or decode would.
void loadImageCodecs();

// Encodes image in the format the extension of name picks (".jpg", "photo.png"...).
bool encodeImage(const std::string &name, const cv::Mat &image, std::vector<unsigned char> &bytes);

// Decodes encoded bytes as cv::imdecode(encoded, flags) does; empty when they are no picture.
cv::Mat decodeImage(const cv::Mat &encoded, int flags);
