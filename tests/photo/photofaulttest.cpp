// The photo button of the real window when the disk is slow or fails late, when the save folder
// is empty, and at a start after a killed run: a photo is listed only when it was saved, with
// its picture, and every failure is told. The save folder is made faulty by diskfaults (see
// its CTest command).
#include "dialog.h"
#include "imagecamera.h"
#include "photowindow.h"
#include "previewwindow.h"
#include "testhome.h"

#include <QApplication>
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace photo;
using preview::Window;

namespace {

// Names in a folder that look like the window's photos.
QStringList photoNamesIn(const QString &folder) {
    return QDir(folder)
        .entryList(QDir::Files)
        .filter(QRegularExpression("^[0-9]{17}\\.(jpg|bmp|png|tif)$"));
}

} // namespace

class PhotoFaultTest : public QObject {
    Q_OBJECT

public:
    PhotoFaultTest(const TestHome &home, const QString &control) : home(home), control(control) {}

private slots:
    void init();
    void cleanup();
    void slowDiskIsWaitedFor();
    void failedCloseIsTold();
    void emptyFolderIsRefused();
    void temporariesOfAKilledRunAreRemoved();

private:
    QString controlFile(const char *name) const { return control + "/" + name; }

    const TestHome &home;
    const QString control;
};

void PhotoFaultTest::init() {
    QVERIFY(QDir(home.saveFolder()).removeRecursively());
    QVERIFY(QDir().mkpath(control));
}

void PhotoFaultTest::cleanup() {
    QDir(control).removeRecursively();
    isShootPhoto = false;
}

void PhotoFaultTest::slowDiskIsWaitedFor() {
    Window window(sceneCamera("format = MJPG 640x480\n"));
    waitForPreview(window);
    // Writes into the save folder wait until the photo's wait has run out, and then go on.
    QVERIFY(writeFile(controlFile("hold"), QByteArray()));
    const QString held = controlFile("held");
    const QString hold = controlFile("hold");
    std::thread opener([held, hold] {
        while (!QFile::exists(held))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Past the photo's wait of about 4 s; shorter under load only makes the save quicker.
        std::this_thread::sleep_for(std::chrono::milliseconds(5000));
        QFile::remove(hold);
    });
    clickPhoto(window);
    opener.join();

    // The save that had begun is the photo's outcome: saved, listed, with its picture.
    QVERIFY(window.boxes.shown.isEmpty());
    const QStringList files = filesIn(home.saveFolder());
    QCOMPARE(files.size(), 1);
    QVERIFY(!readPhoto(home.saveFolder() + "/" + files.first()).empty());
    QCOMPARE(thumbnails(window)->count(), 1);
    QCOMPARE(thumbnails(window)->item(0)->text(), files.first());
    QVERIFY(iconShows(thumbnails(window)->item(0)));
}

void PhotoFaultTest::failedCloseIsTold() {
    Window window(sceneCamera("format = MJPG 320x240\n"));
    waitForPreview(window);
    // An earlier photo, which the failure leaves as it is.
    clickPhoto(window);
    QCOMPARE(thumbnails(window)->count(), 1);
    const QStringList before = filesIn(home.saveFolder());
    QCOMPARE(before.size(), 1);

    // The file system takes every write and says only at close() that the file is lost.
    QVERIFY(writeFile(controlFile("fail-close"), QByteArray()));
    clickPhoto(window);
    QCOMPARE(window.boxes.shown.size(), 1);
    QCOMPARE(window.boxes.shown.first().text, QString("照片保存失败!"));
    QCOMPARE(thumbnails(window)->count(), 1);
    QCOMPARE(filesIn(home.saveFolder()), before);

    QVERIFY(QFile::remove(controlFile("fail-close")));
    clickPhoto(window);
    QCOMPARE(window.boxes.shown.size(), 1);
    QCOMPARE(thumbnails(window)->count(), 2);
    QVERIFY(iconShows(thumbnails(window)->item(1)));
}

void PhotoFaultTest::emptyFolderIsRefused() {
    Window window(sceneCamera("format = MJPG 320x240\n"));
    waitForPreview(window);
    const QStringList rootBefore = photoNamesIn("/");
    setFolder(window, QString());
    clickPhoto(window);
    QStringList written = photoNamesIn("/");
    for (const QString &name : rootBefore)
        written.removeAll(name);
    for (const QString &name : written)
        QFile::remove("/" + name);

    QVERIFY2(written.isEmpty(), qPrintable("written to the root directory: " + written.join(" ")));
    QCOMPARE(window.boxes.shown.size(), 1);
    QCOMPARE(window.boxes.shown.first().text, QString("照片保存失败!"));
    QCOMPARE(thumbnails(window)->count(), 0);
    QVERIFY(!isShootPhoto);
}

void PhotoFaultTest::temporariesOfAKilledRunAreRemoved() {
    // What a killed run left: its temporary files in the save folder, beside photos and files
    // of other kinds; and a temporary file of the same pattern elsewhere.
    const QString folder = home.saveFolder();
    QVERIFY(QDir().mkpath(folder + "/below"));
    const QStringList stale = {".tovaki-Ab12Cd.part", ".tovaki-zzzzzz.part"};
    const QStringList kept = {"20261218143005123.jpg", "notes.part", ".tovaki-short.part"};
    for (const QString &name : stale + kept)
        QVERIFY(writeFile(folder + "/" + name, "left"));
    QVERIFY(writeFile(folder + "/below/.tovaki-Ab12Cd.part", "left"));
    QVERIFY(writeFile(home.home() + "/.tovaki-Ab12Cd.part", "left"));

    Window window;
    QCOMPARE(folderOf(window), folder);
    QStringList expected = kept;
    expected.sort();
    QCOMPARE(filesIn(folder), expected);
    QVERIFY(QFile::exists(folder + "/below/.tovaki-Ab12Cd.part"));
    QVERIFY(QFile::exists(home.home() + "/.tovaki-Ab12Cd.part"));
    QVERIFY(QFile::remove(home.home() + "/.tovaki-Ab12Cd.part"));
}

int main(int argc, char *argv[]) {
    const TestHome home(TestHome::WithUser);
    if (!home.isActive())
        return 1;
    // The save folder is diskfaults' faulty folder; its control files lie beside the home.
    const QTemporaryDir controls;
    const QString control = controls.path() + "/control";
    setenv("DISKFAULTS_FOLDER", QFile::encodeName(home.saveFolder()).constData(), 1);
    setenv("DISKFAULTS_CONTROL", QFile::encodeName(control).constData(), 1);
    QApplication app(argc, argv);
    PhotoFaultTest test(home, control);
    return QTest::qExec(&test, argc, argv);
}

#include "photofaulttest.moc"
