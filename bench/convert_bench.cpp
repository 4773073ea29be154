// Frame conversion against the libraries' own converters on camera-like frames.

#include "frames.h"
#include "imagecamera.h"
#include "jiupian.h"
#include "ratio.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <turbojpeg.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Frame {
    int width, height;
    Bytes jpeg, yuyv;
};

// One picture per size, as 4:2:2 JPEG at the quality cameras use and as YUYV. Each benchmark
// works on its own copy and writes into memory touched beforehand, so that no side pays for page
// faults or a cold input the other doesn't.
const Frame &frame(int width, int height) {
    static std::map<std::pair<int, int>, Frame> made;
    auto &slot = made[{width, height}];
    // An empty jpeg marks a slot that operator[] has just created. Map nodes don't move when other
    // sizes are added, so references returned earlier stay valid.
    if (slot.jpeg.empty()) {
        const cv::Mat scene = documentScene(width, height);
        slot = {width, height, encodeJpeg(scene, 85, Sampling::S422), rgbToYuyv(scene)};
    }
    return slot;
}

void mjpegDecode(benchmark::State &state, int width, int height) {
    const Frame &f = frame(width, height);
    Bytes data = f.jpeg;
    cv::Mat out(height, width, CV_8UC3, cv::Scalar::all(0));
    for (auto _ : state) {
        if (Mjpeg2RgbConvertEx(data.data(), static_cast<int>(data.size()), out) != 0)
            state.SkipWithError("decode failed");
        // Together these make the compiler treat the pixels as read after each pass; without them
        // it could drop writes whose result is never used.
        benchmark::DoNotOptimize(out.data);
        benchmark::ClobberMemory();
    }
}

void turboDecompress(benchmark::State &state, int width, int height) {
    Bytes data = frame(width, height).jpeg;
    // Created outside the loop, so that only decompression is timed, not the setup of the decoder.
    tjhandle handle = tjInitDecompress();
    // The cast comes first so that the product is computed as size_t: 2592 x 1944 x 3 is
    // 15,116,544 bytes. The pitch of 0 passed below means rows packed at width * 3, which is
    // exactly this size.
    std::vector<unsigned char> out(static_cast<std::size_t>(width) * height * 3);
    for (auto _ : state) {
        if (tjDecompress2(handle, data.data(), data.size(), out.data(), width, 0, height, TJPF_RGB,
                          0) != 0)
            state.SkipWithError(tjGetErrorStr2(handle));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    tjDestroy(handle);
}

void yuyvConvert(benchmark::State &state, int width, int height) {
    Bytes yuyv = frame(width, height).yuyv;
    std::vector<unsigned char> out(static_cast<std::size_t>(width) * height * 3);
    for (auto _ : state) {
        yuyv_to_rgb888(yuyv.data(), out.data(), width, height);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

void openCvConvert(benchmark::State &state, int width, int height) {
    // The library reports the CPU time of the benchmark's own thread by default, so work done by
    // OpenCV's pool would go uncounted and flatter the anchor. The setting is global and stays in
    // force for benchmarks run later.
    cv::setNumThreads(1);
    Bytes yuyv = frame(width, height).yuyv;
    // This only wraps yuyv without copying it, so the vector must outlive the matrix. Two channels
    // stand for YUYV's two bytes per pixel.
    const cv::Mat in(height, width, CV_8UC2, yuyv.data());
    // Already the size and type that cvtColor produces, so it writes here instead of allocating
    // inside the timed loop.
    cv::Mat out(height, width, CV_8UC3, cv::Scalar::all(0));
    for (auto _ : state) {
        cv::cvtColor(in, out, cv::COLOR_YUV2RGB_YUYV);
        benchmark::DoNotOptimize(out.data);
        benchmark::ClobberMemory();
    }
}

// The bandwidth floor: copying the YUYV frame.
void copyFrame(benchmark::State &state, int width, int height) {
    const Bytes yuyv = frame(width, height).yuyv;
    std::vector<unsigned char> out(yuyv.size());
    for (auto _ : state) {
        std::memcpy(out.data(), yuyv.data(), yuyv.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

// The initialiser runs before main, which is what puts the benchmarks in place for
// RunSpecifiedBenchmarks. The value itself is never read.
const bool registered = [] {
    for (const auto &dimensions : {std::pair{2592, 1944}, std::pair{1280, 960}}) {
        const int width = dimensions.first, height = dimensions.second;
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        const auto add = [&](const std::string &name, void (*body)(benchmark::State &, int, int)) {
            withFigureStatistic(
                benchmark::RegisterBenchmark((name + "/" + size).c_str(), body, width, height))
                ->Unit(benchmark::kMillisecond);
        };
        add("mjpeg_decode", mjpegDecode);
        add("tjDecompress2", turboDecompress);
        add("yuyv_to_rgb888", yuyvConvert);
        add("cvtColor_YUV2RGB_YUYV", openCvConvert);
        add("memcpy_yuyv", copyFrame);
        // The subject and anchor must match the names built in add character for character, such
        // as "mjpeg_decode/1280x960". A name that matches nothing raises no error: time() gives -1
        // and the figure is missing from the output.
        addRatio("mjpeg_decode_" + size, "mjpeg_decode/" + size, "tjDecompress2/" + size,
                 "tjDecompress2");
        addRatio("yuyv_" + size, "yuyv_to_rgb888/" + size, "cvtColor_YUV2RGB_YUYV/" + size,
                 "cvtColor");
        addRatio("yuyv_" + size + "_vs_copy", "yuyv_to_rgb888/" + size, "memcpy_yuyv/" + size,
                 "memcpy");
    }
    return true;
}();

} // namespace
