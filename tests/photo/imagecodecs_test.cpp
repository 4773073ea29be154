// OpenCV's codecs library, loaded only when the first photo or PDF needs it: not mapped before,
// and then the encoder and decoder of every photo format work as the library's own calls. This
// program must not link the codecs library itself.
#include "imagecodecs.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace {

bool codecsMapped() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("libopencv_imgcodecs") != std::string::npos)
            return true;
    return false;
}

cv::Mat noise() {
    cv::Mat image(37, 53, CV_8UC3);
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(256));
    return image;
}

TEST(ImageCodecs, LoadedOnFirstUseThenEncodeAndDecodeEveryFormat) {
    ASSERT_FALSE(codecsMapped()) << "the codecs library is loaded before any photo";
    const cv::Mat image = noise();
    struct Case {
        std::string name;
        std::string magic;
        bool lossless;
    };
    const Case cases[] = {{"photo.jpg", "\xff\xd8\xff", false},
                          {"photo.bmp", "BM", true},
                          {".png", "\x89PNG", true},
                          {"/some/folder/20261218143005123.tif", "II*", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> bytes;
        ASSERT_TRUE(encodeImage(c.name, image, bytes));
        ASSERT_GE(bytes.size(), c.magic.size());
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + c.magic.size()), c.magic);
        const cv::Mat back = decodeImage(cv::Mat(bytes), cv::IMREAD_COLOR);
        ASSERT_EQ(back.size(), image.size());
        ASSERT_EQ(back.type(), image.type());
        if (c.lossless)
            EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0);
    }
    EXPECT_TRUE(codecsMapped());
}

TEST(ImageCodecs, BytesThatAreNoPictureDecodeEmpty) {
    const std::vector<unsigned char> junk = {'n', 'o', ' ', 'p', 'i', 'c', 't', 'u', 'r', 'e'};
    EXPECT_TRUE(decodeImage(cv::Mat(junk), cv::IMREAD_COLOR).empty());
}

} // namespace
