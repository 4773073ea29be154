// The photo button on a real X server with the demonstration camera: a mouse click on "拍照"
// writes the photo into the save folder, and its thumbnail shows in the list on the screen.
#include "dialog.h"
#include "imagecamera.h"
#include "photowindow.h"
#include "previewwindow.h"
#include "testhome.h"

#include <QApplication>
#include <QScreen>
#include <QTest>
#include <QWindow>

using namespace photo;
using preview::Window;

namespace {

// What the screen shows of a widget's rectangle `area`.
QImage onScreen(const QWidget *widget, const QRect &area) {
    const QWidget *window = widget->window();
    const QPoint origin = widget->mapTo(window, area.topLeft());
    QScreen *screen = window->windowHandle()->screen();
    return screen->grabWindow(window->winId(), origin.x(), origin.y(), area.width(), area.height())
        .toImage();
}

// The number of distinct colours in a picture, up to `enough`.
int colours(const QImage &picture, int enough) {
    QSet<QRgb> seen;
    for (int y = 0; y < picture.height() && seen.size() < enough; ++y)
        for (int x = 0; x < picture.width() && seen.size() < enough; ++x)
            seen.insert(picture.pixel(x, y));
    return seen.size();
}

} // namespace

class PhotoEndToEndTest : public QObject {
    Q_OBJECT

public:
    explicit PhotoEndToEndTest(const TestHome &home) : home(home) {}

private slots:
    void clickTakesAPhoto();

private:
    const TestHome &home;
};

void PhotoEndToEndTest::clickTakesAPhoto() {
    QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
    Window window(QString::fromStdString(vcamtest::scenarioText("demo")));
    Dialog &dialog = *window.dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog, kTimeout));
    QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) >= 0, kTimeout);
    QVERIFY(filesIn(home.saveFolder()).isEmpty());
    QListWidget *list = thumbnails(window);
    const QRect empty = list->viewport()->rect();
    QCOMPARE(colours(onScreen(list->viewport(), empty), 2), 1);

    QTest::mouseClick(window.find<QToolButton>("toolButton"), Qt::LeftButton);

    const QStringList files = filesIn(home.saveFolder());
    QCOMPARE(files.size(), 1);
    const cv::Mat saved = readPhoto(home.saveFolder() + "/" + files.first());
    QCOMPARE(QSize(saved.cols, saved.rows), QSize(2592, 1944));
    QVERIFY(frameIn(saved) >= 0);
    QVERIFY(window.boxes.shown.isEmpty());
    QCOMPARE(list->count(), 1);
    QListWidgetItem *item = list->item(0);
    QCOMPARE(item->text(), files.first());
    QVERIFY(iconShows(item));
    // The thumbnail is painted: the entry's place in the list is no longer plain. (The
    // file name is wider than the list, which scrolls sideways for it.)
    const QRect entry = list->visualItemRect(item).intersected(list->viewport()->rect());
    QVERIFY(entry.height() >= 100);
    QTRY_VERIFY_WITH_TIMEOUT(colours(onScreen(list->viewport(), entry), 50) >= 50, kTimeout);
}

int main(int argc, char *argv[]) {
    const TestHome home(TestHome::WithUser);
    if (!home.isActive())
        return 1;
    QApplication app(argc, argv);
    PhotoEndToEndTest test(home);
    return QTest::qExec(&test, argc, argv);
}

#include "photoendtoendtest.moc"
