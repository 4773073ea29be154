/*
 * Swaps a static handler into Qt's logging for the life of one object and sorts what arrives into
 * two lists. Qt's handler is a plain function, so it finds the object through the shared pointer
 * current, which allows one capture at a time. A mutex guards the lists, since Qt may call the
 * handler from several threads, and the readers hand out copies.
 */
#ifndef LOGCAPTURE_H
#define LOGCAPTURE_H

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <cstring>

// Collects the lines written to Qt's debug log in the "default" category, and Qt's warnings,
// while it lives, and passes every message on to the handler it replaced.
class LogCapture {
public:
    LogCapture() : previous(qInstallMessageHandler(&LogCapture::handle)) { current = this; }
    ~LogCapture() {
        // The old handler goes back first, so later messages bypass handle and do not meet the
        // cleared pointer.
        qInstallMessageHandler(previous);
        current = nullptr;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const {
        QMutexLocker lock(&mutex);
        return captured;
    }
    QStringList warnings() const {
        QMutexLocker lock(&mutex);
        return warned;
    }
    int count(const QString &line) const { return lines().count(line); }
    QStringList startingWith(const QString &prefix) const {
        QStringList found;
        for (const QString &line : lines())
            if (line.startsWith(prefix))
                found << line;
        return found;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text) {
        LogCapture *self = current;
        if (!self)
            return;
        if (type == QtDebugMsg && context.category &&
            std::strcmp(context.category, "default") == 0) {
            QMutexLocker lock(&self->mutex);
            self->captured.append(text);
        } else if (type == QtWarningMsg) {
            QMutexLocker lock(&self->mutex);
            self->warned.append(text);
        }
        // The lock is released by now, so the older handler can log in turn without deadlocking on
        // the mutex.
        if (self->previous)
            self->previous(type, context, text);
    }

    static inline LogCapture *current = nullptr;
    QtMessageHandler previous;
    mutable QMutex mutex;
    QStringList captured;
    QStringList warned;
};

#endif // LOGCAPTURE_H
