#ifndef PREVIEWTHREAD_H
#define PREVIEWTHREAD_H

#include <QImage>
#include <QPixmap>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// Scales and sends previews on a thread of its own while the grab thread goes on with the next
// frame: scaling a whole frame down costs about as much as its outline. One picture at a time;
// its pixels are the grab thread's frame buffers, which must not change until idle() returns.
class PreviewSender {
public:
    explicit PreviewSender(std::function<void(const QImage &)> send);
    // A picture not yet begun is dropped: the camera is closing.
    ~PreviewSender();
    PreviewSender(const PreviewSender &) = delete;
    PreviewSender &operator=(const PreviewSender &) = delete;

    // After idle(): a picture still waiting would be replaced.
    void post(const QImage &picture);
    // Returns once the pictures posted have been sent.
    void idle();

private:
    void loop();
    void sendOne(const QImage &picture) const;

    const std::function<void(const QImage &)> send;
    std::mutex lock;
    std::condition_variable changed;
    QImage waiting;
    bool sending = false;
    bool stopping = false;
    std::thread worker; // last: it starts running at once
};

// The previews on their way to the window. While its thread is blocked (a photo's wait, a
// message box) previews would queue up, each holding a frame; instead only one is in flight and
// the newest made since waits to replace it: memory stays bounded, and the window shows the
// current frame, not a backlog, once it is free again. Used from the preview thread and the
// window's.
class PreviewMailbox {
public:
    // True when pixmap is to be sent now; otherwise it waits, replacing any that waited.
    bool offer(QPixmap &pixmap);
    // The one that waits, if any: the receiver shows it instead of the one it was sent.
    bool takeNewer(QPixmap &pixmap);
    // The one in flight has been handled. True, with the one to send next, when one waited:
    // the newest frame is shown even when it came after the receiver had looked.
    bool delivered(QPixmap &next);
    // Nothing in flight or waiting: the stream has ended.
    void clear();

private:
    std::mutex lock;
    bool inFlight = false;
    QPixmap newer;
};

#endif // PREVIEWTHREAD_H
