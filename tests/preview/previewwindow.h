#ifndef PREVIEWWINDOW_H
#define PREVIEWWINDOW_H

// The real window with virtual cameras attached, and what the preview tests read off it: the
// frames it shows, the virtual nodes this process holds, the requests the camera was opened with.
#include "dialog.h"
#include "imagecamera.h"
#include "testwindow.h"
#include "vcamtest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace preview {

// A supported camera of model row `model` at /dev/video<number>, with more scenario lines.
inline QString camera(int number, int model, const QString &more) {
    return QString("[video%1]\nusb = %2:%3\nusb_port = 1-%4\n%5")
        .arg(number)
        .arg(gpyVendor[model], gpyProduct[model])
        .arg(number + 1)
        .arg(more);
}

using Window = TestWindow;

// The sizes the camera asked the node for, in order ("MJPG 640x480" and so on).
inline QStringList formatRequests(const vcamtest::Cameras &cameras, const QString &node) {
    const std::string prefix = "ioctl " + node.toStdString() + " VIDIOC_TRY_FMT ";
    QStringList requests;
    for (const std::string &line : cameras.calls(prefix))
        requests << QString::fromStdString(line.substr(prefix.size()));
    return requests;
}

inline bool streamsAt(const vcamtest::Cameras &cameras, const QString &node, QSize size) {
    const vcamtest::NodeState state = cameras.state(node.toStdString());
    return state.streaming && QSize(state.width, state.height) == size;
}

// Descriptors and mappings of virtual nodes that this process holds right now.
inline int heldNodeDescriptors() {
    const QFileInfoList entries = QDir("/proc/self/fd").entryInfoList(QDir::System);
    return int(std::count_if(entries.begin(), entries.end(), [](const QFileInfo &entry) {
        return entry.symLinkTarget().contains("vcam-video");
    }));
}

inline int heldNodeMappings() {
    QFile maps("/proc/self/maps");
    if (!maps.open(QIODevice::ReadOnly))
        return -1;
    return QString::fromLatin1(maps.readAll()).count("vcam-video");
}

// The number of the camera frame a picture shows, read from its stamp; -1 if none.
inline int frameShown(const QImage &picture) {
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB888);
    return vcamtest::frameNumber(rgb.constBits(), rgb.width(), rgb.height(), rgb.bytesPerLine());
}

inline int frameShown(const QPixmap &pixmap) {
    return pixmap.isNull() ? -1 : frameShown(pixmap.toImage());
}

// What the window's preview label shows inside its frame on the screen right now, as RGB32;
// null if it cannot be read.
inline QImage contentsOnScreen(QWidget &window) {
    const auto *label = window.findChild<QLabel *>("lb");
    const QRect inside = label->contentsRect();
    const QPoint origin = label->mapTo(&window, inside.topLeft());
    QScreen *screen = window.windowHandle()->screen();
    const QPixmap grabbed =
        screen->grabWindow(window.winId(), origin.x(), origin.y(), inside.width(), inside.height());
    return grabbed.toImage().convertToFormat(QImage::Format_RGB32);
}

// The frame number that the window's preview label shows on the screen right now, or -1.
inline int frameOnScreen(QWidget &window) {
    const QImage shown = contentsOnScreen(window);
    return shown.isNull() ? -1 : frameShown(shown);
}

// Largest difference of one channel between the pixmap and the reference decoding of the
// frame it shows, over every pixel; -1 when the frame is not known or the sizes differ.
inline int differenceFromSentFrame(const vcamtest::Cameras &cameras, const QString &node,
                                   const QPixmap &pixmap) {
    const QImage shown = pixmap.toImage().convertToFormat(QImage::Format_RGB888);
    const int number = frameShown(shown);
    vcamtest::Frame frame;
    std::vector<unsigned char> expected;
    int width = 0;
    int height = 0;
    if (number < 0 || !cameras.frame(node.toStdString(), number, frame) ||
        !vcamtest::decodeFrame(frame, expected, width, height) ||
        QSize(width, height) != shown.size())
        return -1;
    int largest = 0;
    for (int y = 0; y < height; ++y) {
        const uchar *row = shown.constScanLine(y);
        const unsigned char *want = expected.data() + size_t(y) * width * 3;
        for (int x = 0; x < width * 3; ++x)
            largest = std::max(largest, std::abs(int(row[x]) - int(want[x])));
    }
    return largest;
}

// The reference decoding of the frame that a pixmap shows, scaled to the pixmap's size as the
// preview label scales a larger picture; a null image when the frame is not known.
inline QImage sentFrameAsShown(const vcamtest::Cameras &cameras, const QString &node,
                               const QPixmap &pixmap) {
    const int number = frameShown(pixmap);
    vcamtest::Frame frame;
    std::vector<unsigned char> rgb;
    int width = 0;
    int height = 0;
    if (number < 0 || !cameras.frame(node.toStdString(), number, frame) ||
        !vcamtest::decodeFrame(frame, rgb, width, height))
        return QImage();
    const QImage whole(rgb.data(), width, height, width * 3, QImage::Format_RGB888);
    return whole.scaled(pixmap.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
        .convertToFormat(QImage::Format_RGB888);
}

// Largest difference of one channel between two pictures of the same size.
inline int largestDifference(const QImage &a, const QImage &b) {
    const QImage x = a.convertToFormat(QImage::Format_RGB888);
    const QImage y = b.convertToFormat(QImage::Format_RGB888);
    int largest = 0;
    for (int row = 0; row < x.height(); ++row)
        for (int i = 0; i < x.width() * 3; ++i)
            largest = std::max(
                largest, std::abs(int(x.constScanLine(row)[i]) - int(y.constScanLine(row)[i])));
    return largest;
}

// Peak signal-to-noise ratio of b against a, in dB (1000 for equal pictures).
inline double psnr(const QImage &a, const QImage &b) {
    const QImage x = a.convertToFormat(QImage::Format_RGB888);
    const QImage y = b.convertToFormat(QImage::Format_RGB888);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row)
        for (int i = 0; i < x.width() * 3; ++i) {
            const double d = double(x.constScanLine(row)[i]) - y.constScanLine(row)[i];
            sum += d * d;
        }
    if (sum == 0)
        return 1000;
    return 10 * std::log10(255.0 * 255.0 / (sum / (double(x.width()) * x.height() * 3)));
}

} // namespace preview

#endif // PREVIEWWINDOW_H
