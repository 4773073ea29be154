/*
 * Shows one dialog and runs Qt's event loop until it ends.
 */
#include "dialog.h"

#include <QApplication>

int main(int argc, char *argv[]) {
    QApplication application(argc, argv);
    Dialog window;
    window.show();
    return application.exec();
}
