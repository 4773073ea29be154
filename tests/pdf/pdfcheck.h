#ifndef PDFCHECK_H
#define PDFCHECK_H

// What the PDF tests read off a PDF with programs of their own: qpdf's structure check,
// poppler's list of images, their raw streams, the page sizes and the pages rendered.
#include "pdfwriter.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace pdfcheck {

struct Run {
    int status = -1;
    QByteArray output;
};

inline Run run(const QString &program, const QStringList &arguments) {
    QProcess process;
    // Without the test's preloaded libraries (the virtual camera, the password database).
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("LD_PRELOAD");
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    Run result;
    // A wait can come back early under the virtual camera's preloaded poll(); waiting again
    // until the program has ended (or could not start) gives its whole output.
    QByteArray output;
    const QDeadlineTimer limit(300000);
    while (process.state() != QProcess::NotRunning && !limit.hasExpired()) {
        process.waitForFinished(1000);
        output += process.readAll();
    }
    output += process.readAll();
    if (process.state() == QProcess::NotRunning && process.exitStatus() == QProcess::NormalExit &&
        process.error() != QProcess::FailedToStart)
        result.status = process.exitCode();
    result.output = output;
    return result;
}

// `qpdf --check` passes: the structure is sound and every stream decodes.
inline bool qpdfCheck(const QString &pdf, QByteArray *output = nullptr) {
    const Run result = run(QPDF_PROGRAM, {"--check", pdf});
    if (output)
        *output = result.output;
    return result.status == 0;
}

// One row of `pdfimages -list`.
struct ListedImage {
    int page = 0;
    int width = 0;
    int height = 0;
    QString colour;
    QString encoding;
};

inline QVector<ListedImage> listImages(const QString &pdf) {
    QVector<ListedImage> images;
    const Run result = run(PDFIMAGES_PROGRAM, {"-list", pdf});
    const QStringList lines = QString::fromUtf8(result.output).split('\n');
    for (int i = 2; i < lines.size(); ++i) { // after the heading and its rule
        const QStringList fields = lines[i].split(' ', Qt::SkipEmptyParts);
        if (fields.size() < 9)
            continue;
        images.append(
            {fields[0].toInt(), fields[3].toInt(), fields[4].toInt(), fields[5], fields[8]});
    }
    return images;
}

// The raw stream of the image on a page, as the PDF holds it (for a DCT image: the JPEG).
inline QByteArray rawImageStream(const QString &pdf, int page) {
    QTemporaryDir out;
    const QString number = QString::number(page);
    run(PDFIMAGES_PROGRAM, {"-j", "-f", number, "-l", number, pdf, out.filePath("image")});
    QFile file(out.filePath("image-000.jpg"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The sizes of the pages in points, in order.
inline QVector<QSizeF> pageSizes(const QString &pdf) {
    QVector<QSizeF> sizes;
    const Run result = run(PDFINFO_PROGRAM, {"-f", "1", "-l", "100000", pdf});
    const QRegularExpression line("Page +\\d+ size: +([0-9.]+) x ([0-9.]+) pts");
    auto match = line.globalMatch(QString::fromUtf8(result.output));
    while (match.hasNext()) {
        const QRegularExpressionMatch found = match.next();
        sizes.append(QSizeF(found.captured(1).toDouble(), found.captured(2).toDouble()));
    }
    return sizes;
}

// The page rendered by poppler, R, G, B, at dpi; empty when it could not be.
inline cv::Mat renderPage(const QString &pdf, int page, double dpi) {
    QTemporaryDir out;
    const QString number = QString::number(page);
    run(PDFTOPPM_PROGRAM, {"-r", QString::number(dpi, 'f', 4), "-f", number, "-l", number,
                           "-singlefile", "-png", pdf, out.filePath("page")});
    cv::Mat rgb =
        cv::imread(QFile::encodeName(out.filePath("page.png")).toStdString(), cv::IMREAD_COLOR);
    if (!rgb.empty())
        cv::cvtColor(rgb, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

// The part of the rendered page where the photo of width x height pixels was placed, rendered
// at the resolution that gives the photo its own pixel size there, and the PSNR of that part
// against the photo (R, G, B); -1 when the page did not render.
inline double placedPsnr(const QString &pdf, int page, const cv::Mat &photo) {
    const PdfPlacement place = placePhoto(photo.cols, photo.rows);
    const double dpi = 72.0 * photo.cols / place.width;
    const cv::Mat rendered = renderPage(pdf, page, dpi);
    const int x = int(std::lround(place.x * dpi / 72));
    const int y = int(std::lround((place.pageHeight - place.y - place.height) * dpi / 72));
    if (rendered.empty() || x < 0 || y < 0 || x + photo.cols > rendered.cols ||
        y + photo.rows > rendered.rows)
        return -1;
    return cv::PSNR(rendered(cv::Rect(x, y, photo.cols, photo.rows)), photo);
}

} // namespace pdfcheck

#endif // PDFCHECK_H
