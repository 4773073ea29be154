/*
 * An event filter on the application notes the properties of a message box at its Show event and
 * queues a click on its first button. The event then goes on to the box, which opens as usual and
 * is answered from the event loop. The application object has to exist before the watcher is made
 * and outlive it.
 */
#ifndef MESSAGEBOXWATCHER_H
#define MESSAGEBOXWATCHER_H

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>

// Records every message box that is shown while it lives and answers it with its first
// button, so that a modal box cannot stall a test.
class MessageBoxWatcher : public QObject {
public:
    struct Shown {
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        bool modal = false;
        // Becomes null once the parent is deleted, so parentVisible keeps what held when the box
        // appeared.
        QPointer<QWidget> parent;
        bool parentVisible = false;
    };

    MessageBoxWatcher() { qApp->installEventFilter(this); }
    ~MessageBoxWatcher() override { qApp->removeEventFilter(this); }

    QList<Shown> shown;

protected:
    bool eventFilter(QObject *object, QEvent *event) override {
        auto *box = qobject_cast<QMessageBox *>(object);
        if (box && event->type() == QEvent::Show) {
            Shown seen;
            seen.title = box->windowTitle();
            seen.text = box->text();
            seen.icon = box->icon();
            seen.buttons = box->standardButtons();
            seen.modal = box->isModal();
            seen.parent = box->parentWidget();
            seen.parentVisible = seen.parent && seen.parent->isVisible();
            shown.append(seen);
            QPointer<QMessageBox> answer(box);
            // A zero timer fires when the event loop next runs, after this event is done; with box
            // as context it is dropped if the box goes first.
            QTimer::singleShot(0, box, [answer] {
                if (answer && !answer->buttons().isEmpty())
                    answer->buttons().first()->click();
            });
        }
        return QObject::eventFilter(object, event);
    }
};

#endif // MESSAGEBOXWATCHER_H
