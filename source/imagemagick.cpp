#include "imagemagick.h"

imagemagick::imagemagick(QWidget *parent) : QMainWindow(parent) {}
