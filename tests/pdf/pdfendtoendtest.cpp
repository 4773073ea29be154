// The thumbnail list's menu on a real X server, driven as a user drives it: photos taken with
// the mouse, two of them picked with Ctrl, the right button's menu and its "生成PDF…", the save
// dialog answered with Return; then the menu key at the current entry and its "打开".
#include "dialog.h"
#include "pdfcheck.h"
#include "pdfwindow.h"
#include "photowindow.h"
#include "previewwindow.h"
#include "testhome.h"

#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QWindow>

using namespace pdfwindow;
using preview::Window;

namespace {

// Closes a menu still open after the test's time, so that a lost click fails the test rather
// than leaving it waiting in the menu.
void closeLater(QMenu *menu) {
    QTimer::singleShot(kTimeout, menu, [menu] { menu->close(); });
}

// Clicks the menu's entry named text with the mouse, once the menu shows.
void clickInMenu(const QString &text, bool *clicked) {
    whenShown<QMenu>([text, clicked](QMenu *menu) {
        closeLater(menu);
        QAction *const action = actionNamed(menu, text);
        if (!action || !QTest::qWaitForWindowExposed(menu, kTimeout)) {
            menu->close();
            return;
        }
        *clicked = true;
        QTest::mouseClick(menu->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                          menu->actionGeometry(action).center());
    });
}

} // namespace

class PdfEndToEndTest : public QObject {
    Q_OBJECT

public:
    explicit PdfEndToEndTest(const TestHome &home) : home(home) {}

private slots:
    void menuOnTheScreen();

private:
    const TestHome &home;
};

void PdfEndToEndTest::menuOnTheScreen() {
    QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
    Window window(photo::sceneCamera("format = MJPG 320x240\n"));
    Dialog &dialog = *window.dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog, kTimeout));
    QTRY_VERIFY_WITH_TIMEOUT(preview::frameShown(window.shown()) >= 0, kTimeout);
    for (int i = 0; i < 3; ++i)
        QTest::mouseClick(window.find<QToolButton>("toolButton"), Qt::LeftButton);
    QListWidget *const list = photo::thumbnails(window);
    QCOMPARE(list->count(), 3);
    // The virtual camera's library is not safe to fork while it streams: closed ("关闭设备")
    // before anything starts a program.
    QTest::mouseClick(window.find<QPushButton>("pushButton_3"), Qt::LeftButton);
    QStringList photos;
    for (int row = 0; row < 3; ++row)
        photos << list->item(row)->data(Qt::UserRole).toString();

    // The first and the last, with Ctrl; the right button on one of them.
    list->scrollToTop();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                      list->visualItemRect(list->item(0)).center());
    list->scrollToItem(list->item(2));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier,
                      list->visualItemRect(list->item(2)).center());
    QCOMPARE(list->selectedItems().size(), 2);
    const QString pdf = home.saveFolder() + "/two pages.pdf";
    bool clicked = false;
    clickInMenu("生成PDF…", &clicked);
    whenShown<QFileDialog>([pdf](QFileDialog *chooser) {
        auto *name = chooser->findChild<QLineEdit *>("fileNameEdit");
        // The home's name is not ASCII, which the test's typing cannot type.
        name->setText(pdf);
        QTest::keyClick(name, Qt::Key_Return);
    });
    const QPoint at =
        list->viewport()->mapTo(&dialog, list->visualItemRect(list->item(2)).center());
    QTest::mouseClick(dialog.windowHandle(), Qt::RightButton, Qt::NoModifier, at);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pdf), kTimeout);
    QVERIFY(clicked);
    QVERIFY(pdfcheck::qpdfCheck(pdf));
    const QVector<pdfcheck::ListedImage> images = pdfcheck::listImages(pdf);
    QCOMPARE(images.size(), 2);
    QCOMPARE(pdfcheck::rawImageStream(pdf, 1), photo::contents(photos[0]));
    QCOMPARE(pdfcheck::rawImageStream(pdf, 2), photo::contents(photos[2]));
    QVERIFY(window.boxes.shown.isEmpty());

    // The menu key at the current entry, "打开" chosen with the keyboard.
    const FakeOpener opener;
    dialog.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&dialog, kTimeout));
    list->setFocus();
    list->setCurrentItem(list->item(1));
    QString active = "no menu";
    whenShown<QMenu>([&active](QMenu *menu) {
        closeLater(menu);
        // The arrow keys move to "打开", wherever the menu starts.
        for (int i = 0;
             i < 4 && !(menu->activeAction() && menu->activeAction()->text() == QString("打开"));
             ++i)
            QTest::keyClick(menu, Qt::Key_Down);
        active = menu->activeAction() ? menu->activeAction()->text() : QString();
        QTest::keyClick(menu, Qt::Key_Return);
    });
    // What the X platform sends the window for the menu key: a keyboard context menu event,
    // which the window passes to the widget with the focus at its current entry.
    QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(1, 1),
                              dialog.mapToGlobal(QPoint(1, 1)));
    QCoreApplication::sendEvent(dialog.windowHandle(), &menuKey);
    QCOMPARE(active, QString("打开"));
    QTRY_COMPARE_WITH_TIMEOUT(opener.runs(), QList<QStringList>{QStringList{photos[1]}}, kTimeout);
    QCOMPARE(opener.finished(), 0);
    QCOMPARE(list->count(), 3);
}

int main(int argc, char *argv[]) {
    const TestHome home(TestHome::WithUser);
    if (!home.isActive())
        return 1;
    QApplication app(argc, argv);
    PdfEndToEndTest test(home);
    return QTest::qExec(&test, argc, argv);
}

#include "pdfendtoendtest.moc"
