#include "schedule.h"

Schedule::Schedule(QWidget *parent) : QDialog(parent) {}

void Schedule::test_view_progress(bool) {}
void Schedule::solt_scanNum(int) {}
void Schedule::solt_invalid_path() {}
void Schedule::solt_sane_status_unsupported() {}
void Schedule::solt_sane_status_cancelled() {}
void Schedule::solt_sane_status_device_busy() {}
void Schedule::solt_sane_status_inval() {}
void Schedule::solt_sane_status_eof() {}
void Schedule::solt_sane_status_jammed() {}
void Schedule::solt_sane_status_no_docs() {}
void Schedule::solt_sane_status_cover_open() {}
void Schedule::solt_sane_status_io_error() {}
void Schedule::solt_sane_status_no_mem() {}
void Schedule::solt_sane_status_access_denied() {}
