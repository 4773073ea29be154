// The preview's scaling to the label's size against OpenCV's own area average on one thread,
// on the pictures the grab thread hands over: the quarter-size decode of a 2592x1944 frame and a
// whole 640x480 one (Format_RGB32), and a 640x480 YUYV frame's RGB888.

#include "frames.h"
#include "previewscale.h"
#include "ratio.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <string>

namespace {

// The preview label's size in the window.
const cv::Size kLabel(505, 413);

cv::Mat sourcePicture(int width, int height, int channels) {
    cv::Mat picture;
    cv::cvtColor(documentScene(width, height), picture,
                 channels == 4 ? cv::COLOR_RGB2BGRA : cv::COLOR_BGR2RGB);
    return picture;
}

void ownScale(benchmark::State &state, int width, int height, int channels) {
    const cv::Mat from = sourcePicture(width, height, channels);
    cv::Mat to(kLabel, CV_8UC4, cv::Scalar::all(0));
    for (auto _ : state) {
        areaScale(from, to);
        benchmark::DoNotOptimize(to.data);
        benchmark::ClobberMemory();
    }
}

void openCvScale(benchmark::State &state, int width, int height, int channels) {
    cv::setNumThreads(1);
    const cv::Mat from = sourcePicture(width, height, channels);
    cv::Mat to(kLabel, from.type(), cv::Scalar::all(0));
    for (auto _ : state) {
        cv::resize(from, to, kLabel, 0, 0, cv::INTER_AREA);
        benchmark::DoNotOptimize(to.data);
        benchmark::ClobberMemory();
    }
}

const bool registered = [] {
    struct Source {
        const char *name;
        int width, height, channels;
    };
    for (const Source &source :
         {Source{"quarter_2592x1944", 648, 486, 4}, Source{"rgb32_640x480", 640, 480, 4},
          Source{"rgb888_640x480", 640, 480, 3}}) {
        const std::string own = std::string("preview_scale/") + source.name;
        const std::string anchor = std::string("resize_INTER_AREA/") + source.name;
        withFigureStatistic(benchmark::RegisterBenchmark(own.c_str(), ownScale, source.width,
                                                         source.height, source.channels))
            ->Unit(benchmark::kMillisecond);
        withFigureStatistic(benchmark::RegisterBenchmark(anchor.c_str(), openCvScale, source.width,
                                                         source.height, source.channels))
            ->Unit(benchmark::kMillisecond);
        addRatio(std::string("preview_scale_") + source.name, own, anchor,
                 "cv::resize INTER_AREA, one thread");
    }
    return true;
}();

} // namespace
