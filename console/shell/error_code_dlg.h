// The error-code lookup: type a status code, read where it comes from and what it means.
#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class CErrorCodeDlg;
}

namespace keldor {

class CErrorCodeDlg : public QDialog {
    Q_OBJECT
public:
    explicit CErrorCodeDlg(QWidget* parent = nullptr);
    ~CErrorCodeDlg() override;

private:
    void Lookup();

    std::unique_ptr<Ui::CErrorCodeDlg> m_ui;
};

}  // namespace keldor
