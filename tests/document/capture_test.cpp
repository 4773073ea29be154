// Photo saving: the formats and their colours, whole frame and cropped, and paths the writer
// cannot use.
#include "jiupian.h"
#include "scenes.h"

#include <QString>
#include <QtGlobal>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
    ~Folder() { std::filesystem::remove_all(path); }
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

// The file at path is of the format, and decodes to the expected R, G, B picture: exactly, or
// for JPEG within the tolerance over patches away from the colours' edges, where it rings.
void expectPhoto(const std::string &path, const Format &format, const cv::Mat &expected) {
    const std::vector<unsigned char> bytes = bytesOf(path);
    ASSERT_GE(bytes.size(), format.magic.size());
    EXPECT_TRUE(std::equal(format.magic.begin(), format.magic.end(), bytes.begin()));
    cv::Mat back = cv::imread(path, cv::IMREAD_COLOR);
    ASSERT_FALSE(back.empty());
    cv::cvtColor(back, back, cv::COLOR_BGR2RGB);
    ASSERT_EQ(back.size(), expected.size());
    int compared = 0;
    for (int y = 0; y + 12 <= expected.rows; y += 20)
        for (int x = 0; x + 12 <= expected.cols; x += 20) {
            const cv::Rect patch(x, y, 12, 12);
            cv::Scalar mean, deviation;
            // Flat in a margin around it too: JPEG's colour resolution is half the pixels'.
            const cv::Rect around =
                cv::Rect(x - 10, y - 10, 32, 32) & cv::Rect(0, 0, expected.cols, expected.rows);
            cv::meanStdDev(expected(around), mean, deviation);
            if (deviation != cv::Scalar::all(0))
                continue;
            ++compared;
            const cv::Scalar got = cv::mean(back(patch));
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(got[c], mean[c], format.tolerance)
                    << format.extension << " at " << patch << " channel " << c;
        }
    EXPECT_GT(compared, 20);
}

TEST_P(Formats, WholeFrameAndCropKeepColours) {
    const Format format = GetParam();
    Folder folder;
    const std::string path = folder.file(std::string("photo") + format.extension);
    const cv::Mat rgb = colourFrame(320, 240);
    for (int cutType : {0, 1}) {
        // Crop before any outline was found: the whole frame.
        forgetOutline();
        ASSERT_EQ(save(path, cutType, false, rgb), 0);
        expectPhoto(path, format, rgb);
        ASSERT_EQ(std::remove(path.c_str()), 0);
    }
    // An upright outline: its box exactly.
    const cv::Rect box(20, 40, 280, 160);
    const int corners[8] = {box.x + box.width,
                            box.y + box.height,
                            box.x,
                            box.y + box.height,
                            box.x,
                            box.y,
                            box.x + box.width,
                            box.y};
    std::copy(std::begin(corners), std::end(corners), CutPoint);
    ASSERT_EQ(save(path, 1, false, rgb), 0);
    expectPhoto(path, format, rgb(box));
}

INSTANTIATE_TEST_SUITE_P(
    Document, Formats,
    testing::Values(Format{".jpg", {0xFF, 0xD8, 0xFF}, 4}, Format{".bmp", {'B', 'M'}, 0},
                    Format{".png", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, 0},
                    Format{".tif", {'I', 'I', 0x2A, 0x00}, 0}),
    [](const testing::TestParamInfo<Format> &info) {
        return std::string(info.param.extension + 1);
    });

// The lines written to Qt's debug log while it lives.
class DebugLog {
public:
    DebugLog() {
        lines().clear();
        previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &,
                                             const QString &text) { lines().push_back(text); });
    }
    ~DebugLog() { qInstallMessageHandler(previous); }
    static std::vector<QString> &lines() {
        static std::vector<QString> all;
        return all;
    }

private:
    QtMessageHandler previous;
};

TEST(Capture, PathsTheWriterCannotUseGiveMinusOneAndNoFile) {
    Folder folder;
    const cv::Mat rgb = colourFrame(64, 48);
    // A file standing where the folder should be (root may write into any folder).
    { std::ofstream(folder.file("blocked")) << "x"; }
    for (const std::string &path :
         {folder.file("photo.xyz"), folder.file("photo"), folder.file("missing/photo.jpg"),
          folder.file("blocked/photo.png"), std::string()}) {
        DebugLog log;
        EXPECT_EQ(save(path, 0, false, rgb), -1) << path;
        if (!path.empty())
            EXPECT_FALSE(exists(path)) << path;
        EXPECT_EQ(DebugLog::lines().size(), 1u) << path;
    }
    char *null = nullptr;
    EXPECT_EQ(capture(null, 0, false, rgb.clone()), -1);
}

// The file size limit stands in for a full disk: writes past it fail.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous);
        rlimit limited = previous;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
    }

private:
    rlimit previous;
    void (*previousHandler)(int);
};

TEST(Capture, FullDiskLeavesNoBrokenPhoto) {
    Folder folder;
    cv::Mat noise(480, 640, CV_8UC3);
    cv::randu(noise, 0, 256);
    for (const char *extension : {".jpg", ".bmp", ".png", ".tif"}) {
        const std::string path = folder.file(std::string("photo") + extension);
        {
            FileSizeLimit limit(20000);
            DebugLog log;
            EXPECT_EQ(save(path, 0, false, noise), -1) << extension;
            EXPECT_EQ(DebugLog::lines().size(), 1u) << extension;
        }
        EXPECT_FALSE(exists(path)) << extension;
        // With room again it is written.
        EXPECT_EQ(save(path, 0, false, noise), 0) << extension;
        EXPECT_TRUE(exists(path)) << extension;
    }
}

} // namespace
