// A PDF of a session's 20 photos at 2592x1944, JPEG and PNG, against writing the same photos'
// bytes one after another into one file. Both go through AtomicFile into the same folder, so
// both pay for the same flush to the disk; the difference is the PDF's own work.

#include "atomicfile.h"
#include "frames.h"
#include "pdfwriter.h"
#include "ratio.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 2592, kHeight = 1944, kPhotos = 20;

// The benchmarks' folder, removed with the photos in it when the program ends.
struct Folder {
    Folder() {
        const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        path = std::string(base) + "/tovaki_pdf_bench_" + std::to_string(getpid());
        mkdir(path.c_str(), 0700);
    }
    ~Folder() {
        for (const std::vector<std::string> *list : {&jpg, &png})
            for (const std::string &photo : *list)
                unlink(photo.c_str());
        rmdir(path.c_str());
    }
    std::string path;
    std::vector<std::string> jpg, png;
};

Folder &folder() {
    static Folder made;
    return made;
}

// The session's photos as the window saves them: a different page on each, written by OpenCV.
const std::vector<std::string> &photos(const std::string &extension) {
    std::vector<std::string> &list = extension == ".jpg" ? folder().jpg : folder().png;
    if (list.empty()) {
        for (int i = 0; i < kPhotos; ++i) {
            cv::Mat bgr;
            cv::cvtColor(documentScene(kWidth, kHeight, unsigned(i + 1)), bgr, cv::COLOR_RGB2BGR);
            list.push_back(folder().path + "/photo" + std::to_string(i) + extension);
            cv::imwrite(list.back(), bgr);
        }
    }
    return list;
}

long long fileSize(const std::string &path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

void pdfOfPhotos(benchmark::State &state, std::string extension) {
    cv::setNumThreads(1);
    const std::vector<std::string> &list = photos(extension);
    const std::string out = folder().path + "/photos.pdf";
    for (auto _ : state)
        if (writePhotosPdf(out, list, [](size_t) { return true; }).status != PdfResult::Written)
            state.SkipWithError("the PDF was not written");
    long long together = 0;
    for (const std::string &photo : list)
        together += fileSize(photo);
    // How much larger the PDF is than the photos together.
    state.counters["size_over_photos"] = double(fileSize(out)) / double(together);
    unlink(out.c_str());
}

void concatenation(benchmark::State &state, std::string extension) {
    const std::vector<std::string> &list = photos(extension);
    const std::string out = folder().path + "/photos.cat";
    for (auto _ : state) {
        AtomicFile file(out);
        bool written = file.open();
        for (const std::string &photo : list) {
            std::ifstream in(photo, std::ios::binary);
            std::vector<char> bytes(size_t(fileSize(photo)));
            written = written && in.read(bytes.data(), std::streamsize(bytes.size())) &&
                      file.write(bytes.data(), bytes.size());
        }
        if (!written || !file.commit())
            state.SkipWithError("the file was not written");
    }
    unlink(out.c_str());
}

const bool registered = [] {
    for (const std::string extension : {".jpg", ".png"}) {
        const std::string kind = extension.substr(1);
        const std::string subject = "pdf_20_" + kind, anchor = "concatenation_20_" + kind;
        withFigureStatistic(benchmark::RegisterBenchmark(subject.c_str(), pdfOfPhotos, extension))
            ->Unit(benchmark::kMillisecond);
        withFigureStatistic(benchmark::RegisterBenchmark(anchor.c_str(), concatenation, extension))
            ->Unit(benchmark::kMillisecond);
        addRatio(subject, subject, anchor, "concatenation");
    }
    return true;
}();

} // namespace
