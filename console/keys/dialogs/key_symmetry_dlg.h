// "对称密钥管理": the symmetric keys of the machine, by index, and what can be done to them.
#pragma once

#include <QDialog>
#include <memory>
#include <vector>

#include "console/keys/symmetric_flows.h"
#include "console/ukey/ukey_list.h"

namespace Ui {
class CKeySymmetryDlg;
}

namespace keldor {

class CKeySymmetryDlg : public QDialog {
    Q_OBJECT
public:
    CKeySymmetryDlg(SessionState& session, UiPort& ui, UKeyList& keys, QWidget* parent = nullptr);
    ~CKeySymmetryDlg() override;

    // Rebuilds the list from the machine under a modal progress; the status of the refresh.
    uint32_t Refresh();

    // Shows rows without asking the machine (pictures of the window).
    void SetRows(std::vector<keys::SymmetricRow> rows) {
        rows_ = std::move(rows);
        Fill();
    }

    // The rows as listed (for tests and the list export).
    const std::vector<keys::SymmetricRow>& Rows() const { return rows_; }

private:
    bool WideLabel() const;
    std::vector<int> SelectedIndexes() const;
    void Fill();
    void OpenGenerate();
    void OpenCompose();
    void DeleteSelected();
    void ClearAll();
    void ExportList();
    void OpenZmk(bool exportMode);

    std::unique_ptr<Ui::CKeySymmetryDlg> m_ui;
    SessionState& session_;
    UiPort& ui_;
    UKeyList& keys_;
    std::vector<keys::SymmetricRow> rows_;
};

}  // namespace keldor
