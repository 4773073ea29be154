#include "dialog.h"

#include "atomicfile.h"
#include "imagecamera.h"
#include "pdfwriter.h"
#include "ui_dialog.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QIcon>
#include <QImageReader>
#include <QListWidgetItem>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QProgressDialog>
#include <QSignalBlocker>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <libudev.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// A resolution entry reads "width*height"; text without a "*" gives no size, and a part that
// is not a number reads 0.
bool parseResolution(const QString &text, int &width, int &height) {
    const QStringList parts = text.split("*", Qt::KeepEmptyParts, Qt::CaseSensitive);
    if (parts.size() < 2)
        return false;
    width = parts[0].toInt(nullptr, 10);
    height = parts[1].toInt(nullptr, 10);
    return true;
}

// The photo's extension by the row of the format list; the saver picks the format by it.
QString photoExtension(int row) {
    switch (row) {
    case 1:
        return ".bmp";
    case 2:
        return ".png";
    case 3:
        return ".tif";
    default:
        return ".jpg";
    }
}

QString openFailureText(int error) {
    switch (error) {
    case EACCES:
        return QCoreApplication::translate(
            "Dialog", "没有权限打开设备，请把当前用户加入 video 组后重新登录。");
    case EBUSY:
        return QCoreApplication::translate("Dialog", "设备正被其他程序使用!");
    default:
        return QCoreApplication::translate("Dialog", "打开设备失败!");
    }
}

// The photo's picture at the list's icon size. QIcon(path) would keep the whole photo for
// every entry, about 20 MB for each 5-megapixel one, for as long as the program runs.
QIcon thumbnailIcon(const QString &path, const QSize &size) {
    QImageReader reader(path);
    const QSize full = reader.size();
    if (full.width() > size.width() || full.height() > size.height())
        reader.setScaledSize(full.scaled(size, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    const QImage picture = reader.read();
    return picture.isNull() ? QIcon() : QIcon(QPixmap::fromImage(picture));
}

QString sizeText(int width, int height) {
    return QString::number(width) + "*" + QString::number(height);
}

} // namespace

void Dialog::UdevUnref::operator()(udev *p) const {
    udev_unref(p);
}

void Dialog::UdevUnref::operator()(udev_monitor *p) const {
    udev_monitor_unref(p);
}

Dialog::Dialog(QWidget *parent) : QDialog(parent), ui(std::make_unique<Ui_Dialog>()) {
    ui->setupUi(this);
    ui->lb->setScaledContents(true);
    setWindowIcon(QIcon(":/new/src/tovaki.ico"));
    ui->toolButton->setIcon(QIcon(":/new/src/scan1.png"));

    ui->listWidget1->setViewMode(QListView::IconMode);
    ui->listWidget1->setIconSize(QSize(120, 160));
    QFont listFont;
    listFont.setPointSize(10);
    listFont.setWeight(QFont::Normal);
    ui->listWidget1->setFont(listFont);
    ui->listWidget1->setSpacing(10);
    ui->listWidget1->setResizeMode(QListView::Adjust);
    ui->listWidget1->setMovement(QListView::Static);
    connect(ui->listWidget1, &QListWidget::itemClicked, this, &Dialog::listWidgetClicked);
    // Ctrl and Shift pick the photos of a PDF; the menu (right button, menu key) acts on them.
    ui->listWidget1->setSelectionMode(QAbstractItemView::ExtendedSelection);
    ui->listWidget1->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ui->listWidget1, &QWidget::customContextMenuRequested, this,
            &Dialog::showThumbnailMenu);

    prepareSaveFolder();

    for (const char *format : {"jpg", "bmp", "png", "tif"})
        ui->comboBox_format->addItem(QString::fromLatin1(format));

    camera = new ImageCamera(this);
    // The label shows each preview at its own size, in the screen's pixels: the camera scales
    // them to it.
    camera->SetPreviewSize(ui->lb->contentsRect().size(), devicePixelRatioF());
    isReady = false;
    deviceWork.setSingleShot(true);
    deviceWork.setInterval(0);
    connect(&deviceWork, &QTimer::timeout, this, &Dialog::doDeviceWork);
    connect(camera, &QThread::finished, this, &Dialog::grabThreadEnded, Qt::QueuedConnection);
    // Watching starts before the scan, so that a camera plugged in meanwhile is not missed.
    startDeviceMonitor();

    const int count = camera->getDeviceCount();
    if (count > 0) {
        appendDevices(count);
        ui->comboBoxRes->clear();
        // Each entry made current here runs the resolution handler, which opens the camera.
        ui->comboBoxRes->setCurrentIndex(fillResolutions());
    } else {
        inform(QCoreApplication::translate("Dialog", "未发现合适的设备!"));
    }
    isReady = true;

    // The queued signal carries its argument by the name "QPixmap&".
    qRegisterMetaType<QPixmap>("QPixmap&");
    connect(camera, &ImageCamera::image, this, &Dialog::showImg, Qt::QueuedConnection);
    // What came up while the lists were filled: failures to tell, cameras plugged in.
    if (rescanPending || grabEndPending || !pendingTexts.isEmpty())
        deviceWork.start();
}

Dialog::~Dialog() {
    deviceNotifier.reset();
    // The grab thread must be gone before the widgets it delivers to.
    camera->closeCamera();
}

void Dialog::showImg(QPixmap &img) {
    // Previews of a stream that ended, queued before its end was handled: the cleared label
    // stays clear.
    if (droppingEndedPreviews)
        return;
    // A preview made while this one waited for the window replaces it.
    QPixmap newer;
    const QPixmap &shown = camera->takeNewerPreview(newer) ? newer : img;
    QLabel &label = *ui->lb;
    // A preview already at the label's pixels is painted as it is: scaling it to its own size
    // would still copy each new one. Any other is scaled to fill the label.
    const bool fits = shown.size() == label.contentsRect().size() * label.devicePixelRatioF() &&
                      qFuzzyCompare(shown.devicePixelRatioF(), label.devicePixelRatioF());
    label.setScaledContents(!fits);
    // Either way an opaque preview covers the label's contents and the frame its border:
    // nothing behind it needs painting first.
    label.setAttribute(Qt::WA_OpaquePaintEvent, !shown.isNull() && !shown.hasAlphaChannel());
    label.setPixmap(shown);
}

void Dialog::listWidgetClicked(QListWidgetItem *) {}

QSize Dialog::thumbnailSize() const {
    return ui->listWidget1->iconSize() * devicePixelRatioF();
}

void Dialog::on_pushButton_2_clicked() {
    if (ui->comboBoxDev->count() == 0)
        return;
    int width = 0;
    int height = 0;
    if (!parseResolution(ui->comboBoxRes->currentText(), width, height))
        return;
    closeDevice();
    openDevice(width, height);
}

void Dialog::on_pushButton_3_clicked() {
    closeDevice();
}

void Dialog::on_checkBox1_clicked() {
    camera->SetCutType(ui->checkBox1->isChecked() ? 1 : 0);
}

void Dialog::on_comboBoxRes_currentIndexChanged(const QString &arg1) {
    closeDevice();
    int width = 0;
    int height = 0;
    if (parseResolution(arg1, width, height))
        openDevice(width, height);
}

void Dialog::on_BT_SelectPath_clicked() {
    const QString folder = QFileDialog::getExistingDirectory(
        this, QCoreApplication::translate("Dialog", "选择目录"), "./", QFileDialog::ShowDirsOnly);
    if (!folder.isEmpty())
        ui->textEdit_path->setText(folder);
}

void Dialog::on_BT_OpenPath_clicked() {
    const QString folder = ui->textEdit_path->text();
    if (folder.isEmpty())
        return;
    // Started directly, so that nothing in the folder's name is ever read by a shell, and
    // detached: some desktops' xdg-open returns only when the file manager closes.
    if (!QProcess::startDetached("xdg-open", {folder}))
        qDebug("xdg-open could not be started");
}

void Dialog::on_toolButton_clicked() {
    const QString fileName = QDateTime::currentDateTime().toString("yyyyMMddHHmmsszzz") +
                             photoExtension(ui->comboBox_format->currentIndex());
    const QString folder = ui->textEdit_path->text();
    const QString path = folder + "/" + fileName;
    QByteArray localPath = path.toLocal8Bit();
    // An empty folder would put the photo in the root directory.
    const int result = folder.isEmpty() ? -1 : camera->captureImage(localPath.data());
    // 0 only for a photo that is complete on the disk.
    if (result != 0) {
        // Device events that came up while the box was open are seen to next.
        inform(QCoreApplication::translate("Dialog", "照片保存失败!"));
        deviceWork.start();
        return;
    }
    ui->listWidget1->insertItem(
        ui->listWidget1->count(),
        new QListWidgetItem(thumbnailIcon(path, thumbnailSize()), fileName));
    ui->listWidget1->item(ui->listWidget1->count() - 1)->setData(Qt::UserRole, path);
    ui->listWidget1->scrollToBottom();
}

void Dialog::on_comboBoxDev_currentIndexChanged(int) {
    if (!isReady)
        return;
    closeDevice();
    {
        // Filled without running the resolution handler: the first entry is opened once,
        // below, rather than opened, closed and opened again.
        const QSignalBlocker quiet(ui->comboBoxRes);
        ui->comboBoxRes->clear();
        fillResolutions();
    }
    on_pushButton_2_clicked();
}

void Dialog::on_Dialog_destroyed() {
    // When the window is deleted, destroyed() comes from the base class's destructor, and
    // Qt no longer calls a Dialog slot then: the destructor's own close is the one that acts.
    camera->closeCamera();
}

void Dialog::on_checkBox2_clicked() {
    camera->SetDelBlackEdge(ui->checkBox2->isChecked());
}

// Appends the current device's sizes to the resolution list, as width*height. Returns the
// row of the last 2592*1944 entry, or 0 when there is none.
int Dialog::fillResolutions() {
    const int sizes = camera->getCameraResolutionCount(ui->comboBoxDev->currentIndex());
    int preferred = 0;
    for (int j = 0; j < sizes; ++j) {
        int width = 0;
        int height = 0;
        if (!camera->getCameraResolution(j, width, height))
            continue;
        ui->comboBoxRes->addItem(sizeText(width, height));
        if (width == 2592 && height == 1944)
            preferred = ui->comboBoxRes->count() - 1;
    }
    // A camera that cannot be opened lists no sizes; the user is told why.
    if (sizes == 0 && camera->openError != 0)
        tell(openFailureText(camera->openError));
    return preferred;
}

// Appends the names of the first count devices of the last scan to the device list.
void Dialog::appendDevices(int count) {
    for (int i = 0; i < count; ++i) {
        const char *name = camera->getCameraName(i);
        listedNodes << QString::fromStdString(devices[i]);
        ui->comboBoxDev->addItem(name ? QString::fromUtf8(name) : QString());
    }
}

// Opens the current device at width x height; a failure is told once the handler is done.
void Dialog::openDevice(int width, int height) {
    const int row = ui->comboBoxDev->currentIndex();
    if (row < 0)
        return;
    reopened = false;
    if (camera->openCamera(row, width, height) == 0) {
        streaming = {QString::fromStdString(devices[row]), ui->comboBoxDev->itemText(row),
                     QSize(width, height)};
        return;
    }
    tell(openFailureText(camera->openError));
}

void Dialog::closeDevice() {
    camera->closeCamera();
    streaming = Stream();
}

// Shows text in an information box now. The box runs an event loop of its own; device work
// that comes up meanwhile waits until it is closed.
void Dialog::inform(const QString &text) {
    boxShowing = true;
    QMessageBox::information(this, QCoreApplication::translate("Dialog", "提示"), text,
                             QMessageBox::Ok, QMessageBox::NoButton);
    boxShowing = false;
}

// Shows text in an information box once the current handler is done; a text already waiting
// or showing is not repeated.
void Dialog::tell(const QString &text) {
    if (!pendingTexts.contains(text))
        pendingTexts << text;
    deviceWork.start();
}

// ---- Cameras that come and go ----

void Dialog::startDeviceMonitor() {
    udevContext.reset(udev_new());
    if (udevContext)
        deviceMonitor.reset(udev_monitor_new_from_netlink(udevContext.get(), "udev"));
    udev_monitor *const monitor = deviceMonitor.get();
    if (!monitor ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor, "video4linux", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor) < 0) {
        qDebug("udev monitor unavailable: cameras plugged in later are not noticed");
        deviceMonitor.reset();
        return;
    }
    const int descriptor = udev_monitor_get_fd(monitor);
    // Reading until nothing is left must never block the window.
    fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK);
    deviceNotifier = std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Read);
    connect(deviceNotifier.get(), &QSocketNotifier::activated, this, &Dialog::readDeviceEvents);
}

void Dialog::readDeviceEvents() {
    while (udev_device *device = udev_monitor_receive_device(deviceMonitor.get())) {
        const char *action = udev_device_get_action(device);
        const char *node = udev_device_get_devnode(device);
        qDebug("device %s: %s", action ? action : "?", node ? node : "?");
        if (action && (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0))
            rescanPending = true;
        // A node that went and came back before the next scan (while a box was open) is a new
        // camera all the same.
        if (action && node && std::strcmp(action, "remove") == 0)
            removedNodes << QString::fromUtf8(node);
        udev_device_unref(device);
    }
    if (rescanPending)
        deviceWork.start();
}

void Dialog::grabThreadEnded() {
    // closeCamera clears running before it stops the thread: a thread that ends with the
    // flag still set ended on its own.
    if (camera->running) {
        grabEndPending = true;
        deviceWork.start();
    }
}

// Device events, the grab thread's own end and the boxes, one at a time. A box runs an event
// loop of its own: what arrives meanwhile waits for it to close.
void Dialog::doDeviceWork() {
    if (!isReady || boxShowing)
        return;
    for (;;) {
        if (grabEndPending) {
            grabEndPending = false;
            if (camera->running && !camera->isRunning())
                streamEnded(camera->grabError);
        }
        if (rescanPending) {
            rescanPending = false;
            refreshDevices();
            continue;
        }
        if (pendingTexts.isEmpty())
            return;
        inform(pendingTexts.first());
        pendingTexts.removeFirst();
    }
}

// The stream stopped without the window asking: the camera is closed, and its last frame is
// not left looking live. An unplugged camera is told and resumes when it comes back; any other
// lost stream (failed dequeue, bad buffer, nothing whole from the camera for a while) opens the
// same camera at the same size once more, and is told when that fails or the reopened stream
// is lost before it delivered a whole frame.
void Dialog::streamEnded(int error) {
    const Stream ended = streaming;
    if (camera->wholeFrameSeen)
        reopened = false;
    closeDevice();
    ui->lb->clear();
    ui->lb->setAttribute(Qt::WA_OpaquePaintEvent, false);
    // The grab thread has stopped, so all its previews are queued already: they are dropped until
    // this call, queued after them, comes up.
    droppingEndedPreviews = true;
    QMetaObject::invokeMethod(
        this, [this] { droppingEndedPreviews = false; }, Qt::QueuedConnection);
    if (error == ENODEV) {
        lost = ended;
        tell(QCoreApplication::translate("Dialog", "设备已断开!"));
        return;
    }
    if (ended.node.isEmpty())
        return;
    const int row = listedNodes.indexOf(ended.node);
    if (!reopened && row >= 0) {
        qDebug("stream lost, opening %s again", qPrintable(ended.node));
        reopened = true;
        if (camera->openCamera(row, ended.size.width(), ended.size.height()) == 0) {
            streaming = ended;
            return;
        }
    }
    reopened = false;
    tell(QCoreApplication::translate("Dialog", "打开设备失败!"));
}

// Scans again after a camera came or went. A stream whose camera is gone ends; the camera
// that was lost resumes when it comes back, and one plugged in while nothing streams opens.
void Dialog::refreshDevices() {
    const QStringList before = listedNodes;
    const QString current = before.value(ui->comboBoxDev->currentIndex());
    const int count = std::max(camera->getDeviceCount(), 0);
    QStringList nodes;
    for (int i = 0; i < count; ++i)
        nodes << QString::fromStdString(devices[i]);
    const QStringList removed = removedNodes;
    removedNodes.clear();
    if (!streaming.node.isEmpty() && !nodes.contains(streaming.node))
        streamEnded(ENODEV);

    {
        const QSignalBlocker quiet(ui->comboBoxDev);
        ui->comboBoxDev->clear();
        listedNodes.clear();
        appendDevices(count);
        if (!streaming.node.isEmpty())
            ui->comboBoxDev->setCurrentIndex(listedNodes.indexOf(streaming.node));
    }
    if (!streaming.node.isEmpty())
        return;

    QString added;
    for (const QString &node : nodes)
        if ((!before.contains(node) || removed.contains(node)) &&
            (added.isEmpty() || node == lost.node))
            added = node;
    if (!added.isEmpty()) {
        const int row = listedNodes.indexOf(added);
        QSize size;
        if (added == lost.node && ui->comboBoxDev->itemText(row) == lost.name) {
            size = lost.size;
            lost = Stream();
        }
        selectDevice(row, size, true);
        return;
    }
    const int kept = listedNodes.indexOf(current);
    if (kept >= 0) {
        const QSignalBlocker quiet(ui->comboBoxDev);
        ui->comboBoxDev->setCurrentIndex(kept);
    } else {
        selectDevice(listedNodes.isEmpty() ? -1 : 0, QSize(), false);
    }
}

// Makes row the current device and lists its sizes, wanted current when it has it and the
// preferred one otherwise; opens it when asked to.
void Dialog::selectDevice(int row, QSize wanted, bool open) {
    closeDevice();
    {
        const QSignalBlocker quiet(ui->comboBoxDev);
        ui->comboBoxDev->setCurrentIndex(row);
    }
    {
        const QSignalBlocker quiet(ui->comboBoxRes);
        ui->comboBoxRes->clear();
        if (row < 0)
            return;
        int entry = fillResolutions();
        const int wantedEntry =
            wanted.isValid() ? ui->comboBoxRes->findText(sizeText(wanted.width(), wanted.height()))
                             : -1;
        if (wantedEntry >= 0)
            entry = wantedEntry;
        ui->comboBoxRes->setCurrentIndex(entry);
    }
    if (open)
        on_pushButton_2_clicked();
}

// ---- The thumbnail list's menu ----

// position is in the list's viewport, for the mouse and for the menu key alike (the key's
// request comes at the current entry).
void Dialog::showThumbnailMenu(const QPoint &position) {
    QListWidget *const list = ui->listWidget1;
    const QListWidgetItem *const item = list->itemAt(position);
    QMenu menu(this);
    QAction *const open = menu.addAction(QCoreApplication::translate("Dialog", "打开"));
    open->setEnabled(item != nullptr);
    QAction *const pdf = menu.addAction(QCoreApplication::translate("Dialog", "生成PDF…"));
    pdf->setEnabled(list->count() > 0);
    const QString path = item ? item->data(Qt::UserRole).toString() : QString();
    QAction *const chosen = menu.exec(list->viewport()->mapToGlobal(position));
    if (chosen == open && !path.isEmpty()) {
        // Detached: the window goes on while the viewer starts; no shell reads the name.
        QProcess::startDetached("xdg-open", {path});
    } else if (chosen == pdf) {
        makePdf(photosForPdf());
    }
}

// The photos of a PDF, in list order: the selected ones when several are, otherwise all.
QStringList Dialog::photosForPdf() const {
    const QListWidget *const list = ui->listWidget1;
    const bool selectedOnly = list->selectedItems().size() > 1;
    QStringList photos;
    for (int row = 0; row < list->count(); ++row) {
        const QListWidgetItem *const item = list->item(row);
        if (!selectedOnly || item->isSelected())
            photos << item->data(Qt::UserRole).toString();
    }
    return photos;
}

void Dialog::makePdf(const QStringList &photos) {
    if (photos.isEmpty())
        return;
    QFileDialog chooser(this, QCoreApplication::translate("Dialog", "生成PDF"),
                        ui->textEdit_path->text(), "PDF (*.pdf)");
    chooser.setAcceptMode(QFileDialog::AcceptSave);
    chooser.setDefaultSuffix("pdf");
    chooser.selectFile(QDateTime::currentDateTime().toString("yyyyMMddHHmmsszzz") + ".pdf");
    if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty())
        return;
    const QString target = chooser.selectedFiles().first();

    std::vector<std::string> paths;
    for (const QString &photo : photos)
        paths.push_back(photo.toLocal8Bit().toStdString());
    // Shown only when the PDF takes a while; cancelling leaves no file.
    QProgressDialog progress(QCoreApplication::translate("Dialog", "正在生成PDF…"),
                             QCoreApplication::translate("Dialog", "取消"), 0,
                             int(paths.size()) + 1, this);
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(500);
    const PdfResult result =
        writePhotosPdf(target.toLocal8Bit().toStdString(), paths, [&progress](size_t done) {
            progress.setValue(int(done));
            return !progress.wasCanceled();
        });
    progress.reset();
    if (result.status == PdfResult::Cancelled)
        return;

    QStringList lines;
    if (result.status != PdfResult::Written)
        lines << QCoreApplication::translate("Dialog", "PDF保存失败!");
    if (!result.skipped.empty()) {
        lines << QCoreApplication::translate("Dialog", "以下照片已删除或已损坏，未放入PDF:");
        for (const std::string &skipped : result.skipped)
            lines << QFileInfo(QString::fromLocal8Bit(skipped.c_str())).fileName();
    }
    if (lines.isEmpty())
        return;
    inform(lines.join("\n"));
    // Device events that came up while the box was open are seen to next.
    deviceWork.start();
}

// The save folder is "Image" in the home directory that the password database gives for the
// real user; the environment is not consulted.
void Dialog::prepareSaveFolder() {
    const uid_t uid = getuid();
    const passwd *entry = getpwuid(uid);
    if (!entry) {
        // No home to put the folder in: the path stays empty until the user chooses one.
        qDebug("no password entry for uid %u, no save folder", static_cast<unsigned>(uid));
        return;
    }
    const QString path = QString::fromUtf8(entry->pw_dir) + "/Image";
    const QByteArray bytes = path.toUtf8();
    // A folder that cannot be made shows later, when a photo cannot be written there.
    if (access(bytes.constData(), F_OK) != 0 && mkdir(bytes.constData(), 0755) != 0) {
        const int error = errno;
        qDebug("mkdir %s failed %d(%s)", bytes.constData(), error, std::strerror(error));
    }
    // What a killed run was writing there is no photo.
    removeStaleTemporaryFiles(bytes.toStdString());
    ui->textEdit_path->setText(path);
}
