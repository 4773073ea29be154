// Photo saving: the formats and their colours, whole frame and cropped, and paths the writer
// cannot use.
#include "jiupian.h"
#include "scenes.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// A temporary folder, removed with what it holds.
class Folder {
public:
    Folder() {
        char name[] = "/tmp/documenttest.XXXXXX";
        path = mkdtemp(name);
    }
    ~Folder() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string &name) const { return path + "/" + name; }
    std::string path;
};

std::vector<unsigned char> bytesOf(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

int save(const std::string &path, int cutType, bool delBlackEdge, const cv::Mat &frame) {
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    return capture(name.data(), cutType, delBlackEdge, frame.clone());
}

void forgetOutline() {
    std::fill(std::begin(CutPoint), std::end(CutPoint), 0);
}

// Blocks of strong colours, R, G, B, so that a swapped channel shows.
cv::Mat colourFrame(int width, int height) {
    cv::Mat rgb(height, width, CV_8UC3, cv::Scalar(250, 250, 250));
    const cv::Scalar colours[] = {{230, 20, 20}, {20, 230, 20}, {20, 20, 230}, {230, 200, 40}};
    for (int i = 0; i < 4; ++i)
        cv::rectangle(rgb, cv::Rect(i * width / 4, height / 4, width / 4, height / 2), colours[i],
                      cv::FILLED);
    return rgb;
}

struct Format {
    const char *extension;
    std::vector<unsigned char> magic;
    int tolerance; // JPEG is lossy
};

class Formats : public testing::TestWithParam<Format> {};

TEST_P(Formats, WholeFrameKeepsSizeAndColours) {
    const Format format = GetParam();
    Folder folder;
    const std::string path = folder.file(std::string("photo") + format.extension);
    const cv::Mat rgb = colourFrame(320, 240);
    forgetOutline();
    for (int cutType : {0, 1}) { // crop before any outline: the whole frame
        ASSERT_EQ(save(path, cutType, false, rgb), 0);
        const std::vector<unsigned char> bytes = bytesOf(path);
        ASSERT_GE(bytes.size(), format.magic.size());
        EXPECT_TRUE(std::equal(format.magic.begin(), format.magic.end(), bytes.begin()));
        cv::Mat back = cv::imread(path, cv::IMREAD_COLOR);
        ASSERT_FALSE(back.empty());
        cv::cvtColor(back, back, cv::COLOR_BGR2RGB);
        ASSERT_EQ(back.size(), rgb.size());
        // Each block's middle and the background, away from the edges where JPEG rings.
        for (const cv::Point at : {cv::Point(40, 120), cv::Point(120, 120), cv::Point(200, 120),
                                   cv::Point(280, 120), cv::Point(160, 20)}) {
            const cv::Rect patch(at.x - 10, at.y - 10, 20, 20);
            const cv::Scalar got = cv::mean(back(patch)), want = cv::mean(rgb(patch));
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(got[c], want[c], format.tolerance)
                    << format.extension << " cutType " << cutType << " at " << at << " channel "
                    << c;
        }
        ASSERT_EQ(std::remove(path.c_str()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Document, Formats,
    testing::Values(Format{".jpg", {0xFF, 0xD8, 0xFF}, 4}, Format{".bmp", {'B', 'M'}, 0},
                    Format{".png", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, 0},
                    Format{".tif", {'I', 'I', 0x2A, 0x00}, 0}),
    [](const testing::TestParamInfo<Format> &info) {
        return std::string(info.param.extension + 1);
    });

TEST(Capture, PathsTheWriterCannotUseGiveMinusOneAndNoFile) {
    Folder folder;
    const cv::Mat rgb = colourFrame(64, 48);
    for (const std::string &path : {folder.file("photo.xyz"), folder.file("photo"),
                                    folder.file("missing/photo.jpg"), std::string()}) {
        EXPECT_EQ(save(path, 0, false, rgb), -1) << path;
        if (!path.empty())
            EXPECT_FALSE(exists(path)) << path;
    }
    // A folder that may not be written to (root may write anywhere: a file stands in the way).
    const std::string blocked = folder.file("blocked");
    { std::ofstream(blocked) << "x"; }
    EXPECT_EQ(save(blocked + "/photo.png", 0, false, rgb), -1);
    char *null = nullptr;
    EXPECT_EQ(capture(null, 0, false, rgb.clone()), -1);
}

} // namespace
