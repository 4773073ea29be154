#include "dialog.h"

#include "imagecamera.h"
#include "ui_dialog.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFont>
#include <QIcon>
#include <QMessageBox>
#include <QString>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
        const int sizes = camera->getCameraResolutionCount(ui->comboBoxDev->currentIndex());
        int preferred = 0;
        for (int j = 0; j < sizes; ++j) {
            int width = 0;
            int height = 0;
            if (!camera->getCameraResolution(j, width, height))
                continue;
            ui->comboBoxRes->addItem(QString::number(width) + "*" + QString::number(height));
            if (width == 2592 && height == 1944)
                preferred = j;
        }
        ui->comboBoxRes->setCurrentIndex(preferred);
    } else {
        QMessageBox::information(this, QCoreApplication::translate("Dialog", "提示"),
                                 QCoreApplication::translate("Dialog", "未发现合适的设备!"),
                                 QMessageBox::Ok, QMessageBox::NoButton);
    }
    isReady = true;
}

Dialog::~Dialog() = default;

void Dialog::listWidgetClicked(QListWidgetItem *) {}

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
