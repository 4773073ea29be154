#ifndef DIALOG_H
#define DIALOG_H

#include <QDialog>
#include <QPixmap>
#include <QString>

#include <memory>

class ImageCamera;
class QListWidgetItem;
class Ui_Dialog;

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
    void prepareSaveFolder();
    int fillResolutions();

    std::unique_ptr<Ui_Dialog> ui;
    ImageCamera *camera = nullptr;
    bool isReady = false;
};

#endif // DIALOG_H
