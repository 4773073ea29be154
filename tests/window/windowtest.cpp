// The main window as it comes up: its widgets, texts, fonts and style sheets, its fixed
// size, the lists it fills at start-up and the box it shows when no camera is attached.
#include "dialog.h"
#include "imagecamera.h"
#include "logcapture.h"
#include "messageboxwatcher.h"
#include "testhome.h"
#include "testwindow.h"
#include "vcamtest.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>
#include <QToolButton>
#include <QTranslator>

#include <memory>

namespace {

// QFont::family() returns the family that was asked for, not the one the system put in its place,
// so checks against this name also hold where the font isn't installed.
const char *const kSourceHanFamily = "思源黑体 CN";
const char *const kS1 = "background-color: rgb(211, 215, 207);";
// Within one style sheet rule the later declaration of a property wins, so the second colour is
// the one painted. The tests compare the sheet as plain text, though, so both lines and the line
// break between them count.
const char *const kS2 = "background-color: rgb(211, 215, 207);\n"
                        "background-color: rgb(238, 238, 236);";
const char *const kS3 = "selection-color: rgb(255, 170, 127);";

// How a widget's font is set: F11 and F10 name the family, D10 only the size; Inherited
// widgets take the window's font.
enum class FontKind { F11, F10, D10, Inherited };

// Marks every text it translates, to show which texts go through translation and in which
// context.
class MarkingTranslator : public QTranslator {
public:
    // A QTranslator with no loaded file reports itself empty, and installTranslator() then returns
    // false. Saying otherwise here lets the test's check of that call pass.
    bool isEmpty() const override { return false; }
    // The source "提示" in the context Dialog becomes "[Dialog]提示". Both values go into a single
    // arg() call, which replaces the markers in one pass, so a percent sign inside the source is
    // left as it is.
    QString translate(const char *context, const char *source, const char *, int) const override {
        return QString("[%1]%2").arg(QString::fromUtf8(context), QString::fromUtf8(source));
    }
};

using Window = TestWindow;

// An icon's pixmap holds premultiplied pixels; turned back, half-transparent ones round
// differently with the processor's instruction set. Compared premultiplied, they are exact.
QImage premultiplied(const QImage &image) {
    // QImage's equality also compares the pixel format, so both sides of a comparison have to go
    // through this conversion.
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}
QImage premultiplied(const QPixmap &pixmap) {
    return premultiplied(pixmap.toImage());
}

} // namespace

// Test data columns are stored in QVariants, so addColumn<FontKind>() and QFETCH need the enum
// registered as a metatype. The macro specialises a template of Qt's and therefore stands outside
// the unnamed namespace.
Q_DECLARE_METATYPE(FontKind)

class WindowTest : public QObject {
    Q_OBJECT

public:
    // Only a reference is kept, so the TestHome has to outlive this object. main() sees to that by
    // declaring it first.
    explicit WindowTest(const TestHome &home) : home(home) {}

private slots:
    // Qt Test runs this slot before the others, and if it fails none of the test functions run.
    void initTestCase();
    // A slot whose name ends in _data supplies the rows for the slot of the same name without the
    // ending, which then runs once per row.
    void widgets_data();
    void widgets();
    void windowIsFixedSize();
    void windowTitleIconAndStyle();
    void otherWidgetSettings();
    void textsGoThroughTranslationInDialogContext();
    void formatList();
    void noCameraShowsOneBoxBeforeTheWindow();
    void resolutionList_data();
    void resolutionList();
    void twoCamerasListOnlyDeviceZerosSizes();
    void deviceWithoutANameGetsAnEmptyEntry();

private:
    const TestHome &home;
};

void WindowTest::initTestCase() {
    // Without a font that has the Chinese characters the texts would show as empty boxes.
    QVERIFY2(!QFontDatabase().families(QFontDatabase::SimplifiedChinese).isEmpty(),
             "no font for Chinese text is installed (Debian: fonts-noto-cjk)");
}

// Each row is named after the object name of the widget it describes, and widgets() uses that name
// to find the widget. Values are streamed by position, so the row helper must keep the order of
// the addColumn() calls.
void WindowTest::widgets_data() {
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    QTest::addColumn<FontKind>("font");
    QTest::addColumn<QString>("styleSheet");

    const auto row = [](const char *name, const char *cls, const char *parent, QRect geometry,
                        const char *text, FontKind font, const char *style) {
        // A nullptr text becomes a null QString, which widgets() takes as the sign that the row
        // has no text to compare.
        QTest::newRow(name) << QString::fromLatin1(cls) << QString::fromLatin1(parent) << geometry
                            << QString::fromUtf8(text) << font << QString::fromLatin1(style);
    };
    using F = FontKind;
    row("lb", "QLabel", "Dialog", {180, 42, 507, 415}, "", F::Inherited, "");
    row("pushButton_2", "QPushButton", "Dialog", {710, 108, 80, 26}, "开启设备", F::F11, "");
    row("pushButton_3", "QPushButton", "Dialog", {710, 170, 80, 26}, "关闭设备", F::F11, "");
    // The thumbnail list's font is set apart from the form: size 10, default family.
    row("listWidget1", "QListWidget", "Dialog", {4, 42, 171, 415}, nullptr, F::D10, "");
    row("widget", "QWidget", "Dialog", {0, 462, 861, 39}, nullptr, F::Inherited, kS2);
    // Geometry is relative to the parent. This label at (82, 12) inside "widget", itself at (0,
    // 462), appears at (82, 474) in the window.
    row("label", "QLabel", "widget", {82, 12, 38, 16}, "设 备", F::D10, "");
    row("comboBoxDev", "QComboBox", "widget", {118, 8, 137, 26}, nullptr, F::F11, kS3);
    row("label_res", "QLabel", "widget", {284, 10, 41, 21}, "分辨率", F::F10, "");
    row("label_format", "QLabel", "widget", {502, 14, 59, 15}, "文件格式", F::F10, "");
    row("comboBox_format", "QComboBox", "widget", {560, 8, 111, 25}, nullptr, F::F11, kS3);
    row("comboBoxRes", "QComboBox", "widget", {328, 8, 137, 26}, nullptr, F::F11, kS3);
    row("widget_2", "QWidget", "Dialog", {0, 0, 823, 39}, nullptr, F::Inherited, kS2);
    row("label_2", "QLabel", "widget_2", {118, 12, 57, 18}, "保存路径", F::F10, "");
    row("BT_SelectPath", "QPushButton", "widget_2", {582, 8, 71, 25}, "选择路径", F::F10, "");
    row("BT_OpenPath", "QPushButton", "widget_2", {656, 8, 71, 25}, "打开路径", F::F10, "");
    row("textEdit_path", "QLineEdit", "widget_2", {180, 7, 397, 29}, nullptr, F::Inherited, kS1);
    row("checkBox1", "QCheckBox", "Dialog", {710, 250, 101, 24}, "自动裁切", F::F11, "");
    row("toolButton", "QToolButton", "Dialog", {706, 338, 93, 95}, "拍照", F::F11, "");
    row("checkBox2", "QCheckBox", "Dialog", {710, 280, 99, 26}, "去黑边", F::Inherited, "");
}

void WindowTest::widgets() {
    QFETCH(QString, className);
    QFETCH(QString, parentName);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(FontKind, font);
    QFETCH(QString, styleSheet);

    // Each row builds a window of its own with no camera attached, so no row depends on what an
    // earlier one left behind.
    const Window window;
    const QString name = QString::fromLatin1(QTest::currentDataTag());
    // The search goes through the whole tree below the dialog. Requiring exactly one match catches
    // an object name used twice, and the parent is checked separately because the search ignores
    // depth.
    const QList<QWidget *> named = window.dialog->findChildren<QWidget *>(name);
    QCOMPARE(named.size(), 1);
    const QWidget *widget = named.first();
    // This compares the exact class name. A qobject_cast would also accept subclasses.
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
    QVERIFY(widget->parentWidget());
    QCOMPARE(widget->parentWidget()->objectName(), parentName);
    QCOMPARE(widget->geometry(), geometry);
    QCOMPARE(widget->styleSheet(), styleSheet);

    // Labels and buttons carry a text; the others have none to check.
    const QVariant shownText = widget->property("text");
    // A row may leave the text out only for a widget that is neither a label nor a button, so a
    // forgotten text fails here. The line edit does hold a text, the save path, which
    // otherWidgetSettings() checks.
    if (text.isNull())
        QVERIFY(!qobject_cast<const QLabel *>(widget) &&
                !qobject_cast<const QAbstractButton *>(widget));
    else
        QCOMPARE(shownText.toString(), text);

    const QFont shownFont = widget->font();
    switch (font) {
    case FontKind::F11:
    case FontKind::F10:
        QCOMPARE(shownFont.family(), QString::fromUtf8(kSourceHanFamily));
        QCOMPARE(shownFont.pointSize(), font == FontKind::F11 ? 11 : 10);
        break;
    case FontKind::D10:
        // The attribute tells that a font was set on the widget itself. Without this check, a
        // widget that merely inherited a size of 10 would pass.
        QVERIFY(widget->testAttribute(Qt::WA_SetFont));
        QCOMPARE(shownFont.family(), window.dialog->font().family());
        QCOMPARE(shownFont.pointSize(), 10);
        break;
    case FontKind::Inherited:
        // Both checks are needed: QApplication can hold default fonts per widget class, so a
        // widget without a font of its own may still differ from the window.
        QVERIFY(!widget->testAttribute(Qt::WA_SetFont));
        QCOMPARE(shownFont, window.dialog->font());
        break;
    }
    // QCOMPARE takes two values of the same type and weight() returns an int, hence the cast.
    QCOMPARE(shownFont.weight(), int(QFont::Normal));
    QVERIFY(!shownFont.italic());
}

void WindowTest::windowIsFixedSize() {
    const Window window;
    Dialog &dialog = *window.dialog;
    QCOMPARE(dialog.size(), QSize(820, 500));
    QCOMPARE(dialog.minimumSize(), QSize(820, 500));
    QCOMPARE(dialog.maximumSize(), QSize(820, 500));

    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog, 30000));
    QCOMPARE(dialog.size(), QSize(820, 500));
    // resize() keeps to the minimum and maximum sizes. As both are 820 x 500, the larger request
    // here and the smaller one below must each end at that size.
    dialog.resize(1000, 700);
    QCoreApplication::processEvents();
    QCOMPARE(dialog.size(), QSize(820, 500));
    dialog.resize(400, 300);
    QCoreApplication::processEvents();
    QCOMPARE(dialog.size(), QSize(820, 500));
}

void WindowTest::windowTitleIconAndStyle() {
    const Window window;
    const Dialog &dialog = *window.dialog;
    QCOMPARE(dialog.objectName(), QString("Dialog"));
    QCOMPARE(dialog.windowTitle(), QString::fromUtf8("Tovaki高拍仪"));
    QCOMPARE(dialog.styleSheet(), QString(kS1));

    const QImage icon(":/new/src/tovaki.ico");
    // Checked first because two null images compare equal: with the resource missing on both
    // sides, the comparison below would pass.
    QVERIFY(!icon.isNull());
    QCOMPARE(premultiplied(dialog.windowIcon().pixmap(48, 48)), premultiplied(icon));
}

void WindowTest::otherWidgetSettings() {
    const Window window;

    const auto *preview = window.find<QLabel>("lb");
    QCOMPARE(preview->frameShape(), QFrame::Box);
    QVERIFY(preview->hasScaledContents());

    const auto *photo = window.find<QToolButton>("toolButton");
    QCOMPARE(photo->iconSize(), QSize(46, 46));
    QCOMPARE(photo->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
    const QImage picture(":/new/src/scan1.png");
    QVERIFY(!picture.isNull());
    // The button shows its icon at 46 x 46, but the full 64 x 64 picture is requested here so that
    // unscaled pixels are compared.
    QCOMPARE(premultiplied(photo->icon().pixmap(64, 64)), premultiplied(picture));

    const auto *thumbnails = window.find<QListWidget>("listWidget1");
    QCOMPARE(thumbnails->viewMode(), QListView::IconMode);
    QCOMPARE(thumbnails->iconSize(), QSize(120, 160));
    QCOMPARE(thumbnails->spacing(), 10);
    QCOMPARE(thumbnails->resizeMode(), QListView::Adjust);
    QCOMPARE(thumbnails->movement(), QListView::Static);
    // Disconnecting succeeds only where a connection was made.
    QVERIFY(QObject::disconnect(thumbnails, &QListWidget::itemClicked, window.dialog.get(),
                                &Dialog::listWidgetClicked));

    QVERIFY(!window.find<QCheckBox>("checkBox1")->isChecked());
    QVERIFY(!window.find<QCheckBox>("checkBox2")->isChecked());
    const auto *path = window.find<QLineEdit>("textEdit_path");
    QVERIFY(!path->isReadOnly());
    // TestHome points HOME at the decoy folder, so this path can match only if it was derived from
    // the password database entry.
    QCOMPARE(path->text(), home.saveFolder());
}

void WindowTest::textsGoThroughTranslationInDialogContext() {
    MarkingTranslator translator;
    // The translator has to be in place before the window is built, because the constructor
    // fetches the texts and shows the box. It is removed straight afterwards, before the checks.
    QVERIFY(QCoreApplication::installTranslator(&translator));
    const Window window;
    QCoreApplication::removeTranslator(&translator);

    QCOMPARE(window.dialog->windowTitle(), QString::fromUtf8("[Dialog]Tovaki高拍仪"));
    // The preview's empty text is set without translation.
    QCOMPARE(window.find<QLabel>("lb")->text(), QString());
    // These are the widgets that widgets_data() gives a text, apart from the preview. A new label
    // or button with a translated text belongs in both places.
    const char *const texted[] = {"pushButton_2", "pushButton_3", "label",         "label_res",
                                  "label_format", "label_2",      "BT_SelectPath", "BT_OpenPath",
                                  "checkBox1",    "toolButton",   "checkBox2"};
    for (const char *name : texted) {
        // The names cover labels, buttons and check boxes, so the text is read as a property
        // instead of through each class. The marker "[Dialog]" is 8 characters long, so a size
        // above 8 means that some source text follows it.
        const QString text = window.find<QWidget>(name)->property("text").toString();
        QVERIFY2(text.startsWith("[Dialog]") && text.size() > 8, name);
    }
    QCOMPARE(window.boxes.shown.size(), 1);
    QCOMPARE(window.boxes.shown[0].title, QString::fromUtf8("[Dialog]提示"));
    QCOMPARE(window.boxes.shown[0].text, QString::fromUtf8("[Dialog]未发现合适的设备!"));
}

void WindowTest::formatList() {
    const Window window;
    const auto *formats = window.find<QComboBox>("comboBox_format");
    // The order matters as well as the names: tools/phototiming.cpp picks a format by its index in
    // this list.
    QCOMPARE(window.entries("comboBox_format"), QStringList({"jpg", "bmp", "png", "tif"}));
    QCOMPARE(formats->currentIndex(), 0);
    for (int i = 0; i < formats->count(); ++i) {
        QVERIFY(formats->itemIcon(i).isNull());
        QVERIFY(!formats->itemData(i).isValid());
    }
}

void WindowTest::noCameraShowsOneBoxBeforeTheWindow() {
    // Declared before the window so that it already exists while the constructor runs.
    LogCapture log;
    const Window window;
    // The count is checked before element 0 is read, since QCOMPARE leaves the function on
    // failure.
    QCOMPARE(window.boxes.shown.size(), 1);
    const MessageBoxWatcher::Shown &box = window.boxes.shown[0];
    QCOMPARE(box.title, QString::fromUtf8("提示"));
    QCOMPARE(box.text, QString::fromUtf8("未发现合适的设备!"));
    QCOMPARE(box.icon, QMessageBox::Information);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(box.modal);
    QCOMPARE(box.parent.data(), static_cast<QWidget *>(window.dialog.get()));
    // The box came up while its parent was still hidden, that is, during construction.
    QVERIFY(!box.parentVisible);

    QVERIFY(window.entries("comboBoxDev").isEmpty());
    QVERIFY(window.entries("comboBoxRes").isEmpty());
    QVERIFY(log.startingWith("node:").isEmpty());

    window.dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.dialog.get(), 30000));
    // Showing the window must not bring up a second box.
    QCOMPARE(window.boxes.shown.size(), 1);
}

// A supported camera of model row `model` with the given format lines.
static QString camera(int number, int model, const QString &port, const QString &more) {
    // camera(4, 2, "1-1", ...) starts a section [video4] whose usb line comes from row 2 of the
    // vendor and product tables. The last argument is appended unchanged, so it must end with a
    // line break if another section is to follow.
    return QString("[video%1]\nusb = %2:%3\nusb_port = %4\n%5")
        .arg(number)
        .arg(gpyVendor[model], gpyProduct[model], port, more);
}

void WindowTest::resolutionList_data() {
    QTest::addColumn<QString>("formats");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<int>("current");

    // The expected index follows one rule: the last entry that is exactly 2592 x 1944, or 0 if
    // there is none. Here that size is third, giving 2. The entries keep the camera's order,
    // unsorted, with "*" in place of "x".
    QTest::newRow("preferred size in the middle")
        << "format = MJPG 640x480 1280x960 2592x1944 1600x1200 320x240\n"
        << QStringList{"640*480", "1280*960", "2592*1944", "1600*1200", "320*240"} << 2;
    QTest::newRow("preferred size last") << "format = MJPG 640x480 2592x1944\n"
                                         << QStringList{"640*480", "2592*1944"} << 1;
    QTest::newRow("preferred size offered twice: the last one")
        << "format = MJPG 640x480 2592x1944 800x600 2592x1944 320x240\n"
        << QStringList{"640*480", "2592*1944", "800*600", "2592*1944", "320*240"} << 3;
    QTest::newRow("no preferred size: the first") << "format = MJPG 1280x960 640x480\n"
                                                  << QStringList{"1280*960", "640*480"} << 0;
    QTest::newRow("transposed size is not preferred") << "format = MJPG 640x480 1944x2592\n"
                                                      << QStringList{"640*480", "1944*2592"} << 0;
    QTest::newRow("YUYV only") << "format = YUYV 320x240 2592x1944\n"
                               << QStringList{"320*240", "2592*1944"} << 1;
    // Offered in YUYV alone, the size is not listed: Motion-JPEG sizes win.
    QTest::newRow("preferred size only in YUYV") << "format = YUYV 2592x1944\n"
                                                    "format = MJPG 800x600 640x480\n"
                                                 << QStringList{"800*600", "640*480"} << 0;
}

void WindowTest::resolutionList() {
    QFETCH(QString, formats);
    QFETCH(QStringList, entries);
    QFETCH(int, current);

    const Window window(camera(0, 1, "1-1", "card = Document Camera: DC-5M\n" + formats));
    QVERIFY(window.boxes.shown.isEmpty());
    // The card name is "Document Camera: DC-5M"; the list shows only the part before the colon.
    QCOMPARE(window.entries("comboBoxDev"), QStringList{"Document Camera"});
    QCOMPARE(window.find<QComboBox>("comboBoxDev")->currentIndex(), 0);
    QCOMPARE(window.entries("comboBoxRes"), entries);
    QCOMPARE(window.find<QComboBox>("comboBoxRes")->currentIndex(), current);
}

void WindowTest::twoCamerasListOnlyDeviceZerosSizes() {
    // Device 0 is the camera of the earlier model row, whatever the node numbers.
    const Window window(camera(4, 2, "1-1", "card = Second: B\nformat = MJPG 2592x1944\n") +
                        camera(7, 0, "1-2", "card = First: A\nformat = MJPG 640x480 800x600\n"));
    QVERIFY(window.boxes.shown.isEmpty());
    // The camera on video7 has model row 0 and the one on video4 row 2, so "First" leads although
    // its node number is higher and its section comes second.
    QCOMPARE(window.entries("comboBoxDev"), QStringList({"First", "Second"}));
    QCOMPARE(window.entries("comboBoxRes"), QStringList({"640*480", "800*600"}));
    QCOMPARE(window.find<QComboBox>("comboBoxRes")->currentIndex(), 0);
    // The second camera's formats must not be queried at start-up. The check after this one shows
    // that such calls are recorded at all, without which an empty result would prove nothing.
    QVERIFY(window.cameras.calls("ioctl /dev/video4 VIDIOC_ENUM").empty());
    QVERIFY(!window.cameras.calls("ioctl /dev/video7 VIDIOC_ENUM_FRAMESIZES").empty());
}

void WindowTest::deviceWithoutANameGetsAnEmptyEntry() {
    // The name query's open fails; the enumeration's, the second one, succeeds.
    const Window window(camera(0, 1, "1-1", "fault.open = EACCES 1\nformat = MJPG 640x480\n"));
    QVERIFY(window.boxes.shown.isEmpty());
    // This is a list with one empty text, not an empty list: the device keeps its entry even
    // though its name could not be read.
    QCOMPARE(window.entries("comboBoxDev"), QStringList{QString()});
    QCOMPARE(window.entries("comboBoxRes"), QStringList{"640*480"});
}

// The home is made before the QApplication and destroyed after it. If the password database is not
// the test's own, the program ends before a window could create a save folder in the real home.
int main(int argc, char *argv[]) {
    const TestHome home(TestHome::WithUser);
    if (!home.isActive())
        return 1;
    QApplication app(argc, argv);
    // Font sizes in points are converted at 96 dpi whatever the screen reports, so text measures
    // the same from one display to another. It has to be set before the first window is built.
    app.setAttribute(Qt::AA_Use96Dpi, true);
    WindowTest test(home);
    // qExec() returns the number of failed checks, so the exit code is zero only when all tests
    // pass.
    return QTest::qExec(&test, argc, argv);
}

#include "windowtest.moc"
