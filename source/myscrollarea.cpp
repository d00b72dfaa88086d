#include "myscrollarea.h"

MyScrollArea::MyScrollArea(QWidget *parent) : QScrollArea(parent) {}

void MyScrollArea::setScrollBar(int, int) {}
