// Camera discovery through udev, the name query and the frame-size enumeration, against the
// virtual camera: real libudev over a umockdev testbed and real ioctls on its nodes.
#include "imagecamera.h"
#include "logcapture.h"
#include "vcamtest.h"

#include <QTest>

#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <libudev.h>
#include <unistd.h>

#include <string>

// The enumeration entry (by its last path component, such as "video1") whose udev device
// object cannot be made, as when the device goes between the enumeration and the lookup;
// empty for none. The program's own definition comes before libudev's.
static std::string refusedEntry;

// Makes a chosen lookup fail: the refused entry gets null with ENODEV, and other paths go on to
// libudev's function, which RTLD_NEXT finds behind this one. The Make type has to match libudev's
// declaration, because the cast from dlsym is not checked.
extern "C" udev_device *udev_device_new_from_syspath(udev *context, const char *syspath) {
    using Make = udev_device *(*)(udev *, const char *);
    static const auto make =
        reinterpret_cast<Make>(dlsym(RTLD_NEXT, "udev_device_new_from_syspath"));
    const std::string path = syspath ? syspath : "";
    // The slash makes the match cover the whole last component: with video1 refused, a path ending
    // in /video1 matches and one ending in /myvideo1 does not.
    const std::string tail = "/" + refusedEntry;
    // The size test comes before the subtraction below, which is unsigned and would wrap for a
    // path shorter than the tail.
    if (!refusedEntry.empty() && path.size() > tail.size() &&
        path.compare(path.size() - tail.size(), tail.size(), tail) == 0) {
        errno = ENODEV;
        return nullptr;
    }
    return make(context, syspath);
}

namespace {

// One capture node of a scenario; usb is "vendor:product" or empty for a node that is no
// USB device.
QString capture(int number, const QString &usb, const QString &port, const QString &more = {}) {
    QString text = QString("[video%1]\n").arg(number);
    if (!usb.isEmpty())
        text += "usb = " + usb + "\nusb_port = " + port + "\n";
    // A default format is added unless more brings its own, since the parser refuses a capture
    // node without one. more must end with a newline, as the default line is joined straight to
    // it. The test looks for "format =" with one space; another spacing would get the default as a
    // second format.
    return text + (more.contains("format =") ? more : more + "format = MJPG 640x480\n");
}

// The metadata node that a UVC camera adds beside its capture node.
QString metadata(int number, const QString &usb, const QString &port) {
    return QString("[video%1]\nkind = metadata\nusb = %2\nusb_port = %3\n")
        .arg(number)
        .arg(usb, port);
}

// The IDs at position i of the program's tables of supported models, in the form the usb key
// takes. Expected results can thus follow the tables' order, whatever IDs they hold.
QString row(int i) {
    return QString("%1:%2").arg(gpyVendor[i], gpyProduct[i]);
}

QStringList toQt(const std::vector<std::string> &lines) {
    QStringList list;
    for (const std::string &line : lines)
        list << QString::fromStdString(line);
    return list;
}

// Reads the list through getCameraResolution. Width and height start at -1 for each position, so
// values the camera leaves unset show up as -1x-1, and a false return ends the list with a marker
// that no expected list contains. With count 0 nothing is asked and the result is empty.
QStringList sizeList(ImageCamera &camera, int count) {
    QStringList sizes;
    for (int k = 0; k < count; ++k) {
        int width = -1;
        int height = -1;
        if (!camera.getCameraResolution(k, width, height))
            return sizes << "no size list";
        sizes << QString("%1x%2").arg(width).arg(height);
    }
    return sizes;
}

// Filling for the device slots before each test: a slot that still holds it was not written by a
// scan.
const char *const kUntouched = "untouched";

} // namespace

// The tests share the globals devices and deviceCount with the ImageCamera under test, so each
// starts from init(), which Qt Test also runs before each data row. Where a test has virtual
// cameras, they are made before the ImageCamera and, being locals, destroyed after it, so the
// nodes outlast the object that uses them.
class CameraTest : public QObject {
    Q_OBJECT

private slots:
    void init();

    void discovery_data();
    void discovery();
    void entryWithoutDeviceObject_data();
    void entryWithoutDeviceObject();

    void name_data();
    void name();
    void nameOutOfRange();
    void nameScansFirst();
    void nameOfANodeThatCannotBeOpened();
    void nameOutlivesTheNextQueries();

    void enumeration_data();
    void enumeration();
    void positionsOutsideTheList();
    void noSizeListBeforeEnumerating();
    void enumerationOfANodeThatCannotBeOpened();
    void enumerationOutOfRange();
    void enumerationScansFirst();

    void queriesCloseADescriptorLeftOpen_data();
    void queriesCloseADescriptorLeftOpen();
};

void CameraTest::init() {
    refusedEntry.clear();
    // nameScansFirst and enumerationScansFirst depend on starting from a count of zero.
    deviceCount = 0;
    for (std::string &slot : devices)
        slot = kUntouched;
}

// found lists the nodes in slot order, which follows the table of supported models and not the
// node numbers. Two cameras of one model fill one slot. A node also has to offer capture, so the
// rows with metadata nodes expect the capture node alone.
void CameraTest::discovery_data() {
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QStringList>("found");

    const QString docCam = row(1);
    QTest::newRow("nothing attached") << QString() << QStringList();
    QTest::newRow("unsupported model") << capture(0, "046d:0825", "1-1") << QStringList();
    // In syspath order video10 comes before video9, so the metadata node is listed first.
    QTest::newRow("metadata node listed first")
        << capture(9, docCam, "1-1") + metadata(10, docCam, "1-1") << QStringList{"/dev/video9"};
    QTest::newRow("capture node listed first")
        << capture(0, docCam, "1-1") + metadata(1, docCam, "1-1") << QStringList{"/dev/video0"};
    QTest::newRow("capabilities beside capture")
        << capture(0, docCam, "1-1", "udev.ID_V4L_CAPABILITIES = :video_output:capture:\n")
        << QStringList{"/dev/video0"};
    // The first in the enumeration's order: port 1-1 before port 1-2.
    QTest::newRow("two cameras of one model")
        << capture(0, docCam, "1-2") + capture(1, docCam, "1-1") << QStringList{"/dev/video1"};
    // Row 0 of the table is on video3 and row 1 on video2, so video3 takes the first slot although
    // its port comes second.
    QTest::newRow("two models in table order")
        << capture(2, row(1), "1-1") + capture(3, row(0), "1-2")
        << QStringList{"/dev/video3", "/dev/video2"};
    QTest::newRow("two models, each with its metadata node")
        << capture(4, row(3), "1-1") + metadata(5, row(3), "1-1") + capture(9, row(2), "1-2") +
               metadata(10, row(2), "1-2")
        << QStringList{"/dev/video9", "/dev/video4"};
    QTest::newRow("not a USB device") << capture(0, QString(), QString()) << QStringList();
    QTest::newRow("no vendor ID") << capture(0, docCam, "1-1", "udev.ID_VENDOR_ID =\n") +
                                         capture(1, row(0), "1-2")
                                  << QStringList{"/dev/video1"};
    QTest::newRow("no model ID") << capture(0, docCam, "1-1", "udev.ID_MODEL_ID =\n") +
                                        capture(1, row(0), "1-2")
                                 << QStringList{"/dev/video1"};
    QTest::newRow("IDs compare with case")
        << capture(0, "0000:000A", "1-1") + capture(1, "0000:000b", "1-2")
        << QStringList{"/dev/video1"};

    // Twelve supported models: the table has ten slots and the scan ends when they are full.
    QString twelve;
    QStringList firstTen;
    // Node 20 + i has model i on port 1-(i+1). Sorted as text, port 1-10 comes before 1-2, so the
    // expected video20 to video29 follow the table and not the ports. Models 10 and 11, on video30
    // and video31, find no slot.
    for (int i = 0; i < 12; ++i) {
        twelve += capture(20 + i, row(i), QString("1-%1").arg(i + 1));
        if (i < kDeviceSlots)
            firstTen << QString("/dev/video%1").arg(20 + i);
    }
    QTest::newRow("more cameras than slots") << twelve << firstTen;
}

void CameraTest::discovery() {
    QFETCH(QString, scenario);
    QFETCH(QStringList, found);

    const vcamtest::Cameras cameras(scenario.toStdString());
    LogCapture log;
    ImageCamera camera;
    QCOMPARE(camera.getDeviceCount(), found.size());
    QCOMPARE(deviceCount, found.size());

    QStringList filled;
    QStringList logged;
    for (int k = 0; k < kDeviceSlots; ++k)
        filled << QString::fromStdString(devices[k]);
    for (const QString &node : found)
        logged << "node:" + node;
    QCOMPARE(filled.mid(0, found.size()), found);
    // Slots past the count must keep their filling: with one camera found, slots 1 to 9 are
    // checked here.
    for (int k = found.size(); k < kDeviceSlots; ++k)
        QCOMPARE(filled[k], QString(kUntouched));
    QCOMPARE(log.startingWith("node:"), logged);
    // Finding the cameras takes udev alone: no node is opened.
    QCOMPARE(toQt(cameras.calls()), QStringList());
}

void CameraTest::entryWithoutDeviceObject_data() {
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("refused");
    QTest::addColumn<QStringList>("found");

    const QString docCam = row(1);
    QTest::newRow("the only camera") << capture(0, docCam, "1-1") << "video0" << QStringList();
    QTest::newRow("another device listed first")
        << capture(0, "046d:0825", "1-1") + capture(1, docCam, "1-2") << "video0"
        << QStringList{"/dev/video1"};
    // Without video3 the first model has no camera, and the second moves up to slot 0 and leaves
    // no gap.
    QTest::newRow("one of two models") << capture(2, row(1), "1-1") + capture(3, row(0), "1-2")
                                       << "video3" << QStringList{"/dev/video2"};
    QTest::newRow("metadata node listed first")
        << capture(9, docCam, "1-1") + metadata(10, docCam, "1-1") << "video10"
        << QStringList{"/dev/video9"};
    // The camera first in the enumeration's order fails: the other of the model stands in.
    QTest::newRow("first of two cameras of one model")
        << capture(0, docCam, "1-2") + capture(1, docCam, "1-1") << "video1"
        << QStringList{"/dev/video0"};
}

// An entry whose device object cannot be made is passed over: the others are still found.
void CameraTest::entryWithoutDeviceObject() {
    QFETCH(QString, scenario);
    QFETCH(QString, refused);
    QFETCH(QStringList, found);

    const vcamtest::Cameras cameras(scenario.toStdString());
    refusedEntry = refused.toStdString();
    ImageCamera camera;
    QCOMPARE(camera.getDeviceCount(), found.size());
    QStringList filled;
    for (int k = 0; k < kDeviceSlots; ++k)
        filled << QString::fromStdString(devices[k]);
    QCOMPARE(filled.mid(0, found.size()), found);
    for (int k = found.size(); k < kDeviceSlots; ++k)
        QCOMPARE(filled[k], QString(kUntouched));
    // The window's queries go on from that scan.
    for (int k = 0; k < found.size(); ++k)
        QVERIFY(camera.getCameraName(k));
    // The index just past the last camera gives 0. In the row with no camera this is index 0 on a
    // count of 0; refusedEntry is still set, so a new scan would find nothing either.
    QCOMPARE(camera.getCameraResolutionCount(found.size()), 0);
}

// The name is the card text up to its first colon, so a:b:c gives a. A card that starts with a
// colon gives an empty string, not null: name() checks the pointer before the text.
void CameraTest::name_data() {
    QTest::addColumn<QString>("more");
    QTest::addColumn<QString>("name");

    QTest::newRow("card with a colon") << "card = Document Camera: DC-5M\n"
                                       << "Document Camera";
    QTest::newRow("card without a colon") << "card = Document Camera\n"
                                          << "Document Camera";
    QTest::newRow("several colons") << "card = a:b:c\n"
                                    << "a";
    QTest::newRow("card starting with a colon") << "card = :DC-5M\n"
                                                << "";
    // The driver's 32-byte field holds 31 characters and the terminating zero.
    QTest::newRow("card filling the field") << "card = Visualiser Document Camera 5MPX\n"
                                            << "Visualiser Document Camera 5MPX";
    // The node's path stands in when the driver does not say what it is.
    QTest::newRow("capability query fails") << "card = Document Camera\n"
                                               "fault.ioctl = VIDIOC_QUERYCAP EIO\n"
                                            << "/dev/video3";
    // The 1 makes just the first call fail. The query is tried again after EINTR and the card is
    // read, whereas EIO in the row above leads to the path.
    QTest::newRow("capability query interrupted once") << "card = Document Camera: DC-5M\n"
                                                          "fault.ioctl = VIDIOC_QUERYCAP EINTR 1\n"
                                                       << "Document Camera";
}

void CameraTest::name() {
    QFETCH(QString, more);
    QFETCH(QString, name);

    const vcamtest::Cameras cameras(capture(3, row(1), "1-1", more).toStdString());
    LogCapture log;
    ImageCamera camera;
    QCOMPARE(camera.getDeviceCount(), 1);
    const char *got = camera.getCameraName(0);
    QVERIFY(got);
    QCOMPARE(QString::fromUtf8(got), name);
    QCOMPARE(camera.fd, -1);
    QCOMPARE(cameras.state("/dev/video3").openHandles, 0);
    // getDeviceCount opens nothing, so the one open and the one close both come from
    // getCameraName, which closes the node in the row with the failing query too.
    QCOMPARE(cameras.calls("open ").size(), size_t(1));
    QCOMPARE(cameras.calls("close ").size(), size_t(1));
}

void CameraTest::nameOutOfRange() {
    const vcamtest::Cameras cameras(
        (capture(0, row(0), "1-1") + capture(1, row(1), "1-2")).toStdString());
    LogCapture log;
    ImageCamera camera;
    QCOMPARE(camera.getDeviceCount(), 2);
    // 2 is the first index past the count, and its slot holds the filling, not a node. Negative
    // indexes would read before the array.
    for (int index : {-1, 2, 3, -100})
        QVERIFY2(!camera.getCameraName(index), qPrintable(QString::number(index)));
    QVERIFY(log.startingWith("Driver Name:").isEmpty());
    QCOMPARE(toQt(cameras.calls()), QStringList());
}

void CameraTest::nameScansFirst() {
    const vcamtest::Cameras cameras(capture(0, row(1), "1-1",
                                            "card = Document Camera: DC-5M\n"
                                            "bus_info = usb-0000:00:14.0-1\n"
                                            "driver = uvcvideo\n"
                                            "version = 6.1.12\n")
                                        .toStdString());
    LogCapture log;
    ImageCamera camera;
    const char *got = camera.getCameraName(0);
    QVERIFY(got);
    QCOMPARE(QString(got), QString("Document Camera"));
    QCOMPARE(deviceCount, 1);
    QCOMPARE(log.startingWith("node:"), QStringList{"node:/dev/video0"});
    // The log has the whole card text while the returned name is cut at the colon. V4L2 passes the
    // version packed in one number, 6 times 65536 plus 1 times 256 plus 12 = 393484 for 6.1.12,
    // and the log shows it unpacked.
    QCOMPARE(log.startingWith("Driver Name:"),
             QStringList{"Driver Name:uvcvideo Card Name:Document Camera: DC-5M "
                         "Bus info:usb-0000:00:14.0-1 Driver Version:6.1.12"});
}

void CameraTest::nameOfANodeThatCannotBeOpened() {
    const vcamtest::Cameras cameras(
        capture(0, row(1), "1-1", "fault.open = EACCES\n").toStdString());
    LogCapture log;
    ImageCamera camera;
    QCOMPARE(camera.getDeviceCount(), 1);
    // The scan still counts the node because it opens none; the name query has to open it and
    // returns null. A capability query that fails on an opened node gives the path instead.
    QVERIFY(!camera.getCameraName(0));
    QCOMPARE(camera.fd, -1);
    QVERIFY(log.startingWith("Driver Name:").isEmpty());
}

void CameraTest::nameOutlivesTheNextQueries() {
    const vcamtest::Cameras cameras(
        capture(0, row(1), "1-1", "card = Document Camera: DC-5M\n").toStdString());
    ImageCamera camera;
    const char *got = camera.getCameraName(0);
    QVERIFY(got);
    // Enumerating and scanning again do not touch the text the caller is copying.
    camera.getCameraResolutionCount(0);
    camera.getDeviceCount();
    QCOMPARE(QString(got), QString("Document Camera"));
}

// listed is what the camera keeps, logged what it writes while going through the formats. When
// there are discrete Motion-JPEG sizes, the YUYV ones are logged and not kept; sizes of other
// formats are logged alone.
void CameraTest::enumeration_data() {
    QTest::addColumn<QString>("formats");
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QStringList>("logged");

    QTest::newRow("Motion-JPEG only") << "format = MJPG 640x480 2592x1944 1280x960\n"
                                      << QStringList{"640x480", "2592x1944", "1280x960"}
                                      << QStringList{"640x480", "2592x1944", "1280x960"};
    QTest::newRow("YUYV only") << "format = YUYV 320x240 640x480\n"
                               << QStringList{"320x240", "640x480"}
                               << QStringList{"320x240", "640x480"};
    QTest::newRow("both: Motion-JPEG sizes only")
        << "format = YUYV 320x240 1600x1200 640x480\n"
           "format = MJPG 800x600 1024x768\n"
        << QStringList{"800x600", "1024x768"}
        << QStringList{"320x240", "1600x1200", "640x480", "800x600", "1024x768"};
    QTest::newRow("driver order and duplicates kept")
        << "format = MJPG 1280x960 640x480 1280x960 160x120\n"
        << QStringList{"1280x960", "640x480", "1280x960", "160x120"}
        << QStringList{"1280x960", "640x480", "1280x960", "160x120"};
    // A stepwise range has no discrete sizes, so it is neither listed nor logged, and the YUYV
    // sizes are kept as if Motion-JPEG were not offered.
    QTest::newRow("stepwise Motion-JPEG skipped")
        << "format = MJPG 160x120-1920x1080/16x8\n"
           "format = YUYV 640x480\n"
        << QStringList{"640x480"} << QStringList{"640x480"};
    QTest::newRow("other formats logged, not kept")
        << "format = H264 1920x1080\n"
           "format = YUYV 640x480 800x600\n"
           "format = GREY 320x240\n"
        << QStringList{"640x480", "800x600"}
        << QStringList{"1920x1080", "640x480", "800x600", "320x240"};
    QTest::newRow("no usable format") << "format = H264 1920x1080\n"
                                      << QStringList() << QStringList{"1920x1080"};
}

void CameraTest::enumeration() {
    QFETCH(QString, formats);
    QFETCH(QStringList, listed);
    QFETCH(QStringList, logged);

    const vcamtest::Cameras cameras(capture(0, row(1), "1-1", formats).toStdString());
    LogCapture log;
    ImageCamera camera;
    QCOMPARE(camera.getDeviceCount(), 1);
    const int count = camera.getCameraResolutionCount(0);
    QCOMPARE(count, listed.size());
    QCOMPARE(sizeList(camera, count), listed);
    int width = 0;
    int height = 0;
    // After an enumeration that kept nothing there is no size list, so position 0 gives false,
    // just as before an enumeration.
    QCOMPARE(camera.getCameraResolution(0, width, height), !listed.isEmpty());

    QStringList discrete;
    for (const QString &size : logged)
        discrete << "DISCRETE,width,height:" + QString(size).replace('x', ',');
    QCOMPARE(log.startingWith("DISCRETE,"), discrete);
    QCOMPARE(camera.fd, -1);
    QCOMPARE(cameras.state("/dev/video0").openHandles, 0);
}

// Once a list exists, a position outside it gives true and leaves width and height alone. The
// return value tells whether there is a list, not whether the position is in it, so a caller has
// to keep its positions from 0 to below the count.
void CameraTest::positionsOutsideTheList() {
    const vcamtest::Cameras cameras(
        capture(0, row(1), "1-1", "format = YUYV 640x480 800x600\n").toStdString());
    ImageCamera camera;
    QCOMPARE(camera.getCameraResolutionCount(0), 2);
    for (int position : {-1, 2, 1000}) {
        int width = -7;
        int height = -9;
        QVERIFY(camera.getCameraResolution(position, width, height));
        QCOMPARE(width, -7);
        QCOMPARE(height, -9);
    }
}

// The size list belongs to the camera object: tests declared before this one have enumerated in
// the same process, yet a new object starts without a list.
void CameraTest::noSizeListBeforeEnumerating() {
    ImageCamera camera;
    int width = -7;
    int height = -9;
    QVERIFY(!camera.getCameraResolution(0, width, height));
    QCOMPARE(width, -7);
    QCOMPARE(height, -9);
}

void CameraTest::enumerationOfANodeThatCannotBeOpened() {
    const vcamtest::Cameras cameras(
        (capture(0, row(0), "1-1", "format = MJPG 1280x960 640x480\n") +
         capture(1, row(1), "1-2", "format = MJPG 2592x1944\nfault.open = EACCES\n"))
            .toStdString());
    LogCapture log;
    ImageCamera camera;
    QCOMPARE(camera.getDeviceCount(), 2);
    QCOMPARE(camera.getCameraResolutionCount(0), 2);
    // The open fails and the count is 0, but the list from device 0 remains. A count of 0 thus
    // does not mean that getCameraResolution has nothing to give.
    QCOMPARE(camera.getCameraResolutionCount(1), 0);
    QCOMPARE(log.count("open camera error!!"), 1);
    // The sizes of the device enumerated before stay.
    QCOMPARE(sizeList(camera, 2), QStringList({"1280x960", "640x480"}));
    QCOMPARE(camera.fd, -1);
}

void CameraTest::enumerationOutOfRange() {
    const vcamtest::Cameras cameras(
        capture(0, row(1), "1-1", "format = MJPG 640x480\n").toStdString());
    ImageCamera camera;
    QCOMPARE(camera.getCameraResolutionCount(0), 1);
    const size_t opened = cameras.calls("open ").size();
    // 1 is the first index past the count and 10 the first past the ten slots; neither may open a
    // node.
    for (int index : {-1, 1, 10})
        QCOMPARE(camera.getCameraResolutionCount(index), 0);
    QCOMPARE(cameras.calls("open ").size(), opened);
    QCOMPARE(sizeList(camera, 1), QStringList{"640x480"});
}

void CameraTest::enumerationScansFirst() {
    const vcamtest::Cameras cameras(
        capture(0, row(1), "1-1", "format = MJPG 640x480 800x600\n").toStdString());
    ImageCamera camera;
    QCOMPARE(camera.getCameraResolutionCount(0), 2);
    QCOMPARE(deviceCount, 1);
}

void CameraTest::queriesCloseADescriptorLeftOpen_data() {
    QTest::addColumn<bool>("nameQuery");
    QTest::newRow("name query") << true;
    QTest::newRow("enumeration") << false;
}

// A descriptor that is in fd when a query starts must be closed, not just forgotten: the node's
// handle count goes from 1 to 0, and would stay at 1 if the query merely overwrote fd.
void CameraTest::queriesCloseADescriptorLeftOpen() {
    QFETCH(bool, nameQuery);
    const vcamtest::Cameras cameras(capture(0, row(1), "1-1").toStdString());
    ImageCamera camera;
    QCOMPARE(camera.getDeviceCount(), 1);
    // A descriptor of the node itself, so that the camera counts it: a plain descriptor
    // number could be taken again by another thread of the process once it is closed.
    const int leftOpen = ::open("/dev/video0", O_RDWR | O_CLOEXEC);
    QVERIFY(leftOpen >= 0);
    QCOMPARE(cameras.state("/dev/video0").openHandles, 1);
    camera.fd = leftOpen;
    if (nameQuery)
        QVERIFY(camera.getCameraName(0));
    else
        QCOMPARE(camera.getCameraResolutionCount(0), 1);
    QCOMPARE(camera.fd, -1);
    QCOMPARE(cameras.state("/dev/video0").openHandles, 0);
}

// A main without a GUI application, so no display is needed. The moc file is included after it
// because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(CameraTest)

#include "cameratest.moc"
