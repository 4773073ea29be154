#ifndef PREVIEWTHREAD_H
#define PREVIEWTHREAD_H

#include <QImage>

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

#endif // PREVIEWTHREAD_H
