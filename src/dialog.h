#ifndef DIALOG_H
#define DIALOG_H

#include <QDialog>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>

class ImageCamera;
class QListWidgetItem;
class QPoint;
class QSocketNotifier;
class Ui_Dialog;
struct udev;
struct udev_monitor;

class Dialog : public QDialog {
    Q_OBJECT

public:
    explicit Dialog(QWidget *parent = nullptr);
    ~Dialog() override;

public slots:
    void showImg(QPixmap &img);
    void listWidgetClicked(QListWidgetItem *item);

private slots:
    // Connected by name to the form's widgets and to the window's own destroyed().
    void on_pushButton_2_clicked();
    void on_pushButton_3_clicked();
    void on_checkBox1_clicked();
    void on_comboBoxRes_currentIndexChanged(const QString &arg1);
    void on_BT_SelectPath_clicked();
    void on_BT_OpenPath_clicked();
    void on_toolButton_clicked();
    void on_comboBoxDev_currentIndexChanged(int index);
    void on_Dialog_destroyed();
    void on_checkBox2_clicked();

private:
    // A camera the window streams from: its node, its name in the list, the size it runs at.
    struct Stream {
        QString node;
        QString name;
        QSize size;
    };
    struct UdevUnref {
        void operator()(udev *p) const;
        void operator()(udev_monitor *p) const;
    };

    // The thumbnail list's menu: open a photo, make a PDF of the photos.
    void showThumbnailMenu(const QPoint &position);
    QStringList photosForPdf() const;
    void makePdf(const QStringList &photos);

    void prepareSaveFolder();
    QSize thumbnailSize() const;
    int fillResolutions();
    void appendDevices(int count);

    void openDevice(int width, int height);
    void closeDevice();
    void inform(const QString &text);
    void tell(const QString &text);

    void startDeviceMonitor();
    void readDeviceEvents();
    void grabThreadEnded();
    void doDeviceWork();
    void refreshDevices();
    void streamEnded(int error);
    void selectDevice(int row, QSize wanted, bool open);

    std::unique_ptr<Ui_Dialog> ui;
    ImageCamera *camera = nullptr;
    bool isReady = false;

    // Nodes of the device list's rows, as the last scan gave them.
    QStringList listedNodes;
    Stream streaming; // node empty while nothing streams
    Stream lost;      // the camera unplugged while it streamed, resumed when it comes back
    // Whether the stream was opened again after it was lost, with no whole frame since.
    bool reopened = false;
    // Set from a lost stream's end until the previews it had queued are past.
    bool droppingEndedPreviews = false;

    // Device events, the grab thread's own end and the boxes are handled one at a time from
    // the event loop, never inside a handler or a box's own loop.
    QTimer deviceWork;
    bool rescanPending = false;
    bool grabEndPending = false;
    bool boxShowing = false;
    QStringList pendingTexts;
    QStringList removedNodes; // nodes udev removed since the last scan

    std::unique_ptr<udev, UdevUnref> udevContext;
    std::unique_ptr<udev_monitor, UdevUnref> deviceMonitor;
    std::unique_ptr<QSocketNotifier> deviceNotifier;
};

#endif // DIALOG_H
