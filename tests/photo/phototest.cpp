// The photo button of the real window with virtual cameras: the file it writes in every
// format, from Motion-JPEG and YUYV cameras, with auto-crop and black-edge removal; the
// thumbnail list; and what the user is told when a photo cannot be saved.
#include "dialog.h"
#include "imagecamera.h"
#include "photowindow.h"
#include "previewwindow.h"
#include "testhome.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace photo;
using preview::Window;

namespace {

// The page of the scene: 0.8 of the frame's height, in the proportions of A4.
QSize pageSize(QSize frame) {
    const double height = 0.8 * frame.height();
    return QSize(int(height / 1.414), int(height));
}

// Rows of the page's text area that carry no ink across the middle of the page, and rows
// that do. An upright page alternates between the two; on a page tilted by even a few
// degrees every row crosses some line of text.
struct Rows {
    int blank = 0;
    int inked = 0;
};
Rows textRows(const cv::Mat &rgb) {
    cv::Mat grey;
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    const cv::Mat middle =
        grey(cv::Rect(rgb.cols / 5, rgb.rows / 8, rgb.cols * 3 / 5, rgb.rows * 3 / 4));
    Rows rows;
    for (int y = 0; y < middle.rows; ++y) {
        cv::Mat dark;
        cv::compare(middle.row(y), 128, dark, cv::CMP_LT);
        (cv::countNonZero(dark) == 0 ? rows.blank : rows.inked)++;
    }
    return rows;
}

enum class Failure { DeviceClosed, FolderMissing, ReadOnly, FullDisk, PathTooLong };

} // namespace

Q_DECLARE_METATYPE(Failure)

class PhotoTest : public QObject {
    Q_OBJECT

public:
    explicit PhotoTest(const TestHome &home) : home(home) {}

private slots:
    void init();
    void cleanup();

    void everyFormat_data();
    void everyFormat();
    void newestEntryAtTheBottom();
    void autoCrop_data();
    void autoCrop();
    void blackEdges_data();
    void blackEdges();
    void failure_data();
    void failure();
    void stalledCamera();
    void deviceEventsWaitForTheBox();

private:
    const TestHome &home;
};

void PhotoTest::init() {
    // Each test starts with an empty save folder; the window makes it again.
    QVERIFY(QDir(home.saveFolder()).removeRecursively());
}

void PhotoTest::cleanup() {
    // A request never served stays pending for the next window; each test starts without.
    isShootPhoto = false;
}

void PhotoTest::everyFormat_data() {
    QTest::addColumn<QString>("formats");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<int>("tolerance");

    // Decoders may round differently; the YUYV conversion truncates and saturates above 250.
    const struct {
        const char *name;
        const char *formats;
        int tolerance;
    } cameras[] = {{"Motion-JPEG", "format = MJPG 640x480\n", 2},
                   {"YUYV", "format = YUYV 640x480\n", 5}};
    const QStringList extensions = {"jpg", "bmp", "png", "tif"};
    for (const auto &camera : cameras)
        for (int row = 0; row < extensions.size(); ++row)
            QTest::newRow(qPrintable(QString("%1, %2").arg(camera.name, extensions[row])))
                << QString(camera.formats) << row << extensions[row] << camera.tolerance;
}

void PhotoTest::everyFormat() {
    QFETCH(QString, formats);
    QFETCH(int, row);
    QFETCH(QString, extension);
    QFETCH(int, tolerance);

    Window window(sceneCamera(formats));
    waitForPreview(window);
    window.find<QComboBox>("comboBox_format")->setCurrentIndex(row);
    const QString folder = folderOf(window);
    QCOMPARE(folder, home.saveFolder());
    const long sentBefore = window.cameras.state(kNode.toStdString()).frames;
    const QDateTime before = QDateTime::currentDateTime();
    clickPhoto(window);
    const QDateTime after = QDateTime::currentDateTime();
    QVERIFY(window.boxes.shown.isEmpty());

    // One file, named by the local time of the click to the millisecond.
    const QStringList files = filesIn(folder);
    QCOMPARE(files.size(), 1);
    const QString name = files.first();
    QVERIFY2(QRegularExpression("^[0-9]{17}\\." + extension + "$").match(name).hasMatch(),
             qPrintable(name));
    const QDateTime stamp = QDateTime::fromString(name.left(17), "yyyyMMddHHmmsszzz");
    QVERIFY2(stamp >= before.addMSecs(-1) && stamp <= after, qPrintable(name));

    // In the format the extension names, at the camera's size, holding a frame sent around
    // the click, pixel for pixel (JPEG: up to its loss).
    const QString path = folder + "/" + name;
    QCOMPARE(formatOf(contents(path)), extension);
    const cv::Mat saved = readPhoto(path);
    QCOMPARE(QSize(saved.cols, saved.rows), QSize(640, 480));
    const int number = frameIn(saved);
    QVERIFY2(number >= sentBefore - kFramesInFlight, qPrintable(QString("frame %1").arg(number)));
    const Difference difference = differenceFromFrame(window.cameras, number, saved);
    QVERIFY(difference.known);
    const QString figures =
        QString("largest %1, mean %2").arg(difference.largest).arg(difference.mean);
    if (extension == "jpg")
        QVERIFY2(difference.mean <= 2.0, qPrintable(figures));
    else
        QVERIFY2(difference.largest <= tolerance, qPrintable(figures));

    const QListWidget *list = thumbnails(window);
    QCOMPARE(list->count(), 1);
    QCOMPARE(list->item(0)->text(), name);
    QVERIFY(iconShows(list->item(0)));
    QVERIFY(iconIsThumbnail(list, list->item(0)));
}

void PhotoTest::newestEntryAtTheBottom() {
    Window window(sceneCamera("format = MJPG 320x240\n"));
    window.dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.dialog.get(), kTimeout));
    waitForPreview(window);
    QListWidget *list = thumbnails(window);
    // Entries like the window's own, enough to scroll, with the top in view.
    QPixmap picture(320, 240);
    picture.fill(Qt::gray);
    for (int i = 0; i < 30; ++i)
        list->addItem(new QListWidgetItem(
            QIcon(picture), QString("2026010112000%1.jpg").arg(i, 4, 10, QChar('0'))));
    list->scrollToTop();
    QCoreApplication::processEvents();

    QStringList names;
    for (int shot = 0; shot < 2; ++shot) {
        clickPhoto(window);
        QCoreApplication::processEvents();
        const QStringList files = filesIn(home.saveFolder());
        QCOMPARE(files.size(), shot + 1);
        names << files.last();
        QCOMPARE(list->count(), 31 + shot);
        QListWidgetItem *newest = list->item(list->count() - 1);
        QCOMPARE(newest->text(), names.last());
        QVERIFY(iconShows(newest));
        QCOMPARE(list->verticalScrollBar()->value(), list->verticalScrollBar()->maximum());
        QVERIFY(list->viewport()->rect().intersects(list->visualItemRect(newest)));
    }
    // Oldest first.
    QCOMPARE(list->item(30)->text(), names[0]);
    QVERIFY(names[0] < names[1]);
}

void PhotoTest::autoCrop_data() {
    QTest::addColumn<QString>("formats");
    QTest::newRow("Motion-JPEG") << "format = MJPG 1280x960\n";
    QTest::newRow("YUYV") << "format = YUYV 1280x960\n";
}

void PhotoTest::autoCrop() {
    QFETCH(QString, formats);

    // The page lies still, turned by 8 degrees, wholly inside the frame.
    Window window(sceneCamera(formats, "scene.tilt = 8\n"));
    waitForPreview(window);
    QCOMPARE(greenPixels(imageOf(window.shown())), 0);
    window.find<QCheckBox>("checkBox1")->click();
    // The outline shows on the preview once it has been found.
    QTRY_VERIFY_WITH_TIMEOUT(greenPixels(imageOf(window.shown())) > 1000, kTimeout);

    clickPhoto(window);
    QVERIFY(window.boxes.shown.isEmpty());
    const QStringList files = filesIn(home.saveFolder());
    QCOMPARE(files.size(), 1);
    const cv::Mat saved = readPhoto(home.saveFolder() + "/" + files.first());
    QVERIFY(!saved.empty());

    // The page alone, upright, in sizes that are multiples of 4, without the outline lines.
    const QSize page = pageSize(QSize(1280, 960));
    const QString size = QString("%1x%2").arg(saved.cols).arg(saved.rows);
    QVERIFY2(std::abs(saved.cols - page.width()) <= 16, qPrintable(size));
    QVERIFY2(std::abs(saved.rows - page.height()) <= 16, qPrintable(size));
    QCOMPARE(saved.cols % 4, 0);
    QCOMPARE(saved.rows % 4, 0);
    QCOMPARE(greenPixels(saved), 0);
    const Rows rows = textRows(saved);
    const QString counted = QString("%1 blank, %2 inked").arg(rows.blank).arg(rows.inked);
    QVERIFY2(rows.blank > (rows.blank + rows.inked) / 4, qPrintable(counted));
    QVERIFY2(rows.inked > (rows.blank + rows.inked) / 4, qPrintable(counted));

    // The preview of the same moment shows the outline.
    QCoreApplication::processEvents();
    QVERIFY(greenPixels(imageOf(window.shown())) > 1000);
    QCOMPARE(thumbnails(window)->count(), 1);
}

void PhotoTest::blackEdges_data() {
    QTest::addColumn<bool>("removal");
    QTest::newRow("black-edge removal off") << false;
    QTest::newRow("black-edge removal on") << true;
}

void PhotoTest::blackEdges() {
    QFETCH(bool, removal);

    Window window(sceneCamera("format = MJPG 640x480\n"));
    waitForPreview(window);
    if (removal)
        window.find<QCheckBox>("checkBox2")->click();
    window.find<QComboBox>("comboBox_format")->setCurrentIndex(2); // png: no loss
    clickPhoto(window);
    const QStringList files = filesIn(home.saveFolder());
    QCOMPARE(files.size(), 1);
    cv::Mat grey;
    cv::cvtColor(readPhoto(home.saveFolder() + "/" + files.first()), grey, cv::COLOR_RGB2GRAY);
    QCOMPARE(QSize(grey.cols, grey.rows), QSize(640, 480));

    // Desk at the top corners and the bottom right (the frame stamp sits bottom left).
    const int w = 32;
    const int h = 24;
    for (const cv::Rect &corner :
         {cv::Rect(0, 0, w, h), cv::Rect(640 - w, 0, w, h), cv::Rect(640 - w, 480 - h, w, h)}) {
        double darkest = 0;
        double lightest = 0;
        cv::minMaxLoc(grey(corner), &darkest, &lightest);
        if (removal)
            QCOMPARE(darkest, 255.0);
        else
            QVERIFY2(lightest < 100, qPrintable(QString::number(lightest)));
    }
    // The page keeps its text.
    cv::Mat ink;
    cv::compare(grey(cv::Rect(220, 140, 200, 200)), 100, ink, cv::CMP_LT);
    QVERIFY(cv::countNonZero(ink) > 1000);
}

void PhotoTest::failure_data() {
    QTest::addColumn<Failure>("failure");
    QTest::newRow("device closed") << Failure::DeviceClosed;
    QTest::newRow("folder missing") << Failure::FolderMissing;
    QTest::newRow("folder on a read-only file system") << Failure::ReadOnly;
    QTest::newRow("file system full") << Failure::FullDisk;
    QTest::newRow("path longer than the request holds") << Failure::PathTooLong;
}

void PhotoTest::failure() {
    QFETCH(Failure, failure);

    Window window(sceneCamera("format = MJPG 320x240\n"));
    waitForPreview(window);
    QString folder = home.saveFolder();
    QTemporaryDir scratch;
    std::unique_ptr<SmallFileSystem> small;
    if (failure == Failure::ReadOnly || failure == Failure::FullDisk) {
        small = std::make_unique<SmallFileSystem>(scratch.path(), "size=256k,mode=0755");
        if (!small->isMounted())
            QSKIP(qPrintable("a tmpfs cannot be mounted here: " + small->why()));
        folder = scratch.path() + "/photos";
        QVERIFY(QDir().mkpath(folder));
    }
    setFolder(window, folder);

    // An earlier photo, which the failure must leave as it is.
    clickPhoto(window);
    QCOMPARE(thumbnails(window)->count(), 1);
    const QStringList before = filesIn(folder);
    QCOMPARE(before.size(), 1);
    const QString earlierPath = folder + "/" + before.first();
    const QByteArray earlier = contents(earlierPath);
    QVERIFY(!readPhoto(earlierPath).empty());

    switch (failure) {
    case Failure::DeviceClosed:
        window.find<QPushButton>("pushButton_3")->click();
        break;
    case Failure::FolderMissing:
        setFolder(window, folder + "/missing");
        break;
    case Failure::ReadOnly:
        QVERIFY(small->makeReadOnly());
        break;
    case Failure::FullDisk:
        QVERIFY(SmallFileSystem::fill(scratch.path() + "/filler"));
        window.find<QComboBox>("comboBox_format")->setCurrentIndex(1); // bmp: the largest
        break;
    case Failure::PathTooLong:
        setFolder(window, folder + "/" + QString(120, 'a') + "/" + QString(120, 'b'));
        QVERIFY(QDir().mkpath(folderOf(window)));
        break;
    }
    clickPhoto(window);

    QCOMPARE(window.boxes.shown.size(), 1);
    const MessageBoxWatcher::Shown &box = window.boxes.shown.first();
    QCOMPARE(box.title, QString("提示"));
    QCOMPARE(box.text, QString("照片保存失败!"));
    QCOMPARE(box.icon, QMessageBox::Information);
    QCOMPARE(box.parent.data(), static_cast<QWidget *>(window.dialog.get()));
    QCOMPARE(thumbnails(window)->count(), 1);
    QCOMPARE(filesIn(folder), before);
    QCOMPARE(contents(earlierPath), earlier);
    if (failure == Failure::PathTooLong)
        QVERIFY(filesIn(folderOf(window)).isEmpty());

    // Once the cause is gone, photos are saved again.
    if (failure == Failure::DeviceClosed)
        window.find<QPushButton>("pushButton_2")->click();
    setFolder(window, home.saveFolder());
    clickPhoto(window);
    QCOMPARE(window.boxes.shown.size(), 1);
    QCOMPARE(thumbnails(window)->count(), 2);
    QCOMPARE(filesIn(home.saveFolder()).size(), folder == home.saveFolder() ? 2 : 1);
}

void PhotoTest::stalledCamera() {
    // Delivers 5 frames, then nothing: the request is never served and its wait runs out.
    Window window(sceneCamera("format = MJPG 320x240\n", "fault.stall_after = 5\n"));
    QTRY_COMPARE_WITH_TIMEOUT(preview::frameShown(window.shown()), 4, kTimeout);
    clickPhoto(window);
    QCOMPARE(window.boxes.shown.size(), 1);
    QCOMPARE(window.boxes.shown.last().text, QString("照片保存失败!"));
    // The first was withdrawn; the next is taken, and no frame comes for it either.
    clickPhoto(window);
    QCOMPARE(window.boxes.shown.size(), 2);
    QCOMPARE(window.boxes.shown.last().text, QString("照片保存失败!"));
    QCOMPARE(thumbnails(window)->count(), 0);
    QVERIFY(filesIn(home.saveFolder()).isEmpty());
}

// Unplugs the camera when the box that says a photo was not saved is shown, and lets events
// run for a while before the box is answered: what the window does meanwhile happens while
// the box is open.
class UnplugWhileTheBoxShows : public QObject {
public:
    explicit UnplugWhileTheBoxShows(vcamtest::Cameras &cameras) : cameras(cameras) {
        qApp->installEventFilter(this);
    }
    ~UnplugWhileTheBoxShows() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject *object, QEvent *event) override {
        auto *box = qobject_cast<QMessageBox *>(object);
        if (!done && box && event->type() == QEvent::Show && box->text() == "照片保存失败!") {
            done = true;
            cameras.unplug(kNode.toStdString());
            QTest::qWait(1500);
        }
        return QObject::eventFilter(object, event);
    }

private:
    vcamtest::Cameras &cameras;
    bool done = false;
};

void PhotoTest::deviceEventsWaitForTheBox() {
    Window window(sceneCamera("format = MJPG 320x240\n"));
    waitForPreview(window);
    setFolder(window, home.saveFolder() + "/missing");
    {
        // Installed after the window's box watcher, so it sees the box first.
        UnplugWhileTheBoxShows unplug(window.cameras);
        clickPhoto(window);
    }
    // The camera's loss is told once the photo's box is closed, not on top of it.
    QTRY_COMPARE_WITH_TIMEOUT(window.boxes.shown.size(), 2, kTimeout);
    QCOMPARE(window.boxes.shown[0].text, QString("照片保存失败!"));
    QCOMPARE(window.boxes.shown[1].text, QString("设备已断开!"));
    QVERIFY(!window.imageCamera()->isRunning());
}

int main(int argc, char *argv[]) {
    const TestHome home(TestHome::WithUser);
    if (!home.isActive())
        return 1;
    QApplication app(argc, argv);
    PhotoTest test(home);
    return QTest::qExec(&test, argc, argv);
}

#include "phototest.moc"
