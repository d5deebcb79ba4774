// "非对称密钥管理": the RSA and SM2/ECC key pairs of the machine.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/keys/asymmetric_flows.h"

namespace Ui {
class CKeyAsymMngDlg;
}

namespace keldor {

class CKeyAsymMngDlg : public QDialog {
    Q_OBJECT
public:
    // The windows this one opens that live in other parts of the console; a button whose window is
    // not installed stays hidden.
    struct Openers {
        // The key permission dialog for a key (index, algorithm text): true when it ended with OK,
        // *pinEntered telling whether a PIN was set.
        std::function<bool(QWidget* parent, int index, const std::string& algorithm, bool* pinEntered)> keyPin;
        // The private key file import: true when it ended with OK.
        std::function<bool(QWidget* parent)> importFile;
        // The certificate request, with the chosen RSA key's index or 0 for none.
        std::function<void(QWidget* parent, int index)> certRequest;
    };

    CKeyAsymMngDlg(SessionState& session, UiPort& ui, Openers openers, QWidget* parent = nullptr);
    ~CKeyAsymMngDlg() override;

    uint32_t Refresh();
    // Shows rows without asking the machine (pictures of the window).
    void SetRows(std::vector<keys::AsymmetricRow> rows) {
        rows_ = std::move(rows);
        Fill();
    }
    const std::vector<keys::AsymmetricRow>& Rows() const { return rows_; }

private:
    bool WideLabel() const;
    std::vector<int> SelectedRows() const;
    void Fill();
    void RefreshAfter();
    void OpenGenerate();
    void DeleteSelected();
    void ClearAll();
    void SetPins();
    void ImportFile();
    void CertRequest();

    std::unique_ptr<Ui::CKeyAsymMngDlg> m_ui;
    SessionState& session_;
    UiPort& ui_;
    Openers openers_;
    std::vector<keys::AsymmetricRow> rows_;
};

}  // namespace keldor
