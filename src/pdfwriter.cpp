#include "pdfwriter.h"

#include "atomicfile.h"
#include "imagecodecs.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

// qpdf's interface without its old smart pointer: std::shared_ptr throughout.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <QtGlobal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

namespace {

// A4 in points: 210 mm x 297 mm.
constexpr double kA4Short = 595.2756;
constexpr double kA4Long = 841.8898;

// The picture of one page as the PDF holds it: its size and colours, and the stream's bytes
// with the filter (and its parameters) that decodes them.
struct PageImage {
    int width = 0;
    int height = 0;
    bool grey = false;
    std::shared_ptr<Buffer> data;
    std::string filter;
    QPDFObjectHandle parameters = QPDFObjectHandle::newNull();
};

unsigned readBigEndian(const unsigned char *p, int bytes) {
    unsigned value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | p[i];
    return value;
}

// The whole of a regular file; null when it cannot be read.
std::shared_ptr<Buffer> readWholeFile(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    std::shared_ptr<Buffer> bytes;
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        bytes = std::make_shared<Buffer>(size_t(info.st_size));
        size_t done = 0;
        while (bytes && done < bytes->getSize()) {
            const ssize_t got = ::read(fd, bytes->getBuffer() + done, bytes->getSize() - done);
            if (got > 0)
                done += size_t(got);
            else if (got == 0 || errno != EINTR)
                bytes.reset(); // shrank while read, or a read error
        }
    }
    ::close(fd);
    return bytes;
}

// A JPEG file as it is: the frame header gives its size and colours. A file without its end
// marker was cut short.
bool embedJpeg(const std::shared_ptr<Buffer> &file, PageImage &image) {
    const unsigned char *d = file->getBuffer();
    const size_t n = file->getSize();
    if (n < 4 || d[0] != 0xFF || d[1] != 0xD8 || d[n - 2] != 0xFF || d[n - 1] != 0xD9)
        return false;
    size_t i = 2;
    while (i + 4 <= n) {
        if (d[i] != 0xFF)
            return false;
        const unsigned char marker = d[i + 1];
        if (marker == 0xFF) { // fill byte
            ++i;
            continue;
        }
        const size_t length = readBigEndian(d + i + 2, 2);
        if (length < 2 || i + 2 + length > n)
            return false;
        // Start of frame: every SOFn but DHT (C4), JPG (C8) and DAC (CC).
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
            marker != 0xCC) {
            if (length < 8)
                return false;
            const int components = d[i + 9];
            image.height = int(readBigEndian(d + i + 5, 2));
            image.width = int(readBigEndian(d + i + 7, 2));
            image.grey = components == 1;
            image.data = file;
            image.filter = "/DCTDecode";
            return image.width > 0 && image.height > 0 && (components == 1 || components == 3);
        }
        i += 2 + length;
    }
    return false;
}

// An 8-bit grey or RGB PNG without interlace: its compressed rows go into the PDF as they are,
// since PDF's Flate filter with the PNG predictors reads them. Other PNGs return false, and so
// does a damaged one (a chunk whose checksum is wrong, no end chunk), to be decoded instead.
bool embedPng(const std::shared_ptr<Buffer> &file, PageImage &image) {
    const unsigned char *d = file->getBuffer();
    const size_t n = file->getSize();
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (n < 8 + 25 || std::memcmp(d, signature, 8) != 0 || std::memcmp(d + 12, "IHDR", 4) != 0)
        return false;
    const unsigned char *header = d + 16;
    const int depth = header[8];
    const int colour = header[9];
    if (depth != 8 || (colour != 0 && colour != 2) || header[10] != 0 || header[11] != 0 ||
        header[12] != 0)
        return false;
    std::vector<std::pair<size_t, size_t>> parts; // offset and length of each IDAT's data
    size_t total = 0;
    bool ended = false;
    for (size_t i = 8; !ended && i + 12 <= n;) {
        const size_t length = readBigEndian(d + i, 4);
        if (length > n - i - 12)
            return false;
        const unsigned char *type = d + i + 4;
        if (crc32(0, type, uInt(length + 4)) != readBigEndian(type + 4 + length, 4))
            return false;
        if (std::memcmp(type, "IDAT", 4) == 0) {
            parts.emplace_back(i + 8, length);
            total += length;
        }
        ended = std::memcmp(type, "IEND", 4) == 0;
        i += 12 + length;
    }
    if (!ended || total == 0)
        return false;
    image.width = int(readBigEndian(header, 4));
    image.height = int(readBigEndian(header + 4, 4));
    image.grey = colour == 0;
    image.data = std::make_shared<Buffer>(total);
    unsigned char *out = image.data->getBuffer();
    for (const auto &part : parts)
        out = std::copy(d + part.first, d + part.first + part.second, out);
    image.filter = "/FlateDecode";
    image.parameters = QPDFObjectHandle::newDictionary(
        {{"/Predictor", QPDFObjectHandle::newInteger(15)},
         {"/Colors", QPDFObjectHandle::newInteger(image.grey ? 1 : 3)},
         {"/BitsPerComponent", QPDFObjectHandle::newInteger(8)},
         {"/Columns", QPDFObjectHandle::newInteger(image.width)}});
    return image.width > 0 && image.height > 0;
}

// Any other picture OpenCV reads: its RGB pixels, compressed with Flate.
bool embedPixels(const std::shared_ptr<Buffer> &file, PageImage &image) {
    const cv::Mat encoded(1, int(file->getSize()), CV_8UC1, file->getBuffer());
    cv::Mat rgb = decodeImage(encoded, cv::IMREAD_COLOR);
    if (rgb.empty())
        return false;
    cv::cvtColor(rgb, rgb, cv::COLOR_BGR2RGB);
    Pl_Buffer compressed("photo pixels");
    Pl_Flate deflate("photo deflate", &compressed, Pl_Flate::a_deflate);
    for (int y = 0; y < rgb.rows; ++y)
        deflate.write(rgb.ptr(y), size_t(rgb.cols) * 3);
    deflate.finish();
    image.width = rgb.cols;
    image.height = rgb.rows;
    image.data = compressed.getBufferSharedPointer();
    image.filter = "/FlateDecode";
    return true;
}

bool loadPhoto(const std::string &path, PageImage &image) {
    const std::shared_ptr<Buffer> file = readWholeFile(path);
    if (!file)
        return false;
    const unsigned char *d = file->getBuffer();
    if (file->getSize() >= 2 && d[0] == 0xFF && d[1] == 0xD8)
        return embedJpeg(file, image);
    try {
        return embedPng(file, image) || embedPixels(file, image);
    } catch (const std::exception &) { // a picture OpenCV refuses to decode
        return false;
    }
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", value);
    return text;
}

void addPage(QPDF &pdf, const PageImage &picture) {
    using Object = QPDFObjectHandle;
    Object image = pdf.newStream();
    image.replaceStreamData(picture.data, Object::newName(picture.filter), picture.parameters);
    Object dictionary = image.getDict();
    dictionary.replaceKey("/Type", Object::newName("/XObject"));
    dictionary.replaceKey("/Subtype", Object::newName("/Image"));
    dictionary.replaceKey("/Width", Object::newInteger(picture.width));
    dictionary.replaceKey("/Height", Object::newInteger(picture.height));
    dictionary.replaceKey("/ColorSpace",
                          Object::newName(picture.grey ? "/DeviceGray" : "/DeviceRGB"));
    dictionary.replaceKey("/BitsPerComponent", Object::newInteger(8));

    const PdfPlacement place = placePhoto(picture.width, picture.height);
    const std::string drawing = "q " + number(place.width) + " 0 0 " + number(place.height) + " " +
                                number(place.x) + " " + number(place.y) + " cm /Im0 Do Q\n";
    Object page = pdf.makeIndirectObject(Object::newDictionary(
        {{"/Type", Object::newName("/Page")},
         {"/MediaBox",
          Object::newArray(Object::Rectangle(0, 0, place.pageWidth, place.pageHeight))},
         {"/Resources",
          Object::newDictionary({{"/XObject", Object::newDictionary({{"/Im0", image}})}})},
         {"/Contents", pdf.newStream(drawing)}}));
    QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(page), false);
}

// The writer's output, in large writes, into the temporary file. A failed write is kept and
// what follows is dropped: the file is not committed then.
class FileSink : public Pipeline {
public:
    explicit FileSink(AtomicFile &file) : Pipeline("photo pdf file", nullptr), file(file) {
        pending.reserve(kChunk);
    }
    void write(const unsigned char *data, size_t length) override {
        if (pending.size() + length > kChunk)
            flush();
        if (length >= kChunk)
            keep(file.write(data, length));
        else
            pending.insert(pending.end(), data, data + length);
    }
    void finish() override { flush(); }
    bool failed() const { return failure; }

private:
    static constexpr size_t kChunk = 1 << 20;
    void flush() {
        keep(pending.empty() || file.write(pending.data(), pending.size()));
        pending.clear();
    }
    void keep(bool written) { failure = failure || !written; }

    AtomicFile &file;
    std::vector<unsigned char> pending;
    bool failure = false;
};

} // namespace

PdfPlacement placePhoto(int width, int height) {
    PdfPlacement place;
    const bool upright = height >= width;
    place.pageWidth = upright ? kA4Short : kA4Long;
    place.pageHeight = upright ? kA4Long : kA4Short;
    if (width <= 0 || height <= 0)
        return place;
    const double scale = std::min(place.pageWidth / width, place.pageHeight / height);
    place.width = width * scale;
    place.height = height * scale;
    place.x = (place.pageWidth - place.width) / 2;
    place.y = (place.pageHeight - place.height) / 2;
    return place;
}

PdfResult writePhotosPdf(const std::string &path, const std::vector<std::string> &photos,
                         const std::function<bool(size_t done)> &proceed) {
    PdfResult result;
    try {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        pdf.emptyPDF();
        size_t pages = 0;
        for (size_t i = 0; i < photos.size(); ++i) {
            if (!proceed(i)) {
                result.status = PdfResult::Cancelled;
                return result;
            }
            PageImage image;
            if (!loadPhoto(photos[i], image)) {
                result.skipped.push_back(photos[i]);
                continue;
            }
            addPage(pdf, image);
            ++pages;
        }
        if (pages == 0)
            return result;
        if (!proceed(photos.size())) {
            result.status = PdfResult::Cancelled;
            return result;
        }

        AtomicFile file(path);
        if (!file.open()) {
            result.error = file.error();
            return result;
        }
        FileSink sink(file);
        QPDFWriter writer(pdf);
        writer.setOutputPipeline(&sink);
        // The pictures' streams go out as they are: the JPEG bytes are the photo files'.
        writer.setDecodeLevel(qpdf_dl_none);
        writer.setCompressStreams(false);
        writer.write();
        sink.finish();
        if (sink.failed() || !file.commit()) {
            result.error = file.error();
            return result;
        }
        result.status = PdfResult::Written;
    } catch (const std::exception &failure) {
        // The library's own failures (memory, a broken object): nothing is committed.
        qDebug("pdf: %s", failure.what());
        result.status = PdfResult::Failed;
    }
    return result;
}
