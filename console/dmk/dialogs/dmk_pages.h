// The pages of the initialization, authorization and export wizards: thin over the flows of
// console/dmk. Widgets carry object names the tests find them by.
#pragma once

#include <QButtonGroup>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <array>

#include "console/dmk/dialogs/main_wizard.h"
#include "console/dmk/dmk_tables.h"
#include "console/dmk/init_flows.h"
#include "console/dmk/role_key.h"

namespace keldor {

// The count of components (first and restore initialization).
class CComponentCountPage : public CDmkPage {
    Q_OBJECT
public:
    CComponentCountPage(const QString& title, const QString& prompt);
    void initializePage() override;
    bool validatePage() override;
    QLineEdit* countEdit = nullptr;
};
class CLmkInit1Dlg : public CComponentCountPage {
    Q_OBJECT
public:
    CLmkInit1Dlg() : CComponentCountPage("原始初始化 - 第一步", "请输入成份数目：") {}
};
class CLmkImp1Dlg : public CComponentCountPage {
    Q_OBJECT
public:
    CLmkImp1Dlg() : CComponentCountPage("恢复初始化 - 第一步", "请输入成份UKEY数目：") {}
};

// First initialization: making the component keys from typed or random secrets.
class CLmkInit2Dlg : public CDmkPage {
    Q_OBJECT
public:
    CLmkInit2Dlg();
    void initializePage() override;
    void cleanupPage() override;
    bool validatePage() override;
    void ClearSecrets() override;
    QLabel* numberLabel = nullptr;
    QLineEdit* secretEdit = nullptr;
    QLineEdit* confirmEdit = nullptr;
    QPushButton* randomButton = nullptr;
    QPushButton* makeButton = nullptr;

private:
    void Make();
    dmk::RoleKeyRun run_{RoleCode(UKeyRole::DmkComponent)};
};

// Importing the components (first step 3, restore step 2).
class CImportPage : public CDmkPage {
    Q_OBJECT
public:
    CImportPage(dmk::InitKind kind, const QString& title, const QString& buttonText);
    void initializePage() override;
    QLabel* numberLabel = nullptr;
    QPushButton* importButton = nullptr;

private:
    void Import();
    void ShowNumber();
    dmk::InitKind kind_;
};
class CLmkInit3Dlg : public CImportPage {
    Q_OBJECT
public:
    CLmkInit3Dlg() : CImportPage(dmk::InitKind::First, "原始初始化 - 第三步", "导入成份") {}
};
class CLmkImp2Dlg : public CImportPage {
    Q_OBJECT
public:
    CLmkImp2Dlg() : CImportPage(dmk::InitKind::Restore, "恢复初始化 - 第二步", "导入成份UKEY") {}
};

// Composing the DMK.
class CComposePage : public CDmkPage {
    Q_OBJECT
public:
    explicit CComposePage(const QString& title);
    void initializePage() override;
    bool validatePage() override;
    QRadioButton* makeRadio = nullptr;
    QRadioButton* skipRadio = nullptr;
    QPushButton* composeButton = nullptr;
};
class CLmkInit4Dlg : public CComposePage {
    Q_OBJECT
public:
    CLmkInit4Dlg() : CComposePage("原始初始化 - 第四步") {}
};
class CLmkImp3Dlg : public CComposePage {
    Q_OBJECT
public:
    CLmkImp3Dlg() : CComposePage("恢复初始化 - 第三步") {}
};

// The authorization mechanism.
class CMechanismPage : public CDmkPage {
    Q_OBJECT
public:
    explicit CMechanismPage(const QString& title);
    void initializePage() override;
    bool validatePage() override;
    QComboBox* mechanismCombo = nullptr;
};
class CLmkInit5Dlg : public CMechanismPage {
    Q_OBJECT
public:
    CLmkInit5Dlg() : CMechanismPage("原始初始化 - 第五步") {}
};
class CLmkTest2Dlg : public CMechanismPage {
    Q_OBJECT
public:
    CLmkTest2Dlg() : CMechanismPage("出厂初始化 - 第二步") {}
};

// Making the authorization keys.
class CAuthKeyPage : public CDmkPage {
    Q_OBJECT
public:
    CAuthKeyPage(const QString& title, const QString& buttonText, bool factory);
    void initializePage() override;
    bool validatePage() override;
    int nextId() const override { return -1; }
    QLabel* titleLabel = nullptr;
    QLabel* promptLabel = nullptr;
    QPushButton* makeButton = nullptr;

private:
    void Make();
    void Show(const dmk::AuthKeyPage& page);
    bool factory_;
    dmk::RoleKeyRun run_{RoleCode(UKeyRole::Authorization)};
};
class CLmkInit6Dlg : public CAuthKeyPage {
    Q_OBJECT
public:
    CLmkInit6Dlg() : CAuthKeyPage("原始初始化 - 第六步", "制作授权卡", false) {}
};
class CLmkImp5Dlg : public CAuthKeyPage {
    Q_OBJECT
public:
    CLmkImp5Dlg() : CAuthKeyPage("恢复初始化 - 第五步", "制作授权卡", false) {}
};
class CLmkTest3Dlg : public CAuthKeyPage {
    Q_OBJECT
public:
    CLmkTest3Dlg() : CAuthKeyPage("出厂初始化 - 第三步", "制作授权UKEY", true) {}
};

// Restore step 4: synchronise the authorization or make new keys.
class CLmkImp4Dlg : public CDmkPage {
    Q_OBJECT
public:
    CLmkImp4Dlg(int syncPageId, int makePageId);
    void initializePage() override;
    bool validatePage() override;
    int nextId() const override;
    QRadioButton* syncRadio = nullptr;
    QRadioButton* newRadio = nullptr;
    QComboBox* mechanismCombo = nullptr;

private:
    int syncPageId_;
    int makePageId_;
};

// Restore step 5 (synchronisation).
class CLmkImp6Dlg : public CDmkPage {
    Q_OBJECT
public:
    CLmkImp6Dlg();
    void initializePage() override;
    int nextId() const override { return -1; }
    QPushButton* syncButton = nullptr;
};

// Factory step 1.
class CLmkTest1Dlg : public CDmkPage {
    Q_OBJECT
public:
    CLmkTest1Dlg();
    void initializePage() override;
    bool validatePage() override;
};

// Operator authorization: one page per key to verify, then the categories.
class CAuthVrfyCardDlg : public CDmkPage {
    Q_OBJECT
public:
    CAuthVrfyCardDlg();
    void initializePage() override;
    bool validatePage() override;
    QLabel* mechanismLabel = nullptr;
    QLabel* promptLabel = nullptr;
};

class CAuthCategoryDlg : public CDmkPage {
    Q_OBJECT
public:
    CAuthCategoryDlg();
    void initializePage() override;
    bool validatePage() override;
    int nextId() const override { return -1; }
    std::array<QComboBox*, dmk::kCategoryCount> combos{};
    std::array<QLabel*, dmk::kCategoryCount> hints{};
};

// DMK export, the count.
class CDevExportDMKDlg : public CDmkPage {
    Q_OBJECT
public:
    CDevExportDMKDlg();
    void initializePage() override;
    bool validatePage() override;
    QLineEdit* countEdit = nullptr;
};

// "UKEY操作": one key per press of "下一步". The operation decides what the page does with the key:
// a DMK component of the export, or a piece of a key backup or restore (a backup-key share k, a
// key-storage UKey written or read). The backup operations work on the frame's backup or restore run.
class CIcOprDlg : public CDmkPage {
    Q_OBJECT
public:
    enum class Operation { ExportDmk, MakeShare, ReadShare, WriteStorage, ReadStorage };
    // number: the share k of MakeShare and ReadShare.
    explicit CIcOprDlg(Operation operation, int number = 0);
    void initializePage() override;
    bool validatePage() override;
    bool BackStays() override;
    int nextId() const override;
    Operation Kind() const { return operation_; }
    QLabel* headingLabel = nullptr;
    QLabel* promptLabel = nullptr;
    QLabel* hintLabel = nullptr;
    QLineEdit* pinEdit = nullptr;

private:
    void Show();
    Operation operation_;
    int number_;
    dmk::RoleKeyRun run_{RoleCode(UKeyRole::DmkComponent)};
};

}  // namespace keldor
