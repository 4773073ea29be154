#ifndef PHOTOWINDOW_H
#define PHOTOWINDOW_H

// What the photo tests read off the real window and the files it writes: the photos in a
// folder, their format by their first bytes, their pixels against the frame the camera sent,
// the thumbnail list; and small file systems to make a folder full or read-only.
#include "dialog.h"
#include "imagecamera.h"
#include "previewwindow.h"
#include "vcamtest.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QLineEdit>
#include <QListWidget>
#include <QListWidgetItem>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QToolButton>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace photo {

const QString kNode = "/dev/video0";
// The camera fills queued buffers on its own clock, so a frame it sent just before a photo
// request may still wait in one of the five buffers, or be in the grab thread's hands, and be
// the one the request gets. A photo is of a frame "sent since N" when its number is at least
// N less these.
constexpr long kFramesInFlight = 5 + 1;
// How long a test waits for a camera, a preview, a photo or a box.
const int kTimeout = 20000;

// One camera at /dev/video0 sending the page scene (held still unless `more` says otherwise)
// in the formats given.
inline QString sceneCamera(const QString &formats, const QString &more = QString()) {
    return preview::camera(0, 1,
                           "card = Document Camera: DC-5M\nfps = 30\nsource = scene\n"
                           "scene.turn = 0\nscene.drift = 0\n" +
                               more + formats);
}

inline QString folderOf(const preview::Window &window) {
    return window.find<QLineEdit>("textEdit_path")->text();
}
inline void setFolder(const preview::Window &window, const QString &folder) {
    window.find<QLineEdit>("textEdit_path")->setText(folder);
}
inline void clickPhoto(const preview::Window &window) {
    window.find<QToolButton>("toolButton")->click();
}
inline QListWidget *thumbnails(const preview::Window &window) {
    return window.find<QListWidget>("listWidget1");
}
inline void waitForPreview(const preview::Window &window) {
    QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) >= 0, kTimeout);
}

// The names of the files in a folder, sorted.
inline QStringList filesIn(const QString &folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

inline QByteArray contents(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// "jpg", "bmp", "png" or "tif" by the file's signature, or empty.
inline QString formatOf(const QByteArray &bytes) {
    if (bytes.startsWith("\xFF\xD8\xFF"))
        return "jpg";
    if (bytes.startsWith("BM"))
        return "bmp";
    if (bytes.startsWith("\x89PNG\r\n\x1A\n"))
        return "png";
    if (bytes.startsWith(QByteArray("II*\0", 4)) || bytes.startsWith(QByteArray("MM\0*", 4)))
        return "tif";
    return QString();
}

// A photo file's pixels in R, G, B order; empty when it does not decode.
inline cv::Mat readPhoto(const QString &path) {
    const QByteArray bytes = contents(path);
    if (bytes.isEmpty())
        return cv::Mat();
    const cv::Mat encoded(1, bytes.size(), CV_8UC1, const_cast<char *>(bytes.constData()));
    cv::Mat rgb = cv::imdecode(encoded, cv::IMREAD_COLOR);
    if (!rgb.empty())
        cv::cvtColor(rgb, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

inline int frameIn(const cv::Mat &rgb) {
    return rgb.empty() ? -1 : vcamtest::frameNumber(rgb.data, rgb.cols, rgb.rows, int(rgb.step[0]));
}
// The frame number a saved photo shows (-1 if it shows none or cannot be read), and its size.
inline int photoFrame(const QString &path, QSize &size) {
    const cv::Mat rgb = readPhoto(path);
    size = QSize(rgb.cols, rgb.rows);
    return frameIn(rgb);
}

// How far a picture is from the reference decoding of the frame the camera sent under
// `number`: the largest and the mean difference of one channel.
struct Difference {
    bool known = false; // the frame was sent, is still kept, and has the picture's size
    int largest = 0;
    double mean = 0;
};

inline Difference differenceFromFrame(const vcamtest::Cameras &cameras, long number,
                                      const cv::Mat &rgb) {
    Difference difference;
    vcamtest::Frame frame;
    std::vector<unsigned char> expected;
    int width = 0;
    int height = 0;
    if (number < 0 || !cameras.frame(kNode.toStdString(), number, frame) ||
        !vcamtest::decodeFrame(frame, expected, width, height) || width != rgb.cols ||
        height != rgb.rows)
        return difference;
    const cv::Mat sent(height, width, CV_8UC3, expected.data());
    cv::Mat absolute;
    cv::absdiff(rgb, sent, absolute);
    double largest = 0;
    cv::minMaxLoc(absolute.reshape(1), nullptr, &largest);
    const cv::Scalar means = cv::mean(absolute);
    difference.known = true;
    difference.largest = int(largest);
    difference.mean = (means[0] + means[1] + means[2]) / 3;
    return difference;
}

// Pixels of the outline's green: strong green, little red and blue. The page scene has none.
inline int greenPixels(const cv::Mat &rgb) {
    cv::Mat green;
    cv::inRange(rgb, cv::Scalar(0, 160, 0), cv::Scalar(90, 255, 90), green);
    return cv::countNonZero(green);
}

inline cv::Mat imageOf(const QPixmap &pixmap) {
    const QImage rgb = pixmap.toImage().convertToFormat(QImage::Format_RGB888);
    return cv::Mat(rgb.height(), rgb.width(), CV_8UC3, const_cast<uchar *>(rgb.constBits()),
                   size_t(rgb.bytesPerLine()))
        .clone();
}

inline bool iconShows(const QListWidgetItem *item) {
    return item && !item->icon().isNull() && !item->icon().pixmap(QSize(120, 160)).isNull();
}

// Whether the entry keeps only a picture of the list's icon size, not the whole photo.
inline bool iconIsThumbnail(const QListWidget *list, const QListWidgetItem *item) {
    const QList<QSize> sizes = item->icon().availableSizes();
    const QSize most = list->iconSize() * list->devicePixelRatioF();
    return !sizes.isEmpty() && std::all_of(sizes.begin(), sizes.end(), [&](const QSize &size) {
        return size.width() <= most.width() && size.height() <= most.height();
    });
}

// A tmpfs mounted on a directory for the life of the object (the tests run as root).
class SmallFileSystem {
public:
    SmallFileSystem(const QString &directory, const QString &options)
        : directory(QFile::encodeName(directory)), options(options.toLatin1()) {
        mounted = ::mount("tmpfs", this->directory.constData(), "tmpfs", 0,
                          this->options.constData()) == 0;
        if (!mounted)
            error = errno;
    }
    ~SmallFileSystem() {
        if (mounted)
            ::umount2(directory.constData(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem &) = delete;
    SmallFileSystem &operator=(const SmallFileSystem &) = delete;

    bool isMounted() const { return mounted; }
    QString why() const { return QString::fromLocal8Bit(std::strerror(error)); }
    bool makeReadOnly() {
        return ::mount(nullptr, directory.constData(), nullptr, MS_REMOUNT | MS_RDONLY,
                       options.constData()) == 0;
    }
    // Fills what room is left with one file; true once a write has failed for want of room.
    static bool fill(const QString &path) {
        QFile filler(path);
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return false;
        const QByteArray block(1024, 'x');
        while (filler.write(block) == block.size()) {
        }
        while (filler.write("x", 1) == 1) {
        }
        return filler.error() != QFileDevice::NoError;
    }

private:
    QByteArray directory;
    QByteArray options;
    bool mounted = false;
    int error = 0;
};

} // namespace photo

#endif // PHOTOWINDOW_H
