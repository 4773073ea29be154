#ifndef DIALOG_H
#define DIALOG_H

#include <QDialog>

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
    void listWidgetClicked(QListWidgetItem *item);

private:
    void prepareSaveFolder();

    std::unique_ptr<Ui_Dialog> ui;
    ImageCamera *camera = nullptr;
    bool isReady = false;
};

#endif // DIALOG_H
