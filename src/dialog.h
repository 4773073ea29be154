#ifndef DIALOG_H
#define DIALOG_H
#endif // DIALOG_H
