// "成份合成对称密钥": custodians type two to six components one after another in the shared wizard
// frame; the machine composes the key, and the result dialog shows it.
#pragma once

#include <QComboBox>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <memory>
#include <vector>

#include "console/dmk/dialogs/main_wizard.h"
#include "console/keys/symmetric_flows.h"

namespace keldor {

// What the wizard collects; its components are wiped with it.
struct ComposeRun {
    keys::ComposeAttributes attributes;
    std::vector<secret::Bytes> components = std::vector<secret::Bytes>(6);
};

// The attribute page: type, algorithm, count, and where the key goes.
class CKeySymmCmps1Dlg : public CDmkPage {
    Q_OBJECT
public:
    explicit CKeySymmCmps1Dlg(ComposeRun& run);
    void initializePage() override;
    bool validatePage() override;

    QComboBox* typeCombo;
    QComboBox* algorithmCombo;
    QComboBox* countCombo;
    QCheckBox* storeCheck;
    QLineEdit* indexEdit;
    QLineEdit* labelEdit;

private:
    ComposeRun& run_;
};

// Component page k (1 to 6): the component typed twice.
class CKeySymmCmps2Dlg : public CDmkPage {
    Q_OBJECT
public:
    CKeySymmCmps2Dlg(ComposeRun& run, int number);
    void initializePage() override;
    void cleanupPage() override;
    bool validatePage() override;
    int nextId() const override;
    void ClearSecrets() override;

    QLabel* captionLabel;
    QLineEdit* componentEdit;
    QLineEdit* confirmEdit;

private:
    ComposeRun& run_;
    int number_;
};

// The result: the key under the LMK and its check value, or the failure.
class CKeySymmCmps3Dlg : public QDialog {
    Q_OBJECT
public:
    CKeySymmCmps3Dlg(uint32_t status, const keys::GeneratedKey& key, QWidget* parent = nullptr);
};

// The wizard itself, its pages reading and filling run.
std::unique_ptr<CMainWizard> MakeSymmetricCompositionWizard(dmk::Context& c, ComposeRun& run, QWidget* parent);

// The whole composition after the gate: the wizard, the occupied-index question, the request, the
// result dialog and the closing line.
void RunSymmetricComposition(dmk::Context& c, QWidget* parent);

}  // namespace keldor
