#ifndef TESTWINDOW_H
#define TESTWINDOW_H

#include "dialog.h"
#include "imagecamera.h"
#include "messageboxwatcher.h"
#include "vcamtest.h"

#include <QComboBox>
#include <QLabel>
#include <QPixmap>
#include <QString>
#include <QStringList>

#include <memory>

// Builds the window the way the program does, with the scenario's cameras attached (none by
// default, so that the machine's own devices never count), answering the box it may show.
struct TestWindow {
    explicit TestWindow(const QString &scenario = QString())
        : cameras(scenario.toStdString()), dialog(std::make_unique<Dialog>()) {}

    vcamtest::Cameras cameras;
    MessageBoxWatcher boxes;
    std::unique_ptr<Dialog> dialog;

    template <typename T> T *find(const char *name) const {
        return dialog->findChild<T *>(QString::fromLatin1(name));
    }
    QStringList entries(const char *comboName) const {
        QStringList texts;
        const auto *combo = find<QComboBox>(comboName);
        for (int i = 0; combo && i < combo->count(); ++i)
            texts << combo->itemText(i);
        return texts;
    }
    ImageCamera *imageCamera() const { return dialog->findChild<ImageCamera *>(); }
    // The pixmap the preview label shows.
    QPixmap shown() const { return find<QLabel>("lb")->pixmap(Qt::ReturnByValue); }
};

#endif // TESTWINDOW_H
