// The thumbnail list's menu on the real window with a virtual camera: "生成PDF…" asks for a
// name in the save folder and writes the listed photos (or the selected ones) in list order;
// "打开" starts xdg-open on the photo without waiting for it; what cannot be written, or a photo
// gone since it was listed, is told in a box and leaves no file behind.
#include "dialog.h"
#include "pdfcheck.h"
#include "pdfwindow.h"
#include "photowindow.h"
#include "previewwindow.h"
#include "testhome.h"

#include <QApplication>
#include <QDateTime>
#include <QRegularExpression>
#include <QTest>

#include <unistd.h>

#include <memory>

using namespace pdfwindow;
using photo::sceneCamera;
using preview::Window;

namespace {

const QString kCamera = "format = MJPG 320x240\n";

// The photos on the PDF's pages, by their JPEG streams: indices into photos, -1 for a page
// that is none of them.
QList<int> photosOnPages(const QString &pdf, const QStringList &photos) {
    // The match is on raw bytes, so it works only while JPEG files go into the PDF unchanged. With
    // photos a, b, c and a PDF of a and c the answer is {0, 2}; a re-encoded page would give -1.
    QList<int> found;
    const int pages = pdfcheck::listImages(pdf).size();
    // Pages count from 1 and photos from 0. The number of images stands for the number of pages,
    // as each page carries one photo.
    for (int page = 1; page <= pages; ++page) {
        const QByteArray stream = pdfcheck::rawImageStream(pdf, page);
        int index = -1;
        // Stops at the first match, so of two byte-identical photos the earlier index is reported
        // for both.
        for (int i = 0; i < photos.size() && index < 0; ++i)
            if (stream == photo::contents(photos[i]))
                index = i;
        found << index;
    }
    return found;
}

} // namespace

// Each test builds its own Window and takes its own photos; what they share is the home's save
// folder, which cleanup() empties between them.
class PdfMenuTest : public QObject {
    Q_OBJECT

public:
    explicit PdfMenuTest(const TestHome &home) : home(home) {}

private slots:
    void cleanup();
    void saveDialog();
    void selection_data();
    void selection();
    void openPhoto();
    void failures_data();
    void failures();

private:
    // Not owned: main's home has to outlive the test object.
    const TestHome &home;
};

// QTest runs this after every test function and every data row, so the file counts checked in the
// tests start from an empty save folder.
void PdfMenuTest::cleanup() {
    for (const QString &name : photo::filesIn(home.saveFolder()))
        QFile::remove(home.saveFolder() + "/" + name);
}

void PdfMenuTest::saveDialog() {
    Window window(sceneCamera(kCamera));
    QListWidget *const list = photo::thumbnails(window);
    const QStringList photos = takePhotos(window, 2);
    QCOMPARE(photos.size(), 2);

    // The handlers armed below write into these two through pointers while openMenuAt() is still
    // running.
    MenuSeen menu;
    SaveSeen dialog;
    // Both answers are armed before the menu opens: the menu and the dialog hold openMenuAt() in
    // their own event loops, and the timers polling there are what lets it return.
    chooseInMenu("生成PDF…", &menu);
    answerSaveDialog(QString(), &dialog); // cancelled
    // The proposed name holds the time to the millisecond, so the bounds are widened by one on
    // each side.
    const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);
    openMenuAt(list, 0);
    const QDateTime after = QDateTime::currentDateTime().addMSecs(1);

    QVERIFY(menu.shown);
    QCOMPARE(menu.texts, (QStringList{"打开", "生成PDF…"}));
    QCOMPARE(menu.enabled, (QList<bool>{true, true}));
    QVERIFY(dialog.shown);
    QCOMPARE(dialog.title, QString("生成PDF"));
    QCOMPARE(dialog.directory, QDir(photo::folderOf(window)).absolutePath());
    QCOMPARE(dialog.parent, static_cast<QWidget *>(window.dialog.get()));
    // 17 digits are the fields of the format below: 4 for the year, 2 each for month, day, hour,
    // minute and second, 3 for milliseconds.
    QVERIFY2(QRegularExpression("^\\d{17}\\.pdf$").match(dialog.proposed).hasMatch(),
             qPrintable(dialog.proposed));
    const QDateTime proposed = QDateTime::fromString(dialog.proposed.left(17), "yyyyMMddHHmmsszzz");
    QVERIFY(proposed >= before && proposed <= after);
    // Cancelled: nothing written, nothing said, the list as it was.
    QCOMPARE(photo::filesIn(home.saveFolder()).size(), 2);
    QVERIFY(window.boxes.shown.isEmpty());
    QCOMPARE(list->count(), 2);

    // On the list's empty space there is no photo to open.
    MenuSeen blank;
    // An empty name matches neither entry, so the menu is noted and then closed.
    chooseInMenu(QString(), &blank);
    openMenuAt(list, -1);
    QVERIFY(blank.shown);
    // The PDF entry stays enabled here because it can work on the whole list without an entry
    // under the pointer.
    QCOMPARE(blank.enabled, (QList<bool>{false, true}));
}

void PdfMenuTest::selection_data() {
    // Row 0 cannot be given with Ctrl, since -0 is 0; the rows with Ctrl use it on other entries.
    QTest::addColumn<QList<int>>("clicks"); // rows clicked; negative: with Ctrl; +100: Shift
    QTest::addColumn<QList<int>>("pages");  // the photos on the PDF's pages
    QTest::newRow("nothing selected") << QList<int>{} << QList<int>{0, 1, 2, 3};
    // A single selected photo counts as no selection: all four go into the PDF.
    QTest::newRow("one selected") << QList<int>{2} << QList<int>{0, 1, 2, 3};
    QTest::newRow("Ctrl picks two") << QList<int>{0, -2} << QList<int>{0, 2};
    // Pages follow the list, not the clicks: 3 and then 1 gives 1, 3.
    QTest::newRow("picked backwards") << QList<int>{3, -1} << QList<int>{1, 3};
    QTest::newRow("Shift picks a range") << QList<int>{1, 103} << QList<int>{1, 2, 3};
    // The last click, without a modifier, drops the two picked before and leaves one selected, so
    // again all four are written.
    QTest::newRow("a plain click starts again") << QList<int>{0, -1, 3} << QList<int>{0, 1, 2, 3};
}

void PdfMenuTest::selection() {
    QFETCH(QList<int>, clicks);
    QFETCH(QList<int>, pages);
    Window window(sceneCamera(kCamera));
    QListWidget *const list = photo::thumbnails(window);
    const QStringList photos = takePhotos(window, 4);
    QCOMPARE(photos.size(), 4);
    for (int click : clicks) {
        // -2 gives row 2 and 103 gives row 3.
        const int row = std::abs(click) % 100;
        const Qt::KeyboardModifiers modifiers = click < 0      ? Qt::ControlModifier
                                                : click >= 100 ? Qt::ShiftModifier
                                                               : Qt::NoModifier;
        // visualItemRect() is in viewport coordinates at the current scroll position, so the entry
        // has to be in view before its centre is clicked.
        list->scrollToItem(list->item(row));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, modifiers,
                          list->visualItemRect(list->item(row)).center());
    }
    const QString pdf = home.saveFolder() + "/chosen.pdf";
    chooseInMenu("生成PDF…");
    answerSaveDialog(pdf);
    // The menu opens on the entry clicked last, which belongs to the selection in each data row,
    // or on row 0 when nothing was clicked.
    openMenuAt(list, clicks.isEmpty() ? 0 : std::abs(clicks.last()) % 100);

    QVERIFY(window.boxes.shown.isEmpty());
    QByteArray check;
    QVERIFY2(pdfcheck::qpdfCheck(pdf, &check), check.constData());
    QCOMPARE(photosOnPages(pdf, photos), pages);
    QCOMPARE(list->count(), 4); // entries are never removed
    // The four photos and chosen.pdf.
    QCOMPARE(photo::filesIn(home.saveFolder()).size(), 5);
}

void PdfMenuTest::openPhoto() {
    Window window(sceneCamera(kCamera));
    QListWidget *const list = photo::thumbnails(window);
    const QStringList photos = takePhotos(window, 3);
    QCOMPARE(photos.size(), 3);
    // Has to exist before the entry is chosen, as its constructor puts the script first on PATH;
    // its destructor releases the waiting script and restores PATH.
    const FakeOpener opener;

    chooseInMenu("打开");
    openMenuAt(list, 1);
    // Back at once: the opener is still waiting to be released.
    QCOMPARE(opener.finished(), 0);
    // The script starts in its own time, so its record is polled for: one run with one argument,
    // the second photo's path.
    QTRY_COMPARE_WITH_TIMEOUT(opener.runs(), QList<QStringList>{QStringList{photos[1]}}, kTimeout);
    QVERIFY(photos[1].startsWith(home.saveFolder() + "/"));
    QVERIFY(window.boxes.shown.isEmpty());
    QCOMPARE(list->count(), 3);
}

void PdfMenuTest::failures_data() {
    QTest::addColumn<QString>("failure");
    // Whether a PDF is still expected; a box is shown either way.
    QTest::addColumn<bool>("written");
    QTest::newRow("unwritable folder") << "unwritable" << false;
    QTest::newRow("full disk") << "full" << false;
    QTest::newRow("the only photo removed") << "removed" << false;
    QTest::newRow("one of two removed") << "one removed" << true;
}

void PdfMenuTest::failures() {
    QFETCH(QString, failure);
    QFETCH(bool, written);
    Window window(sceneCamera(kCamera));
    // With one photo, removing the first leaves nothing to write; with two, one page remains.
    const QStringList photos = takePhotos(window, failure == "removed" ? 1 : 2);
    QVERIFY(!photos.isEmpty());
    QTemporaryDir target;
    // Declared after target and so destroyed first, while the folder it is mounted on still
    // exists.
    std::unique_ptr<photo::SmallFileSystem> small;
    // Permission bits do not stop root, so root gets a read-only mount instead.
    if (failure == "unwritable" && geteuid() != 0) {
        QVERIFY(QFile::setPermissions(target.path(), QFile::ReadOwner | QFile::ExeOwner));
    } else if (failure == "unwritable" || failure == "full") {
        // Without root only "full" arrives here; "unwritable" was handled by the permissions
        // above.
        if (geteuid() != 0)
            QSKIP("mounting a small file system needs root");
        small = std::make_unique<photo::SmallFileSystem>(target.path(), "size=64k");
        QVERIFY2(small->isMounted(), qPrintable(small->why()));
        if (failure == "unwritable")
            QVERIFY(small->makeReadOnly());
        else
            QVERIFY(photo::SmallFileSystem::fill(target.filePath("filler")));
    } else {
        QVERIFY(QFile::remove(photos.first()));
    }
    const QString pdf = target.filePath("photos.pdf");
    // Taken after the filler is written, so that it counts as present before and only leftovers of
    // the PDF make a difference.
    const QStringList before = photo::filesIn(target.path());

    chooseInMenu("生成PDF…");
    answerSaveDialog(pdf);
    openMenuAt(photo::thumbnails(window), 0);

    QCOMPARE(window.boxes.shown.size(), 1);
    const MessageBoxWatcher::Shown box = window.boxes.shown.first();
    QCOMPARE(box.title, QString("提示"));
    QCOMPARE(box.text.startsWith("PDF保存失败!"), !written);
    // A photo left out is named.
    QCOMPARE(box.text.contains(QFileInfo(photos.first()).fileName()), failure.contains("removed"));
    if (written) {
        QVERIFY(pdfcheck::qpdfCheck(pdf));
        // Photo 0 was removed, so the only page is photo 1.
        QCOMPARE(photosOnPages(pdf, photos), QList<int>{1});
    } else {
        QCOMPARE(photo::filesIn(target.path()), before);
    }
    // The entry of a removed photo stays in the list.
    QCOMPARE(photo::thumbnails(window)->count(), photos.size());
}

int main(int argc, char *argv[]) {
    // Made before the application and the test, and so destroyed after both.
    const TestHome home(TestHome::WithUser);
    if (!home.isActive())
        return 1;
    QApplication app(argc, argv);
    PdfMenuTest test(home);
    return QTest::qExec(&test, argc, argv);
}

#include "pdfmenutest.moc"
