#ifndef PDFWINDOW_H
#define PDFWINDOW_H

// The thumbnail list's menu on the real window: photos taken with the virtual camera, the menu
// and the save dialog answered when they show, and an xdg-open of the test's own.
#include "pdfcheck.h"
#include "photowindow.h"
#include "previewwindow.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

namespace pdfwindow {

using photo::kTimeout;

// Takes count photos with the window's camera, closes the camera ("关闭设备") and returns the
// photos' paths, in list order. The camera is closed because the virtual camera's library is
// not safe to fork while its thread streams, and the tests start programs from here on.
inline QStringList takePhotos(const preview::Window &window, int count) {
    QListWidget *const list = photo::thumbnails(window);
    for (int i = 0; i < count; ++i)
        photo::clickPhoto(window);
    window.find<QPushButton>("pushButton_3")->click();
    // The entries' places, for the clicks that follow, without waiting for the delayed layout.
    list->doItemsLayout();
    QStringList paths;
    for (int row = 0; row < list->count(); ++row)
        paths << list->item(row)->data(Qt::UserRole).toString();
    return paths;
}

// Runs act on the first visible top-level widget of type T once one shows.
template <typename T> void whenShown(std::function<void(T *)> act) {
    QTimer::singleShot(20, [act] {
        T *shown = qobject_cast<T *>(QApplication::activePopupWidget());
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (!shown && qobject_cast<T *>(widget) && widget->isVisible())
                shown = qobject_cast<T *>(widget);
        if (shown)
            act(shown);
        else
            whenShown<T>(act);
    });
}

inline QAction *actionNamed(QMenu *menu, const QString &text) {
    for (QAction *action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

// What the menu offered, by its entries' texts and whether each could be chosen.
struct MenuSeen {
    bool shown = false;
    QStringList texts;
    QList<bool> enabled;
};

// Answers the next menu with the entry named choice (or closes it when there is none), after
// noting what it offered.
inline void chooseInMenu(const QString &choice, MenuSeen *seen = nullptr) {
    whenShown<QMenu>([choice, seen](QMenu *menu) {
        if (seen) {
            seen->shown = true;
            for (QAction *action : menu->actions()) {
                seen->texts << action->text();
                seen->enabled << action->isEnabled();
            }
        }
        QAction *const action = actionNamed(menu, choice);
        if (action && action->isEnabled()) {
            // Chosen as the keyboard chooses it, so that the menu's exec returns it.
            menu->setActiveAction(action);
            QTest::keyClick(menu, Qt::Key_Return);
        } else {
            menu->close();
        }
    });
}

// What the save dialog proposed, and the answer given: a file name to accept, or cancel.
struct SaveSeen {
    bool shown = false;
    QString title;
    QString directory;
    QString proposed;
    QWidget *parent = nullptr;
};

inline void answerSaveDialog(const QString &file, SaveSeen *seen = nullptr) {
    whenShown<QFileDialog>([file, seen](QFileDialog *dialog) {
        if (seen) {
            seen->shown = true;
            seen->title = dialog->windowTitle();
            seen->directory = dialog->directory().absolutePath();
            const QLineEdit *name = dialog->findChild<QLineEdit *>("fileNameEdit");
            seen->proposed = name ? name->text() : QString();
            seen->parent = dialog->parentWidget();
        }
        if (file.isEmpty()) {
            dialog->reject();
            return;
        }
        // Typed into the name field as a user does: selectFile() leaves the field alone once
        // it has the focus, which depends on when the dialog became active.
        QLineEdit *const name = dialog->findChild<QLineEdit *>("fileNameEdit");
        QVERIFY(name);
        name->setFocus();
        name->setText(file);
        static_cast<QDialog *>(dialog)->accept(); // QFileDialog::accept, by its base
    });
}

// The menu at an entry of the list (or at its empty space for row -1), as a right click
// asks for it.
inline void openMenuAt(QListWidget *list, int row) {
    if (row >= 0)
        list->scrollToItem(list->item(row));
    const QPoint at = row >= 0
                          ? list->visualItemRect(list->item(row)).center()
                          : QPoint(list->viewport()->width() - 3, list->viewport()->height() - 3);
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(list->viewport(), &event);
}

// An xdg-open of the test's own, first on PATH. A run writes its arguments (each ended by a
// NUL) to calls/PID.args at once, then waits until the test releases it, and only then writes
// calls/PID.done: a caller that waited for it would find the .done file when it returns.
class FakeOpener {
public:
    FakeOpener() : previousPath(qgetenv("PATH")) {
        QDir(bin.path()).mkpath("calls");
        const QString script = bin.filePath("xdg-open");
        QFile file(script);
        file.open(QIODevice::WriteOnly);
        file.write("#!/bin/sh\n"
                   "dir=\"$(dirname \"$0\")\"\n"
                   "out=\"$dir/calls/$$\"\n"
                   "for arg in \"$@\"; do printf '%s\\0' \"$arg\"; done > \"$out.part\"\n"
                   "mv \"$out.part\" \"$out.args\"\n"
                   "i=0\n"
                   "while [ ! -e \"$dir/release\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); "
                   "done\n"
                   "{ : > \"$out.done\"; } 2>/dev/null\n");
        file.close();
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", QFile::encodeName(bin.path()) + ":" + previousPath);
    }
    ~FakeOpener() {
        release();
        qputenv("PATH", previousPath);
    }
    FakeOpener(const FakeOpener &) = delete;
    FakeOpener &operator=(const FakeOpener &) = delete;

    // The arguments of every run so far.
    QList<QStringList> runs() const {
        QList<QStringList> found;
        const QString calls = bin.filePath("calls");
        for (const QString &name : QDir(calls).entryList({"*.args"}, QDir::Files)) {
            QStringList arguments;
            for (const QByteArray &argument : photo::contents(calls + "/" + name).split('\0'))
                arguments << QString::fromUtf8(argument);
            arguments.removeLast(); // after the last NUL
            found << arguments;
        }
        return found;
    }
    int finished() const {
        return QDir(bin.filePath("calls")).entryList({"*.done"}, QDir::Files).size();
    }
    void release() { photo::writeFile(bin.filePath("release"), QByteArray()); }

private:
    QTemporaryDir bin;
    QByteArray previousPath;
};

} // namespace pdfwindow

#endif // PDFWINDOW_H
