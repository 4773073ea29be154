// The save folder's two buttons on the real window: "打开路径" starts xdg-open with the folder
// as its one argument, never through a shell, and never waits for it; "选择路径" puts the
// folder chosen in the folder dialog into the line edit.
#include "dialog.h"
#include "logcapture.h"
#include "photowindow.h"
#include "previewwindow.h"
#include "testhome.h"

#include <QApplication>
#include <QFileDialog>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace photo;
using preview::Window;

namespace {

// An xdg-open of the test's own, first on PATH. Each run leaves a file under calls/ with
// its arguments, each ended by a NUL; the file appears only once the run has ended. A held
// opener ends only once it is released (or after 30 s), as some desktops' xdg-open returns
// only when the file manager closes.
class FakeOpener {
public:
    explicit FakeOpener(bool held = false) {
        QDir(bin.path()).mkpath("calls");
        if (!held)
            release();
        const QString script = bin.filePath("xdg-open");
        writeFile(script, "#!/bin/sh\n"
                          "dir=\"$(dirname \"$0\")\"\n"
                          "out=\"$dir/calls/$$\"\n"
                          "for arg in \"$@\"; do printf '%s\\0' \"$arg\"; done > \"$out.part\"\n"
                          "i=0\n"
                          "while [ ! -e \"$dir/released\" ] && [ $i -lt 600 ]; do\n"
                          "    sleep 0.05; i=$((i + 1))\n"
                          "done\n"
                          "mv \"$out.part\" \"$out\"\n");
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    void release() const { writeFile(bin.filePath("released"), ""); }
    QString directory() const { return bin.path(); }
    // The arguments of every finished run.
    QList<QStringList> runs() const {
        QList<QStringList> found;
        const QString calls = bin.filePath("calls");
        for (const QString &name : QDir(calls).entryList(QDir::Files)) {
            if (name.endsWith(".part"))
                continue;
            QStringList arguments;
            for (const QByteArray &argument : contents(calls + "/" + name).split('\0'))
                arguments << QString::fromUtf8(argument);
            arguments.removeLast(); // after the last NUL
            found << arguments;
        }
        return found;
    }
    int unfinished() const {
        return QDir(bin.filePath("calls")).entryList({"*.part"}, QDir::Files).size();
    }

private:
    QTemporaryDir bin;
};

// Sets PATH for one test and puts the old one back.
class SearchPath {
public:
    explicit SearchPath(const QString &path) : previous(qgetenv("PATH")) {
        qputenv("PATH", QFile::encodeName(path));
    }
    ~SearchPath() { qputenv("PATH", previous); }

private:
    QByteArray previous;
};

// Runs `act` on the folder dialog once it is shown.
void onFolderDialog(std::function<void(QFileDialog *)> act) {
    QTimer::singleShot(20, [act] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *dialog = qobject_cast<QFileDialog *>(widget);
            if (dialog && dialog->isVisible()) {
                act(dialog);
                return;
            }
        }
        onFolderDialog(act);
    });
}

} // namespace

class FolderTest : public QObject {
    Q_OBJECT

private slots:
    void openFolder_data();
    void openFolder();
    void openerRunsDetached();
    void emptyFolderStartsNothing();
    void missingOpenerIsHarmless();
    void chooseFolder_data();
    void chooseFolder();
};

void FolderTest::openFolder_data() {
    QTest::addColumn<QString>("folder");

    // A shell would run what follows the ';', the '$(...)' and the backquotes, and make the
    // marker file named in it.
    QTest::newRow("plain") << "/home/tester/Image";
    QTest::newRow("spaces") << "/home/tester/my photos/  two  spaces ";
    QTest::newRow("quotes") << "/tmp/it's \"quoted\"";
    QTest::newRow("semicolon") << "/tmp/a; touch MARKER";
    QTest::newRow("command substitution") << "/tmp/$(touch MARKER)";
    QTest::newRow("backquotes") << "/tmp/`touch MARKER`";
    QTest::newRow("leading dash") << "-x /tmp/dash first";
    QTest::newRow("not ASCII") << "/home/tester/照片 Фото";
}

void FolderTest::openFolder() {
    QFETCH(QString, folder);

    const FakeOpener opener;
    const QString marker = opener.directory() + "/marker";
    folder.replace("MARKER", marker);
    const SearchPath path(opener.directory() + ":" + qgetenv("PATH"));
    Window window;
    setFolder(window, folder);
    const int boxes = window.boxes.shown.size(); // the one that says there is no camera

    window.find<QPushButton>("BT_OpenPath")->click();
    QTRY_COMPARE_WITH_TIMEOUT(opener.runs(), QList<QStringList>{QStringList{folder}}, kTimeout);
    QCOMPARE(opener.unfinished(), 0);
    QVERIFY(!QFile::exists(marker));
    QCOMPARE(window.boxes.shown.size(), boxes);
    QCOMPARE(folderOf(window), folder);
}

// The click returns while xdg-open still runs; the window stays live meanwhile.
void FolderTest::openerRunsDetached() {
    const FakeOpener opener(/*held=*/true);
    const SearchPath path(opener.directory() + ":" + qgetenv("PATH"));
    Window window(sceneCamera("format = MJPG 320x240\n"));
    const QString folder = folderOf(window);
    window.find<QPushButton>("BT_OpenPath")->click();
    QVERIFY(opener.runs().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(opener.unfinished(), 1, kTimeout);
    const int number = preview::frameShown(window.shown());
    QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) > number, kTimeout);
    opener.release();
    QTRY_COMPARE_WITH_TIMEOUT(opener.runs(), QList<QStringList>{QStringList{folder}}, kTimeout);
}

void FolderTest::emptyFolderStartsNothing() {
    const FakeOpener opener;
    const SearchPath path(opener.directory() + ":" + qgetenv("PATH"));
    Window window;
    setFolder(window, QString());
    window.find<QPushButton>("BT_OpenPath")->click();
    QTest::qWait(500);
    QVERIFY(opener.runs().isEmpty());
    QCOMPARE(opener.unfinished(), 0);
}

void FolderTest::missingOpenerIsHarmless() {
    const QTemporaryDir empty;
    const SearchPath path(empty.path());
    LogCapture log;
    Window window(sceneCamera("format = MJPG 320x240\n"));
    window.find<QPushButton>("BT_OpenPath")->click();
    QVERIFY(window.boxes.shown.isEmpty());
    // The log says why nothing opened.
    QCOMPARE(log.count("xdg-open could not be started"), 1);
    // The window goes on: the preview runs and photos are taken.
    const int number = preview::frameShown(window.shown());
    QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) > number, kTimeout);
    clickPhoto(window);
    QCOMPARE(thumbnails(window)->count(), 1);
}

void FolderTest::chooseFolder_data() {
    QTest::addColumn<bool>("accept");
    QTest::newRow("folder chosen") << true;
    QTest::newRow("dialog cancelled") << false;
}

void FolderTest::chooseFolder() {
    QFETCH(bool, accept);

    // The dialog starts in the working directory.
    QTemporaryDir start;
    const QString chosen = start.filePath("chosen folder");
    QVERIFY(QDir().mkpath(chosen));
    const QString previousDirectory = QDir::currentPath();
    QVERIFY(QDir::setCurrent(start.path()));
    Window window;
    const QString before = folderOf(window);
    QVERIFY(!before.isEmpty());

    struct Seen {
        bool shown = false;
        QString title;
        QString directory;
        bool directoriesOnly = false;
        QWidget *parent = nullptr;
    } seen;
    onFolderDialog([&](QFileDialog *dialog) {
        seen.shown = true;
        seen.title = dialog->windowTitle();
        seen.directory = dialog->directory().absolutePath();
        seen.directoriesOnly = dialog->testOption(QFileDialog::ShowDirsOnly);
        seen.parent = dialog->parentWidget();
        if (accept) {
            dialog->setDirectory(chosen);
            static_cast<QDialog *>(dialog)->accept(); // QFileDialog::accept, by its base
        } else {
            dialog->reject();
        }
    });
    window.find<QPushButton>("BT_SelectPath")->click();
    QDir::setCurrent(previousDirectory);

    QVERIFY(seen.shown);
    QCOMPARE(seen.title, QString("选择目录"));
    QCOMPARE(seen.directory, QDir(start.path()).absolutePath());
    QVERIFY(seen.directoriesOnly);
    QCOMPARE(seen.parent, static_cast<QWidget *>(window.dialog.get()));
    QCOMPARE(folderOf(window), accept ? chosen : before);
}

int main(int argc, char *argv[]) {
    const TestHome home(TestHome::WithUser);
    if (!home.isActive())
        return 1;
    QApplication app(argc, argv);
    FolderTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "foldertest.moc"
