/*
 * Lets the person pick a date and time, starting from the machine's clock when it could be read,
 * and sends them through ResetDeviceTime; the dialog closes only when the machine took the time.
 */
#include "console/device/dialogs/dev_date_time_dlg.h"

#include <QDateTime>
#include <QStyle>

#include "ui_dev_date_time_dlg.h"

namespace keldor {

CDevDateTimeDlg::CDevDateTimeDlg(UiPort& ui, SessionState& s, std::optional<cmd::DeviceTime> shown, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::CDevDateTimeDlg>()), ui_(ui), s_(s) {
    m_ui->setupUi(this);
    // Four digits of year are all the clock command carries.
    m_ui->dateCalendar->setDateRange(QDate(1, 1, 1), QDate(9999, 12, 31));
    m_ui->pictureLabel->setPixmap(style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(64, 64));
    QDateTime now = QDateTime::currentDateTime();
    QDate date = now.date();
    QTime time = now.time();
    // If the machine's date or time is invalid to Qt, that widget is left as the form set it up,
    // not at the workstation's value.
    if (shown) {
        date = QDate(shown->year, shown->month, shown->day);
        time = QTime(shown->hour, shown->minute, shown->second);
    }
    if (date.isValid()) m_ui->dateCalendar->setSelectedDate(date);
    if (time.isValid()) m_ui->timeEdit->setTime(time);
    connect(m_ui->resetButton, &QPushButton::clicked, this, &CDevDateTimeDlg::Reset);
    connect(m_ui->closeButton, &QPushButton::clicked, this, &QDialog::reject);
}

CDevDateTimeDlg::~CDevDateTimeDlg() = default;

void CDevDateTimeDlg::Run(UiPort& ui, SessionState& s, QWidget* parent) {
    CDevDateTimeDlg dlg(ui, s, device::ReadDeviceTime(ui, s), parent);
    dlg.exec();
}

void CDevDateTimeDlg::Reset() {
    QDate d = m_ui->dateCalendar->selectedDate();
    QTime t = m_ui->timeEdit->time();
    cmd::DeviceTime time{d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second()};
    // On failure ResetDeviceTime has already shown the error, and the dialog stays open for
    // another try.
    if (device::ResetDeviceTime(ui_, s_, time)) accept();
}

}  // namespace keldor
