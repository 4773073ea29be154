// The document outline on a camera-sized frame against decoding that frame, and saving photos
// against the library's writer alone. Single-threaded, like the decoder.

#include "frames.h"
#include "jiupian.h"
#include "photoscenes.h"
#include "ratio.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 2592, kHeight = 1944;

// The page-on-desk frame as the decoder makes it from the camera's JPEG.
const cv::Mat &decodedFrame() {
    static const cv::Mat frame = [] {
        Bytes jpeg = encodeJpeg(documentScene(kWidth, kHeight), 85, Sampling::S422);
        cv::Mat out(kHeight, kWidth, CV_8UC3, cv::Scalar::all(0));
        Mjpeg2RgbConvertEx(jpeg.data(), int(jpeg.size()), out);
        return out;
    }();
    return frame;
}

// The corners the detector finds on that frame.
const std::vector<int> &outline() {
    static const std::vector<int> corners = [] {
        cv::Mat frame = decodedFrame().clone();
        DrawingEdge(frame.data, frame.cols, frame.rows, 0);
        return std::vector<int>(std::begin(CutPoint), std::end(CutPoint));
    }();
    return corners;
}

// A page on a light wooden desk, as bright as the paper to the bright-region detector: the
// outline is found by the page's edges.
const cv::Mat &lightDeskFrame() {
    static const cv::Mat frame = [] {
        const PhotoSetup setup{{kWidth, kHeight}, {1000, 1400}, 19,           {1296, 972},
                               Desk::LightWood,   Light::Even,  Content::Text};
        const cv::Mat scene = photoOfPage(setup).rgb;
        Bytes jpeg = encodeJpeg(scene, 85, Sampling::S422);
        cv::Mat out(kHeight, kWidth, CV_8UC3, cv::Scalar::all(0));
        Mjpeg2RgbConvertEx(jpeg.data(), int(jpeg.size()), out);
        return out;
    }();
    return frame;
}

void outlineOf(benchmark::State &state, const cv::Mat &(*scene)()) {
    cv::setNumThreads(1);
    // Drawing changes the frame; from the second pass on it draws the same lines again.
    cv::Mat frame = scene().clone();
    for (auto _ : state) {
        benchmark::DoNotOptimize(DrawingEdge(frame.data, frame.cols, frame.rows, 1));
        benchmark::ClobberMemory();
    }
}

std::string photoPath(const std::string &extension) {
    const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/tovaki_bench_" + std::to_string(getpid()) + extension;
}

void capturePhoto(benchmark::State &state, std::string extension, int cutType) {
    cv::setNumThreads(1);
    std::string path = photoPath(extension);
    cv::Mat frame;
    for (auto _ : state) {
        state.PauseTiming();
        decodedFrame().copyTo(frame);
        std::copy(outline().begin(), outline().end(), CutPoint);
        state.ResumeTiming();
        if (capture(path.data(), cutType, false, frame) != 0)
            state.SkipWithError("capture failed");
    }
    unlink(path.c_str());
}

// The image that capture writes, B, G, R: the whole frame or the page cut out.
cv::Mat writtenImage(int cutType) {
    std::string path = photoPath(".png");
    std::copy(outline().begin(), outline().end(), CutPoint);
    capture(path.data(), cutType, false, decodedFrame().clone());
    cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    unlink(path.c_str());
    return image;
}

void libraryWrite(benchmark::State &state, std::string extension, int cutType) {
    cv::setNumThreads(1);
    const std::string path = photoPath(extension);
    const cv::Mat image = writtenImage(cutType);
    for (auto _ : state)
        if (!cv::imwrite(path, image))
            state.SkipWithError("imwrite failed");
    unlink(path.c_str());
}

const bool registered = [] {
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    withFigureStatistic(
        benchmark::RegisterBenchmark(("outline/" + size).c_str(), outlineOf, decodedFrame))
        ->Unit(benchmark::kMillisecond);
    addRatio("outline_" + size, "outline/" + size, "mjpeg_decode/" + size, "mjpeg decode");
    withFigureStatistic(benchmark::RegisterBenchmark(("outline_by_edges/" + size).c_str(),
                                                     outlineOf, lightDeskFrame))
        ->Unit(benchmark::kMillisecond);
    addRatio("outline_by_edges_" + size, "outline_by_edges/" + size, "mjpeg_decode/" + size,
             "mjpeg decode");
    for (const std::string extension : {".jpg", ".bmp", ".png", ".tif"}) {
        for (int cutType : {0, 1}) {
            const std::string kind = extension.substr(1) + (cutType == 1 ? "_cropped" : "_whole");
            const std::string subject = "capture_" + kind, anchor = "imwrite_" + kind;
            withFigureStatistic(
                benchmark::RegisterBenchmark(subject.c_str(), capturePhoto, extension, cutType))
                ->Unit(benchmark::kMillisecond);
            withFigureStatistic(
                benchmark::RegisterBenchmark(anchor.c_str(), libraryWrite, extension, cutType))
                ->Unit(benchmark::kMillisecond);
            addRatio(subject + "_" + size, subject, anchor, "imwrite");
        }
    }
    return true;
}();

} // namespace
