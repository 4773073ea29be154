#include "imagecamera.h"
#include "cpu.h"
#include "imagecodecs.h"
#include "jiupian.h"
#include "previewscale.h"
#include "previewthread.h"

#include <QImage>
#include <QtGlobal>
#include <opencv2/core/utility.hpp>

#include <fcntl.h>
#include <libudev.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <malloc.h>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

const char *const gpyVendor[kModelCount] = {
    "0839", "1778", "1778", "1778", "0000", "0000", "0000", "0000",
    "0000", "0000", "0000", "0000", "0000", "0000", "0000",
};
const char *const gpyProduct[kModelCount] = {
    "1012", "0210", "0214", "0204", "0001", "0002", "0003", "0004",
    "0005", "0006", "0007", "0008", "0009", "000a", "000b",
};

std::string devices[kDeviceSlots];
int deviceCount = 0;

char imgSavePath[kPhotoPathSize] = {};
std::atomic<bool> isShootPhoto{false};

// An ioctl that is retried when a signal interrupts it; errno is left for the caller.
static int xioctl(int fd, unsigned long request, void *arg) {
    int result;
    do {
        result = ioctl(fd, request, arg);
    } while (result == -1 && errno == EINTR);
    return result;
}

namespace {

struct UdevUnref {
    void operator()(udev *p) const { udev_unref(p); }
    void operator()(udev_enumerate *p) const { udev_enumerate_unref(p); }
    void operator()(udev_device *p) const { udev_device_unref(p); }
};
using UdevPtr = std::unique_ptr<udev, UdevUnref>;
using UdevEnumeratePtr = std::unique_ptr<udev_enumerate, UdevUnref>;
using UdevDevicePtr = std::unique_ptr<udev_device, UdevUnref>;

// A camera's metadata node carries the same USB IDs as its capture node but cannot stream;
// udev marks the nodes that can capture.
bool canCapture(udev_device *device) {
    const char *caps = udev_device_get_property_value(device, "ID_V4L_CAPABILITIES");
    return caps && std::strstr(caps, ":capture:");
}

// A fixed-size text field of a driver's reply, read no further than its size even when the
// driver left it unterminated.
template <std::size_t N> std::string fieldText(const __u8 (&field)[N]) {
    const char *text = reinterpret_cast<const char *>(field);
    return std::string(text, strnlen(text, N));
}

void logCapabilities(const v4l2_capability &cap) {
    qDebug("Driver Name:%s Card Name:%s Bus info:%s Driver Version:%u.%u.%u",
           fieldText(cap.driver).c_str(), fieldText(cap.card).c_str(),
           fieldText(cap.bus_info).c_str(), (cap.version >> 16) & 0xff, (cap.version >> 8) & 0xff,
           cap.version & 0xff);
}

} // namespace

std::vector<std::string> split(std::string text, std::string separator) {
    std::vector<std::string> pieces;
    // Every position holds an empty separator, so cutting at it would never end.
    if (separator.empty()) {
        pieces.push_back(text);
        return pieces;
    }
    text += separator;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t found = text.find(separator, start);
        if (found == std::string::npos)
            break;
        pieces.push_back(text.substr(start, found - start));
        start = found + separator.size();
    }
    return pieces;
}

void Sleep(int ms) {
    timeval timeout{};
    timeout.tv_usec = static_cast<suseconds_t>(ms) * 1000;
    // Linux leaves the time still to wait in timeout when a signal cuts the wait short.
    while (select(0, nullptr, nullptr, nullptr, &timeout) == -1 && errno == EINTR) {
    }
}

ImageCamera::ImageCamera(QObject *parent)
    : QThread(parent), buffers(bufferCount, nullptr), bufferLengths(bufferCount, 0) {
    // OpenCV's worker threads spin for a while after each of its jobs: on the outline step's
    // small images, run 30 times a second, they burned several times the work they took over.
    cv::setNumThreads(0);
}

ImageCamera::~ImageCamera() = default;

int ImageCamera::getDeviceCount() {
    deviceCount = 0;
    const UdevPtr context(udev_new());
    if (!context)
        return -1;
    const UdevEnumeratePtr enumerate(udev_enumerate_new(context.get()));
    if (!enumerate)
        return -1;
    udev_enumerate_add_match_subsystem(enumerate.get(), "video4linux");
    udev_enumerate_scan_devices(enumerate.get());
    udev_list_entry *const entries = udev_enumerate_get_list_entry(enumerate.get());

    // One device per model, in the order of the model table; the scan ends when the device
    // table is full.
    for (int row = 0; row < kModelCount && deviceCount < kDeviceSlots; ++row) {
        udev_list_entry *entry;
        udev_list_entry_foreach(entry, entries) {
            const UdevDevicePtr device(
                udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
            // A device that went between the enumeration and now: the others still count.
            if (!device)
                continue;
            const char *vendor = udev_device_get_property_value(device.get(), "ID_VENDOR_ID");
            const char *model = udev_device_get_property_value(device.get(), "ID_MODEL_ID");
            if (!vendor || !model)
                continue;
            if (std::strcmp(vendor, gpyVendor[row]) != 0 ||
                std::strcmp(model, gpyProduct[row]) != 0 || !canCapture(device.get()))
                continue;
            const char *number = udev_device_get_sysnum(device.get());
            if (!number)
                continue;
            char path[100] = {};
            std::snprintf(path, sizeof path, "/dev/video%s", number);
            devices[deviceCount] = path;
            qDebug("node:%s", path);
            ++deviceCount;
            break;
        }
    }
    return deviceCount;
}

const char *ImageCamera::getCameraName(int index) {
    if (deviceCount <= 0)
        deviceCount = getDeviceCount();
    if (index < 0 || index >= deviceCount)
        return nullptr;
    // A streaming camera keeps its descriptor: the window names a camera plugged in
    // meanwhile through a descriptor of the query's own.
    if (fd != -1 && !running) {
        ::close(fd);
        fd = -1;
    }
    const int node = openNode(index);
    if (node == -1)
        return nullptr;

    v4l2_capability cap{};
    if (xioctl(node, VIDIOC_QUERYCAP, &cap) == 0) {
        logCapabilities(cap);
        cameraName = split(fieldText(cap.card), ":").front();
    } else {
        // Without a card name the node itself is the most telling name for the list.
        const int error = errno;
        qDebug("ioctl(VIDIOC_QUERYCAP) failed %d(%s)", error, std::strerror(error));
        cameraName = devices[index];
    }
    ::close(node);
    return cameraName.c_str();
}

int ImageCamera::getCameraResolutionCount(int index) {
    if (deviceCount <= 0)
        deviceCount = getDeviceCount();
    if (index < 0 || index >= deviceCount)
        return 0;
    if (fd != -1)
        ::close(fd);
    fd = openNode(index);
    if (fd == -1) {
        qDebug("open camera error!!");
        return 0;
    }

    yuyvWidthList.clear();
    yuyvHeightList.clear();
    mjpgWidthList.clear();
    mjpgHeightList.clear();
    for (__u32 formatIndex = 0;; ++formatIndex) {
        v4l2_fmtdesc format{};
        format.index = formatIndex;
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd, VIDIOC_ENUM_FMT, &format) != 0)
            break;
        QList<int> *widths = nullptr;
        QList<int> *heights = nullptr;
        if (format.pixelformat == V4L2_PIX_FMT_MJPEG) {
            widths = &mjpgWidthList;
            heights = &mjpgHeightList;
        } else if (format.pixelformat == V4L2_PIX_FMT_YUYV) {
            widths = &yuyvWidthList;
            heights = &yuyvHeightList;
        }
        for (__u32 sizeIndex = 0;; ++sizeIndex) {
            v4l2_frmsizeenum size{};
            size.index = sizeIndex;
            size.pixel_format = format.pixelformat;
            if (xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0)
                break;
            if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE)
                continue;
            const int width = static_cast<int>(size.discrete.width);
            const int height = static_cast<int>(size.discrete.height);
            if (widths) {
                widths->append(width);
                heights->append(height);
            }
            qDebug("DISCRETE,width,height:%d,%d", width, height);
        }
    }
    ::close(fd);
    fd = -1;
    return !mjpgWidthList.isEmpty() ? mjpgWidthList.size() : yuyvWidthList.size();
}

bool ImageCamera::getCameraResolution(int index, int &width, int &height) {
    const bool mjpg = !mjpgWidthList.isEmpty();
    if (!mjpg && yuyvWidthList.isEmpty())
        return false;
    const QList<int> &widths = mjpg ? mjpgWidthList : yuyvWidthList;
    const QList<int> &heights = mjpg ? mjpgHeightList : yuyvHeightList;
    if (index >= 0 && index < widths.size())
        width = widths[index];
    if (index >= 0 && index < heights.size())
        height = heights[index];
    return true;
}

void ImageCamera::SetCutType(int type) {
    cutType = type;
}

void ImageCamera::SetDelBlackEdge(bool on) {
    delBlackEdge = on;
}

// ---- Streaming ----

namespace {

constexpr v4l2_buf_type kCapture = V4L2_BUF_TYPE_VIDEO_CAPTURE;

// How long closeCamera lets the grab thread finish its pass before it concludes that the
// camera has stopped delivering and turns the stream off to wake the blocked dequeue.
constexpr unsigned long kGrabStopTimeoutMs = 2000;

QString failedIoctl(const char *name, int error) {
    return QString::asprintf("ioctl(%s) failed %d(%s)", name, error, std::strerror(error));
}

// Messages composed at run time are logged as data, never as a format.
void logPlain(const QString &text) {
    qDebug("%s", text.toLocal8Bit().constData());
}

} // namespace

// Records a failed open step: the message stays in logText and, for the steps past
// input selection, goes to the debug log as well. What the open did so far is undone, so that
// no other program is locked out of the camera by an open that failed.
int ImageCamera::failOpen(int code, const QString &message) {
    logText = message;
    if (code <= -5)
        logPlain(logText);
    unmapBuffers();
    if (fd != -1)
        ::close(fd);
    fd = -1;
    rgbFrame.release();
    return code;
}

// A failed ioctl of the open: its errno is kept in openError, its text in logText.
int ImageCamera::failIoctl(int code, const char *name, const char *suffix) {
    openError = errno;
    return failOpen(code, failedIoctl(name, openError) + QLatin1String(suffix));
}

// Opens the node of device index read-write and blocking; openError tells why it failed.
int ImageCamera::openNode(int index) {
    const int node = ::open(devices[index].c_str(), O_RDWR);
    openError = node == -1 ? errno : 0;
    return node;
}

int ImageCamera::openCamera(int index, int width, int height) {
    openError = 0;
    // A size cv::Mat refuses, or whose RGB frame does not fit an int, is refused before
    // anything is opened: the grab thread's buffers are sized by it.
    if (width <= 0 || height <= 0 || static_cast<long long>(width) * height * 3 > INT_MAX)
        return -1;
    if (deviceCount <= 0)
        deviceCount = getDeviceCount();
    if (index < 0 || index >= deviceCount)
        return -1;
    if (mjpgWidthList.isEmpty() && yuyvWidthList.isEmpty()) {
        getCameraResolutionCount(index);
        if (mjpgWidthList.isEmpty() && yuyvWidthList.isEmpty())
            return -2;
    }

    frameWidth = width;
    frameHeight = height;
    frameSize = width * height * 3;

    if (fd != -1)
        ::close(fd);
    fd = openNode(index);
    if (fd == -1)
        return failOpen(-3, QStringLiteral("打开相机节点失败"));

    int input = 0;
    if (xioctl(fd, VIDIOC_S_INPUT, &input) == -1) {
        openError = errno;
        return failOpen(-4, QString::fromLocal8Bit(std::strerror(openError)));
    }

    v4l2_capability cap{};
    if (xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0)
        logCapabilities(cap);

    qDebug("Support format:");
    v4l2_fmtdesc desc{};
    desc.type = kCapture;
    for (desc.index = 0; xioctl(fd, VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index)
        qDebug("index %d, format %s", desc.index, fieldText(desc.description).c_str());

    v4l2_streamparm parm{};
    parm.type = kCapture;
    if (xioctl(fd, VIDIOC_G_PARM, &parm) == 0)
        qDebug("befor:framerate: numerator = %d,denominator = %d",
               parm.parm.capture.timeperframe.numerator,
               parm.parm.capture.timeperframe.denominator);

    v4l2_format fmt{};
    fmt.type = kCapture;
    fmt.fmt.pix.width = frameWidth;
    fmt.fmt.pix.height = frameHeight;
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
    fmt.fmt.pix.field = V4L2_FIELD_ANY;
    if (xioctl(fd, VIDIOC_TRY_FMT, &fmt) == -1)
        return failIoctl(-5, "VIDIOC_TRY_FMT");
    fmt.type = kCapture;
    if (xioctl(fd, VIDIOC_S_FMT, &fmt) == -1)
        return failIoctl(-6, "VIDIOC_S_FMT");
    if (xioctl(fd, VIDIOC_G_FMT, &fmt) == -1) {
        openError = errno;
        return failOpen(-7, QStringLiteral("set format failed!"));
    }

    const __u32 fourcc = fmt.fmt.pix.pixelformat;
    qDebug("fmt.type:\t\t%d", fmt.type);
    std::snprintf(pixelFormat, sizeof pixelFormat, "%c%c%c%c", fourcc & 0xff, (fourcc >> 8) & 0xff,
                  (fourcc >> 16) & 0xff, (fourcc >> 24) & 0xff);
    qDebug("pix.pixelformat:\t%s", pixelFormat);
    qDebug("pix.width:\t\t%d", fmt.fmt.pix.width);
    qDebug("pix.height:\t\t%d", fmt.fmt.pix.height);
    qDebug("pix.field:\t\t%d", fmt.fmt.pix.field);

    v4l2_requestbuffers req{};
    req.count = bufferCount;
    req.type = kCapture;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd, VIDIOC_REQBUFS, &req) == -1)
        return failIoctl(-8, "VIDIOC_REQBUFS");
    qDebug("req.count: %d", req.count);
    if (req.count < static_cast<__u32>(bufferCount))
        return failOpen(-9, QStringLiteral("request buffer failed"));

    // A driver may grant more buffers than asked for; only bufferCount of them are mapped
    // and queued, so the driver never fills the others.
    for (int i = 0; i < bufferCount; ++i) {
        v4l2_buffer buf{};
        buf.type = kCapture;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        if (xioctl(fd, VIDIOC_QUERYBUF, &buf) == -1)
            return failIoctl(-10, "VIDIOC_QUERYBUF");
        qDebug("buffer.length: %d", buf.length);
        qDebug("buffer.m.offset: %d", buf.m.offset);
        void *start =
            mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buf.m.offset);
        if (start == MAP_FAILED) {
            const int error = errno;
            openError = error;
            qDebug("MAP_FAILED!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
            return failOpen(-11,
                            QString::asprintf("mmap() failed %d(%s)", error, std::strerror(error)));
        }
        buffers[i] = start;
        bufferLengths[i] = buf.length;
        if (xioctl(fd, VIDIOC_QBUF, &buf) == -1)
            return failIoctl(-12, "VIDIOC_QBUF");
    }

    // create() keeps a matrix of the right size and replaces one of another. The grab thread
    // blackens it before its first whole frame: while only previews are made it stays
    // untouched, costing no memory.
    rgbFrame.create(frameHeight, frameWidth, CV_8UC3);

    int type = kCapture;
    if (xioctl(fd, VIDIOC_STREAMON, &type) == -1)
        return failIoctl(-13, "VIDIOC_STREAMON", "\n");

    grabError = 0;
    wholeFrameSeen = false;
    running = true;
    start(QThread::InheritPriority);
    return 0;
}

int ImageCamera::grabImage(unsigned char *dst, int *length) {
    v4l2_buffer buf{};
    buf.type = kCapture;
    buf.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd, VIDIOC_DQBUF, &buf) == -1) {
        grabError = errno;
        logPlain(failedIoctl("VIDIOC_DQBUF", grabError));
        return -1;
    }
    if (buf.index >= static_cast<__u32>(bufferCount)) {
        qDebug("invalid buffer index: %d", buf.index);
        return -100;
    }
    // The frame's own bytes, not the rest of the buffer; never read past our mapping nor write
    // past the caller's frameSize bytes. A frame the driver flags as damaged in transfer counts
    // as empty: it is neither shown nor saved as a photo.
    const bool damaged = (buf.flags & V4L2_BUF_FLAG_ERROR) != 0;
    const size_t count = damaged
                             ? 0
                             : std::min({size_t{buf.bytesused}, size_t{buf.length},
                                         bufferLengths[buf.index], size_t(std::max(frameSize, 0))});
    frameCut = count < size_t{buf.bytesused} && !damaged;
    std::memcpy(dst, buffers[buf.index], count);
    *length = static_cast<int>(count);
    if (xioctl(fd, VIDIOC_QBUF, &buf) == -1) {
        grabError = errno;
        logPlain(failedIoctl("VIDIOC_QBUF", grabError));
        return -1;
    }
    return 0;
}

int ImageCamera::closeCamera() {
    running = false;
    // Nothing open: no thread to stop, nothing to unmap or close, so nothing to wait for.
    const bool nothingMapped =
        std::all_of(buffers.begin(), buffers.end(), [](void *p) { return !p; });
    if (!isRunning() && fd == -1 && nothingMapped && rgbFrame.empty())
        return 0;
    Sleep(400);
    const bool ended = wait(kGrabStopTimeoutMs);
    if (fd != -1) {
        int type = kCapture;
        xioctl(fd, VIDIOC_STREAMOFF, &type);
    }
    // A thread still running waits in the dequeue of a camera that has stopped delivering;
    // turning the stream off has woken it with an error, and it ends.
    if (!ended)
        wait();
    qDebug("releaseCamera->001");
    unmapBuffers();
    qDebug("releaseCamera->002");
    Sleep(100);
    if (fd != -1)
        ::close(fd);
    fd = -1;
    Sleep(100);
    if (!rgbFrame.empty())
        rgbFrame.release();
    // The window has had or will have every preview sent; none waits for a stream that ended.
    previews.clear();
    qDebug("releaseCamera->003");
    return 0;
}

void ImageCamera::unmapBuffers() {
    for (int i = 0; i < bufferCount; ++i) {
        if (!buffers[i])
            continue;
        // The length recorded at mapping time: an unplugged camera can no longer be asked.
        if (munmap(buffers[i], bufferLengths[i]) == -1)
            qDebug("munmap fail!!!");
        buffers[i] = nullptr;
        bufferLengths[i] = 0;
    }
}

// ---- Photo request ----

namespace {

// Where the request stands. The window makes it Pending and, once it has seen the outcome,
// Idle again; the grab thread takes it from Pending to Saving and on to Saved or Failed. A
// request whose wait ran out is Withdrawn by the window, and the grab thread, which takes a
// request only from Pending, never saves it afterwards.
enum PhotoState : int { Idle, Pending, Saving, Saved, Failed, Withdrawn };
std::atomic<int> photoState{Idle};

constexpr int kPhotoPollMs = 50;
constexpr int kPhotoPolls = 79;
constexpr int kFilePolls = 3;

bool photoFinished(int state) {
    return state == Saved || state == Failed;
}

} // namespace

// 0 exactly when the photo is complete on disk at path. -1 at once when the grab thread is not
// running or the path does not fit imgSavePath; -1 when the saver failed or when the wait ran
// out before the grab thread began saving (the request is then withdrawn). A save already
// begun when the wait runs out is waited for, and its outcome returned.
int ImageCamera::captureImage(char *path) {
    if (!running)
        return -1;
    if (!path || strnlen(path, kPhotoPathSize) == kPhotoPathSize) {
        qDebug("photo path refused: longer than %d bytes", kPhotoPathSize - 1);
        return -1;
    }
    // Every request ends Idle before captureImage returns; anything else is a caller inside
    // one (nothing else may rewrite the path that the saver may be reading).
    if (photoState.load(std::memory_order_acquire) != Idle) {
        qDebug("photo request refused: the one before is not finished");
        return -1;
    }
    // A file already at the name is replaced by the photo's rename, and stays as it was when
    // the photo fails.
    std::memset(imgSavePath, 0, sizeof imgSavePath);
    std::strcpy(imgSavePath, path);
    // The flag first: the grab thread clears it only after taking the request from Pending.
    isShootPhoto.store(true, std::memory_order_release);
    photoState.store(Pending, std::memory_order_release);
    // The first photo loads the codecs library (some 150 ms) here, while the grab thread waits
    // for the next frame and decodes it, rather than after that.
    loadImageCodecs();

    int state = Pending;
    for (int polls = 0; polls < kPhotoPolls && !photoFinished(state); ++polls) {
        Sleep(kPhotoPollMs);
        state = photoState.load(std::memory_order_acquire);
    }
    int expected = Pending;
    if (!photoFinished(state) &&
        photoState.compare_exchange_strong(expected, Withdrawn, std::memory_order_acq_rel)) {
        isShootPhoto.store(false, std::memory_order_release);
        photoState.store(Idle, std::memory_order_release);
        qDebug("photo %s not taken: no frame came in time", path);
        return -1;
    }
    // The grab thread has begun this one: its outcome is the photo's.
    while (!photoFinished(state = photoState.load(std::memory_order_acquire)))
        Sleep(kPhotoPollMs);
    photoState.store(Idle, std::memory_order_release);
    if (state != Saved)
        return -1;
    for (int polls = 0; polls < kFilePolls && access(path, F_OK) == 0; ++polls)
        Sleep(kPhotoPollMs);
    return 0;
}

// The photo step of the grab loop: saves a copy of the frame if a photo was asked for.
void ImageCamera::servePhotoRequest(const cv::Mat &frame) {
    if (!isShootPhoto.load(std::memory_order_acquire))
        return;
    int expected = Pending;
    if (!photoState.compare_exchange_strong(expected, Saving, std::memory_order_acq_rel))
        return; // withdrawn meanwhile
    int result = -1;
    // The saver converts and paints its frame in place: the preview keeps the frame as decoded.
    try {
        result = capture(imgSavePath, cutType, delBlackEdge, frame.clone());
    } catch (const std::exception &e) {
        qDebug("photo %s not saved: %s", imgSavePath, e.what());
    }
    isShootPhoto.store(false, std::memory_order_release);
    photoState.store(result == 0 ? Saved : Failed, std::memory_order_release);
}

// ---- Grab thread ----

namespace {

using Clock = std::chrono::steady_clock;

// Previews come at most this often, about 33 a second: as smooth as the picture needs, and the
// window's thread keeps time to paint. Frames in between are given back undecoded.
constexpr Clock::duration kPreviewInterval = std::chrono::milliseconds(30);

// After a frame whose page the preview's decode could not tell, the outline is found on the full
// decode of this many more frames (a second at 15 frames a second) before the scaled one is
// tried again.
constexpr int kFullOutlineFrames = 15;

// A frame that only the preview needs is decoded straight into the pixmap's layout, at the
// smallest of the library's scales that is still at least the preview's size each way; the area
// average then takes it the rest of the way. Eighths other than 1, 2 and 4 have no fast
// transforms in the library, costing more than a whole decode.
int previewDecodeScale(int frameWidth, int frameHeight, QSize preview) {
    for (int eighths = 1; eighths < 8; eighths *= 2) {
        const QSize decoded((frameWidth * eighths + 7) / 8, (frameHeight * eighths + 7) / 8);
        if (decoded.width() >= preview.width() && decoded.height() >= preview.height())
            return eighths;
    }
    return 8;
}

// Gives the whole pages within the matrix's pixels back to the system; they read as zeros when
// next touched.
void releasePages(const cv::Mat &matrix) {
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (uintptr_t(matrix.datastart) + page - 1) & ~(page - 1);
    const uintptr_t end = uintptr_t(matrix.dataend) & ~(page - 1);
    if (end > begin && madvise(reinterpret_cast<void *>(begin), end - begin, MADV_DONTNEED) != 0)
        qDebug("grab thread: frame pages kept: %s", std::strerror(errno));
}

// The grab thread waits for a frame at most this long at a time, so that it notices both a
// close and a camera that has stopped sending.
constexpr int kFrameWaitMs = 100;

// Waits up to ms milliseconds for the node to have a frame, or an error that the dequeue will
// then report. False when the wait ran out.
bool frameReady(int fd, int ms) {
    pollfd node{fd, POLLIN, 0};
    int result;
    do {
        result = poll(&node, 1, ms);
    } while (result == -1 && errno == EINTR);
    return result != 0;
}

} // namespace

void ImageCamera::SetPreviewSize(QSize size, qreal devicePixelRatio) {
    const qreal ratio = devicePixelRatio > 0 ? devicePixelRatio : 1;
    previewRatio = ratio;
    previewWidth = qRound(size.width() * ratio);
    previewHeight = qRound(size.height() * ratio);
}

namespace {

// Frame-sized memory mapped straight from the system and unmapped in full when its owner goes.
// Through malloc, each freed frame buffer raised its threshold for mapping, so that the next
// ones came from its per-thread heaps and stayed there: resident memory grew with every open.
class PageBuffer {
public:
    explicit PageBuffer(size_t size = 0) : length(size) {
        if (size == 0)
            return;
        void *start =
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (start == MAP_FAILED)
            throw std::bad_alloc();
        bytes = static_cast<unsigned char *>(start); // zero-filled
    }
    ~PageBuffer() {
        if (bytes)
            munmap(bytes, length);
    }
    PageBuffer(const PageBuffer &) = delete;
    PageBuffer &operator=(const PageBuffer &) = delete;
    PageBuffer &operator=(PageBuffer &&other) noexcept {
        std::swap(bytes, other.bytes);
        std::swap(length, other.length);
        return *this;
    }

    unsigned char *data() const { return bytes; }
    size_t size() const { return length; }
    bool empty() const { return length == 0; }

private:
    unsigned char *bytes = nullptr;
    size_t length = 0;
};

} // namespace

// The grab thread's buffers, for one run of it.
struct ImageCamera::GrabBuffers {
    GrabBuffers(ImageCamera &camera, int eighths)
        : raw(size_t(std::max(camera.frameSize, 0))), previewEighths(eighths),
          previewRows((camera.frameHeight * eighths + 7) / 8),
          previewCols((camera.frameWidth * eighths + 7) / 8),
          previewBytes(size_t(std::max(previewRows, 0)) * size_t(std::max(previewCols, 0)) * 4),
          previewFrame(previewRows, previewCols, CV_8UC4, previewBytes.data()),
          sender([&camera](const QImage &picture) { camera.deliverPreview(picture); }) {
        // Black once: a frame smaller than the matrix shows on black, as in rgbFrame.
        previewFrame.setTo(cv::Scalar(0, 0, 0, 255));
    }

    PageBuffer raw;
    PageBuffer yuyvRgb;       // mapped on the first YUYV frame
    const int previewEighths; // the decode's scale for frames only the preview needs
    const int previewRows, previewCols;
    PageBuffer previewBytes;
    cv::Mat previewFrame; // over previewBytes: frames only the preview needs, Format_RGB32 pixels
    // Whether rgbFrame has been made black in this run: a frame smaller than it then shows on
    // black rather than on whatever the memory held.
    bool rgbFrameBlack = false;
    // Frames left whose outline the full decode finds, after the preview's decode could not
    // tell the page.
    int fullOutlineFrames = 0;
    PreviewSender sender; // last, so that it is gone before the pixels it reads
};

void ImageCamera::run() {
    if (fd == -1) {
        logText = QStringLiteral("don't init camera");
        logPlain(logText);
        return;
    }
    std::unique_ptr<GrabBuffers> owned;
    try {
        owned = std::make_unique<GrabBuffers>(
            *this, previewDecodeScale(frameWidth, frameHeight, QSize(previewWidth, previewHeight)));
    } catch (const std::bad_alloc &) {
        qDebug("grab thread: no memory for the frame buffers");
        return;
    } catch (const std::system_error &e) {
        qDebug("grab thread: no preview thread: %s", e.what());
        return;
    }
    GrabBuffers &buffers = *owned;
    Clock::time_point nextPreview = Clock::now();
    // A camera that stops sending, or sends only frames that are damaged, cut or of another
    // size, is as lost as one whose dequeue fails.
    Clock::time_point lastWhole = nextPreview;
    while (running) {
        // A library that throws on one frame must not take the process down.
        try {
            const std::chrono::milliseconds lostAfter(streamLostMs.load());
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(lastWhole + lostAfter - Clock::now());
            if (left.count() <= 0) {
                grabError = ETIMEDOUT;
                logText = QString::asprintf("no whole frame for %d ms", int(lostAfter.count()));
                logPlain(logText);
                break;
            }
            if (!frameReady(fd, int(std::min<long long>(left.count(), kFrameWaitMs))))
                continue;
            int length = 0;
            const int ret = grabImage(buffers.raw.data(), &length);
            if (ret != 0) {
                qDebug("grabImage error!!!!!!!!!!");
                logText = QString::asprintf("cam get image ret = %d\n", ret);
                logPlain(logText);
                break;
            }
            // Nothing arrived in this buffer: the next frame will.
            if (length == 0)
                continue;
            const Clock::time_point now = Clock::now();
            const bool previewDue = now >= nextPreview;
            QImage picture;
            bool whole = false;
            if (!framePicture(buffers, length, previewDue, picture, whole))
                break;
            if (whole) {
                lastWhole = Clock::now();
                wholeFrameSeen = true;
            }
            if (picture.isNull())
                continue;
            // One interval of credit, so that a frame a little early is not dropped.
            nextPreview = std::max(nextPreview, now - kPreviewInterval) + kPreviewInterval;
            buffers.sender.post(picture);
        } catch (const std::exception &e) {
            qDebug("grab thread: frame dropped: %s", e.what());
        } catch (...) {
            qDebug("grab thread: frame dropped");
        }
    }
    // What this run's frames left free in the allocator's heaps goes back to the system:
    // otherwise each open of the camera leaves resident memory a little higher.
    owned.reset();
    malloc_trim(0);
}

// Turns the frame of length bytes in buffers.raw into the preview's picture when one is due,
// running the photo and outline steps on the way; picture stays null when there is nothing to
// show. A frame that neither a photo nor a preview needs is not decoded. whole tells whether the
// frame was decoded and came out whole at the opened size; only such a frame serves a photo.
// False when the thread must end.
bool ImageCamera::framePicture(GrabBuffers &buffers, int length, bool previewDue, QImage &picture,
                               bool &whole) {
    whole = false;
    const bool mjpg = std::strcmp(pixelFormat, "MJPG") == 0;
    if (!mjpg && std::strcmp(pixelFormat, "YUYV") != 0) {
        logText = QStringLiteral("don't suport format: %1").arg(QString::fromLatin1(pixelFormat));
        logPlain(logText);
        return false;
    }
    const bool photo = isShootPhoto.load(std::memory_order_acquire);
    if (!previewDue && !photo)
        return true;
    // The last preview may still be read from the buffers that this frame is decoded into.
    buffers.sender.idle();
    // A frame only the preview needs is decoded at the preview's scale, and with auto-crop on
    // the outline is found there too when that scale is a quarter or a half. Where it cannot
    // tell the page, the full decode finds it, for this frame and the next second's.
    const bool outline = cutType == 1;
    bool scaled = mjpg && !photo && previewWidth > 0 && previewHeight > 0;
    if (scaled && outline) {
        if (buffers.fullOutlineFrames > 0) {
            --buffers.fullOutlineFrames;
            scaled = false;
        } else {
            scaled = buffers.previewEighths == 2 || buffers.previewEighths == 4;
        }
    }
    if (scaled) {
        cv::Mat &frame = buffers.previewFrame;
        const bool decoded = Mjpeg2Rgb32ConvertEx(buffers.raw.data(), length, frame, 8,
                                                  buffers.previewEighths, &whole) == 0;
        if (!decoded || !outline ||
            DrawingEdgeScaled(frame, buffers.previewEighths, frameWidth, frameHeight, 1) != 1) {
            // The full-size frame of a photo or of the outline step is not read again until the
            // next one: its 15 MB at 2592x1944 go back to the system meanwhile.
            if (std::exchange(buffers.rgbFrameBlack, false))
                releasePages(rgbFrame);
            if (decoded)
                picture = QImage(frame.data, frame.cols, frame.rows, int(frame.step[0]),
                                 QImage::Format_RGB32);
            whole = whole && !frameCut;
            return true;
        }
        buffers.fullOutlineFrames = kFullOutlineFrames;
    }
    cv::Mat rgb;
    if (mjpg) {
        if (!std::exchange(buffers.rgbFrameBlack, true))
            rgbFrame.setTo(cv::Scalar::all(0));
        // A frame that fails to decode leaves a mix of two frames in rgbFrame: it is neither
        // shown nor saved.
        if (Mjpeg2RgbConvertEx(buffers.raw.data(), length, rgbFrame, &whole) != 0)
            return true;
        rgb = rgbFrame;
    } else {
        const size_t yuyvSize = size_t(frameWidth) * frameHeight * 2;
        whole = size_t(length) >= yuyvSize;
        // A short frame converts as zeros beyond its end, not as the previous frame's bytes.
        if (size_t(length) < yuyvSize && yuyvSize <= buffers.raw.size())
            std::memset(buffers.raw.data() + length, 0, yuyvSize - size_t(length));
        if (buffers.yuyvRgb.empty())
            buffers.yuyvRgb = PageBuffer(size_t(frameWidth) * frameHeight * 3);
        yuyv_to_rgb888(buffers.raw.data(), buffers.yuyvRgb.data(), frameWidth, frameHeight);
        rgb = cv::Mat(frameHeight, frameWidth, CV_8UC3, buffers.yuyvRgb.data());
    }
    // The photo is taken before the outline is drawn into the frame, and only from a whole
    // frame: a damaged one waits for the next.
    whole = whole && !frameCut;
    if (whole)
        servePhotoRequest(rgb);
    if (!previewDue)
        return true;
    if (cutType == 1)
        DrawingEdge(rgb.data, rgb.cols, rgb.rows, 1);
    picture = QImage(rgb.data, rgb.cols, rgb.rows, rgb.cols * 3, QImage::Format_RGB888);
    return true;
}

// Sends a preview, scaled to the preview size, through the mailbox that keeps at most one on its
// way to the window.
void ImageCamera::deliverPreview(const QImage &picture) {
    const QSize size(previewWidth, previewHeight);
    QImage own = size.isEmpty() || picture.size() == size ? picture : scaledPreview(picture, size);
    // The picture's pixels are the grab thread's buffers, which the next frame overwrites; a
    // pixmap made from an image in its own format would share them.
    if (own.constBits() == picture.constBits())
        own = own.copy();
    QPixmap pixmap = QPixmap::fromImage(std::move(own));
    // At the screen's own pixels: the label paints it unscaled, sharp on a high-density screen.
    if (!size.isEmpty())
        pixmap.setDevicePixelRatio(previewRatio);
    if (previews.offer(pixmap))
        sendPreview(pixmap);
}

void ImageCamera::sendPreview(QPixmap &pixmap) {
    // Posted after the preview's own queued call, so it runs once the window has had it; also
    // when a receiver throws, or no preview would ever be sent again.
    struct Delivered {
        ImageCamera *camera;
        ~Delivered() {
            QMetaObject::invokeMethod(
                camera,
                [camera = camera] {
                    QPixmap next;
                    if (!camera->previews.delivered(next))
                        return;
                    // Sent from the window's thread: a receiver that throws loses this preview,
                    // as on the preview thread, and must not unwind the event loop.
                    try {
                        camera->sendPreview(next);
                    } catch (const std::exception &e) {
                        qDebug("window thread: preview dropped: %s", e.what());
                    } catch (...) {
                        qDebug("window thread: preview dropped");
                    }
                },
                Qt::QueuedConnection);
        }
    } delivered{this};
    emit image(pixmap);
}

bool ImageCamera::takeNewerPreview(QPixmap &pixmap) {
    return previews.takeNewer(pixmap);
}

// ---- YUYV conversion ----

// Every channel is 1.164 (Y - 16) plus chroma terms whose coefficients have three decimals, so
// for integer Y, U and V its exact value is n / 1000 with an integer n. Evaluated in double
// precision and narrowed to single precision the result lies within 1e-4 of n / 1000, which is
// at least 0.001 away from any integer unless it is one, and then the narrowing gives exactly that
// integer. Truncating the floating-point result therefore always gives floor(n / 1000), and
// "above 250.0" means n > 250000: integer arithmetic reproduces the formula bit for bit.
namespace {

constexpr int kYScale = 1164;
constexpr int kRFromV = 1596;
constexpr int kGFromV = -813;
constexpr int kGFromU = -394;
constexpr int kBFromU = 2018;
constexpr int kClampAbove = 250000;

inline unsigned char yuvChannel(int n) {
    if (n > kClampAbove)
        return 255;
    if (n < 0)
        return 0;
    return static_cast<unsigned char>(n / 1000);
}

void yuyvPairsPlain(const unsigned char *src, unsigned char *dst, long long first,
                    long long pairs) {
    for (long long k = first; k < pairs; ++k) {
        const unsigned char *in = src + 4 * k;
        unsigned char *out = dst + 6 * k;
        const int d = in[1] - 128;
        const int e = in[3] - 128;
        const int r = kRFromV * e;
        const int g = kGFromV * e + kGFromU * d;
        const int b = kBFromU * d;
        for (int i = 0; i < 2; ++i) {
            const int c = kYScale * (in[2 * i] - 16);
            out[3 * i] = yuvChannel(c + r);
            out[3 * i + 1] = yuvChannel(c + g);
            out[3 * i + 2] = yuvChannel(c + b);
        }
    }
}

#if defined(__x86_64__)

// The same integers in single precision, where all of them are exact: (n + 0.5) / 1000 is at
// least 0.0005 away from an integer, far more than the error of multiplying by 0.001f.
__attribute__((target("avx2,fma"))) inline __m256i yuvChannelAvx2(__m256 nPlusHalf) {
    const __m256 above = _mm256_cmp_ps(nPlusHalf, _mm256_set1_ps(kClampAbove + 0.5f), _CMP_GT_OQ);
    __m256 value = _mm256_mul_ps(nPlusHalf, _mm256_set1_ps(0.001f));
    // Lifts 250.x past 255 so that the saturating packs below give 255; negatives pack to 0.
    value = _mm256_add_ps(value, _mm256_and_ps(above, _mm256_set1_ps(5.0f)));
    return _mm256_cvttps_epi32(value);
}

// Converts blocks of four pairs as long as another pair follows the block: each block's last
// store spills 4 bytes into the next pair's output, which that pair then overwrites. Returns the
// number of pairs converted.
__attribute__((target("avx2,fma"))) long long yuyvPairsAvx2(const unsigned char *src,
                                                            unsigned char *dst, long long pairs) {
    const __m128i yAt = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i uAt = _mm_setr_epi8(1, 1, 5, 5, 9, 9, 13, 13, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i vAt = _mm_setr_epi8(3, 3, 7, 7, 11, 11, 15, 15, -1, -1, -1, -1, -1, -1, -1, -1);
    // Each 128-bit lane holds R0-3, G0-3, B0-3 (and B0-3 again) of its four pixels.
    const __m256i interleave =
        _mm256_setr_epi8(0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1, 0, 4, 8, 1, 5, 9, 2,
                         6, 10, 3, 7, 11, -1, -1, -1, -1);
    const __m256 yScale = _mm256_set1_ps(kYScale);
    const __m256 rOffset = _mm256_set1_ps(-(kYScale * 16 + kRFromV * 128) + 0.5f);
    const __m256 gOffset = _mm256_set1_ps(-(kYScale * 16 + (kGFromV + kGFromU) * 128) + 0.5f);
    const __m256 bOffset = _mm256_set1_ps(-(kYScale * 16 + kBFromU * 128) + 0.5f);
    long long k = 0;
    for (; k + 4 < pairs; k += 4) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 4 * k));
        const __m256 y = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_shuffle_epi8(in, yAt)));
        const __m256 u = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_shuffle_epi8(in, uAt)));
        const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_shuffle_epi8(in, vAt)));
        const __m256 r = _mm256_fmadd_ps(v, _mm256_set1_ps(kRFromV), rOffset);
        const __m256 g = _mm256_fmadd_ps(v, _mm256_set1_ps(kGFromV),
                                         _mm256_fmadd_ps(u, _mm256_set1_ps(kGFromU), gOffset));
        const __m256 b = _mm256_fmadd_ps(u, _mm256_set1_ps(kBFromU), bOffset);
        const __m256i rs = yuvChannelAvx2(_mm256_fmadd_ps(y, yScale, r));
        const __m256i gs = yuvChannelAvx2(_mm256_fmadd_ps(y, yScale, g));
        const __m256i bs = yuvChannelAvx2(_mm256_fmadd_ps(y, yScale, b));
        const __m256i bytes =
            _mm256_packus_epi16(_mm256_packs_epi32(rs, gs), _mm256_packs_epi32(bs, bs));
        const __m256i rgb = _mm256_shuffle_epi8(bytes, interleave);
        unsigned char *out = dst + 6 * k;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(rgb));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 12), _mm256_extracti128_si256(rgb, 1));
    }
    return k;
}

#endif

} // namespace

void yuyv_to_rgb888(unsigned char *src, unsigned char *dst, int width, int height) {
    const long long pairs = static_cast<long long>(width) * height / 2;
    long long done = 0;
#if defined(__x86_64__)
    if (haveAvx2())
        done = yuyvPairsAvx2(src, dst, pairs);
#endif
    yuyvPairsPlain(src, dst, done, pairs);
}
