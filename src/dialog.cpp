#include "dialog.h"

#include "imagecamera.h"
#include "ui_dialog.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QFileDialog>
#include <QFont>
#include <QIcon>
#include <QListWidgetItem>
#include <QMessageBox>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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

} // namespace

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

    prepareSaveFolder();

    for (const char *format : {"jpg", "bmp", "png", "tif"})
        ui->comboBox_format->addItem(QString::fromLatin1(format));

    camera = new ImageCamera(this);
    isReady = false;
    const int count = camera->getDeviceCount();
    if (count > 0) {
        for (int i = 0; i < count; ++i) {
            const char *name = camera->getCameraName(i);
            ui->comboBoxDev->addItem(name ? QString::fromUtf8(name) : QString());
        }
        ui->comboBoxRes->clear();
        // Each entry made current here runs the resolution handler, which opens the camera.
        ui->comboBoxRes->setCurrentIndex(fillResolutions());
    } else {
        QMessageBox::information(this, QCoreApplication::translate("Dialog", "提示"),
                                 QCoreApplication::translate("Dialog", "未发现合适的设备!"),
                                 QMessageBox::Ok, QMessageBox::NoButton);
    }
    isReady = true;

    // The queued signal carries its argument by the name "QPixmap&".
    qRegisterMetaType<QPixmap>("QPixmap&");
    connect(camera, &ImageCamera::image, this, &Dialog::showImg, Qt::QueuedConnection);
}

Dialog::~Dialog() {
    // The grab thread must be gone before the widgets it delivers to.
    camera->closeCamera();
}

void Dialog::showImg(QPixmap &img) {
    ui->lb->setPixmap(img);
}

void Dialog::listWidgetClicked(QListWidgetItem *) {}

void Dialog::on_pushButton_2_clicked() {
    if (ui->comboBoxDev->count() == 0)
        return;
    int width = 0;
    int height = 0;
    if (!parseResolution(ui->comboBoxRes->currentText(), width, height))
        return;
    camera->closeCamera();
    camera->openCamera(ui->comboBoxDev->currentIndex(), width, height);
}

void Dialog::on_pushButton_3_clicked() {
    camera->closeCamera();
}

void Dialog::on_checkBox1_clicked() {
    camera->SetCutType(ui->checkBox1->isChecked() ? 1 : 0);
}

void Dialog::on_comboBoxRes_currentIndexChanged(const QString &arg1) {
    camera->closeCamera();
    int width = 0;
    int height = 0;
    if (parseResolution(arg1, width, height))
        camera->openCamera(ui->comboBoxDev->currentIndex(), width, height);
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
    // Started directly, so that nothing in the folder's name is ever read by a shell.
    QProcess opener;
    opener.start("xdg-open", {folder});
    opener.waitForFinished(-1);
}

void Dialog::on_toolButton_clicked() {
    const QString fileName = QDateTime::currentDateTime().toString("yyyyMMddHHmmsszzz") +
                             photoExtension(ui->comboBox_format->currentIndex());
    const QString path = ui->textEdit_path->text() + "/" + fileName;
    QByteArray localPath = path.toLocal8Bit();
    const int result = camera->captureImage(localPath.data());
    if (result != 0 || access(localPath.constData(), F_OK) != 0) {
        QMessageBox::information(this, QCoreApplication::translate("Dialog", "提示"),
                                 QCoreApplication::translate("Dialog", "照片保存失败!"));
        return;
    }
    ui->listWidget1->insertItem(ui->listWidget1->count(),
                                new QListWidgetItem(QIcon(path), fileName));
    ui->listWidget1->scrollToBottom();
}

void Dialog::on_comboBoxDev_currentIndexChanged(int) {
    if (!isReady)
        return;
    camera->closeCamera();
    // Clearing and refilling run the resolution handler: the first entry is opened, then
    // opened once more below.
    ui->comboBoxRes->clear();
    fillResolutions();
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
        ui->comboBoxRes->addItem(QString::number(width) + "*" + QString::number(height));
        if (width == 2592 && height == 1944)
            preferred = ui->comboBoxRes->count() - 1;
    }
    return preferred;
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
    ui->textEdit_path->setText(path);
}
