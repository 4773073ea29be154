#ifndef IMAGECAMERA_H
#define IMAGECAMERA_H

#include "previewthread.h"

#include <QList>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QThread>
#include <opencv2/core.hpp>

#include <atomic>
#include <string>
#include <vector>

// Supported models, row by row: USB vendor and product IDs as udev reports them
// (four lowercase hexadecimal digits).
constexpr int kModelCount = 15;
extern const char *const gpyVendor[kModelCount];
extern const char *const gpyProduct[kModelCount];

// Device nodes ("/dev/videoN") of the supported cameras found by the last scan.
constexpr int kDeviceSlots = 10;
extern std::string devices[kDeviceSlots];
extern int deviceCount;

// The pieces of text between occurrences of separator (empty pieces kept).
std::vector<std::string> split(std::string text, std::string separator);

// Blocks the calling thread for ms milliseconds.
void Sleep(int ms);

// The photo request that the window hands to the grab thread: the path of the file to write
// (NUL-terminated, at most 254 bytes), complete before isShootPhoto is set (release); the grab
// thread reads it once it has seen the flag (acquire) and clears the flag when the file is done.
// A request whose wait ran out is withdrawn by the window, which then clears the flag itself.
constexpr int kPhotoPathSize = 255;
extern char imgSavePath[kPhotoPathSize];
extern std::atomic<bool> isShootPhoto;

// Packed YUYV 4:2:2 (width * height * 2 bytes) to packed RGB888 (width * height * 3 bytes).
void yuyv_to_rgb888(unsigned char *src, unsigned char *dst, int width, int height);

class ImageCamera : public QThread {
    Q_OBJECT

public:
    explicit ImageCamera(QObject *parent = nullptr);
    ~ImageCamera() override;

    int getDeviceCount();
    const char *getCameraName(int index);
    int getCameraResolutionCount(int index);
    bool getCameraResolution(int index, int &width, int &height);
    void SetCutType(int type);
    void SetDelBlackEdge(bool on);
    // Previews come scaled to this size (the preview label's) in the screen's pixels, made on a
    // thread beside the grab thread; an empty size, the default, gives whole frames.
    void SetPreviewSize(QSize size, qreal devicePixelRatio = 1);
    // The receiver of a preview takes from here the newest one made while it waited, if any.
    bool takeNewerPreview(QPixmap &pixmap);

    int openCamera(int index, int width, int height);
    int grabImage(unsigned char *dst, int *length);
    int closeCamera();
    int captureImage(char *path);

signals:
    void image(QPixmap &pix);

public:
    QString logText;
    int frameWidth = 1280;
    int frameHeight = 960;
    int frameSize = 1280 * 960 * 3;
    std::atomic<bool> running{false};
    char pixelFormat[64] = {};
    int fd = -1;
    int bufferCount = 5;
    std::vector<void *> buffers;
    cv::Mat rgbFrame;
    std::atomic<int> cutType{0};
    std::atomic<bool> delBlackEdge{false};
    QList<int> yuyvWidthList, yuyvHeightList;
    QList<int> mjpgWidthList, mjpgHeightList;
    // errno of the last failed open of a node (name query, size enumeration, openCamera) or
    // of the openCamera step that failed after it; 0 when the last open succeeded.
    int openError = 0;
    // errno of the dequeue or requeue that ended the grab thread on its own (ENODEV: the
    // camera was unplugged); 0 while it runs. The thread's end itself is QThread::finished
    // with running still set.
    std::atomic<int> grabError{0};
    // A stream that has delivered no whole frame for this long is lost: the grab thread ends on
    // its own with grabError ETIMEDOUT. Read on every pass, so it may be changed while it runs.
    static constexpr int kStreamLostMs = 5000;
    std::atomic<int> streamLostMs{kStreamLostMs};
    // Whether the grab thread has had a whole frame since the last successful openCamera.
    std::atomic<bool> wholeFrameSeen{false};

protected:
    void run() override;

private:
    int failOpen(int code, const QString &message);
    int failIoctl(int code, const char *name, const char *suffix = "");
    int openNode(int index);
    void servePhotoRequest(const cv::Mat &frame);
    struct GrabBuffers;
    bool framePicture(GrabBuffers &buffers, int length, bool previewDue, QImage &picture,
                      bool &whole);
    void unmapBuffers();
    void deliverPreview(const QImage &picture);
    void sendPreview(QPixmap &pixmap);

    // The text getCameraName last returned; it stays valid until the next call.
    std::string cameraName;
    // Length of each mapping in buffers, as it was mapped.
    std::vector<size_t> bufferLengths;
    // Whether grabImage's last frame was longer than what it copied (grab thread only).
    bool frameCut = false;
    PreviewMailbox previews;
    std::atomic<int> previewWidth{0};
    std::atomic<int> previewHeight{0};
    std::atomic<double> previewRatio{1};
};

#endif // IMAGECAMERA_H
