/*
 * Passes pictures to a worker thread that calls a function with each, and keeps pixmaps for
 * another thread in a mailbox one deep. In PreviewSender, post() fills a single slot, loop()
 * empties it and calls send without holding the lock, and idle() waits until both slot and call
 * are done. In PreviewMailbox, offer() claims the flight, and delivered() hands on the waiting
 * pixmap or ends the flight.
 */
#include "previewthread.h"

#include <QtGlobal>

#include <pthread.h>

#include <exception>
#include <utility>

PreviewSender::PreviewSender(std::function<void(const QImage &)> send)
    : send(std::move(send)), worker(&PreviewSender::loop, this) {}

PreviewSender::~PreviewSender() {
    {
        const std::lock_guard<std::mutex> hold(lock);
        stopping = true;
        waiting = QImage();
    }
    changed.notify_all();
    worker.join();
}

void PreviewSender::post(const QImage &picture) {
    {
        const std::lock_guard<std::mutex> hold(lock);
        waiting = picture;
    }
    changed.notify_all();
}

void PreviewSender::idle() {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [this] { return waiting.isNull() && !sending; });
}

void PreviewSender::loop() {
    pthread_setname_np(pthread_self(), "preview");
    std::unique_lock<std::mutex> hold(lock);
    while (true) {
        changed.wait(hold, [this] { return stopping || !waiting.isNull(); });
        if (stopping)
            return;
        const QImage picture = std::exchange(waiting, QImage());
        // Set under the lock that emptied the slot, so idle() can't find the slot empty and return
        // while send still reads the pixels.
        sending = true;
        hold.unlock();
        sendOne(picture);
        hold.lock();
        sending = false;
        changed.notify_all();
    }
}

void PreviewSender::sendOne(const QImage &picture) const {
    // An exception leaving the thread's function would end the process.
    try {
        send(picture);
    } catch (const std::exception &e) {
        qDebug("preview thread: preview dropped: %s", e.what());
    } catch (...) {
        qDebug("preview thread: preview dropped");
    }
}

bool PreviewMailbox::offer(QPixmap &pixmap) {
    const std::lock_guard<std::mutex> hold(lock);
    if (inFlight) {
        newer = std::move(pixmap);
        return false;
    }
    inFlight = true;
    return true;
}

bool PreviewMailbox::takeNewer(QPixmap &pixmap) {
    const std::lock_guard<std::mutex> hold(lock);
    if (newer.isNull())
        return false;
    pixmap = std::exchange(newer, QPixmap());
    return true;
}

bool PreviewMailbox::delivered(QPixmap &next) {
    const std::lock_guard<std::mutex> hold(lock);
    if (newer.isNull()) {
        inFlight = false;
        return false;
    }
    // inFlight stays true: next is now the one on its way.
    next = std::exchange(newer, QPixmap());
    return true;
}

void PreviewMailbox::clear() {
    const std::lock_guard<std::mutex> hold(lock);
    inFlight = false;
    newer = QPixmap();
}
