#ifndef PDFWRITER_H
#define PDFWRITER_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// What became of a PDF of photos.
struct PdfResult {
    enum Status {
        Written,   // the file is at its path, complete
        Cancelled, // the caller stopped it; nothing was left behind
        Failed,    // no photo could be read, or the file could not be written; nothing left behind
    };
    Status status = Failed;
    int error = 0; // errno of the write that failed; 0 when none did
    // The photos left out, in the order given: gone, or not a picture that can be read.
    std::vector<std::string> skipped;
};

// Where a photo is placed on its page: the page's size and the picture's rectangle, in points
// (1/72 inch) from the page's lower left corner.
struct PdfPlacement {
    double pageWidth = 0;
    double pageHeight = 0;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// An A4 page, upright for a photo at least as tall as it is wide and on its side otherwise,
// with the photo fitted inside, its aspect kept, centred.
PdfPlacement placePhoto(int width, int height);

// Writes one A4 page per photo, in the order given, to path through AtomicFile. JPEG photos are
// embedded as the bytes of their files; other formats as their pixels, compressed without loss.
// Photos that cannot be read are skipped. proceed(done) is called before each photo and
// before the file is written (done = photos.size()); when it returns false the PDF is cancelled.
PdfResult writePhotosPdf(const std::string &path, const std::vector<std::string> &photos,
                         const std::function<bool(size_t done)> &proceed);

#endif // PDFWRITER_H
