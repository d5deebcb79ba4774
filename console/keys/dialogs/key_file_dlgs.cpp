/*
 * Two dialogs over the key file flows. CPfxImpdlg checks its form, calls ImportKeyFile and shows
 * the public and private key text it gets back. CCertApply fills a request form from either a
 * stored key index or pasted key text and shows the request the machine returns. Both check their
 * fields locally, and Refuse returns false so a check can end its method in a single statement.
 * Both stay open after a success so the result can be read.
 */
#include "console/keys/dialogs/key_file_dlgs.h"

#include <QFileDialog>

#include "console/dmk/dialogs/main_wizard.h"
#include "console/dmk/field_text.h"
#include "console/keys/key_file_flows.h"
#include "console/shell/qt_ui.h"
#include "ui_cert_apply_dlg.h"
#include "ui_pfx_imp_dlg.h"

namespace keldor {

namespace {

// Shows the warning and returns false, so callers can return its result directly.
bool Refuse(UiPort& ui, const std::string& text) {
    ui.ShowMessage(text, UiIcon::Exclamation);
    return false;
}

}  // namespace

CPfxImpdlg::CPfxImpdlg(SessionState& session, UiPort& ui, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::CPfxImpdlg>()), session_(session), ui_(ui) {
    m_ui->setupUi(this);
    auto enableStore = [this](bool on) {
        for (QWidget* w : {static_cast<QWidget*>(m_ui->indexCaption), static_cast<QWidget*>(m_ui->indexEdit),
                           static_cast<QWidget*>(m_ui->labelCaption), static_cast<QWidget*>(m_ui->labelEdit)}) {
            w->setEnabled(on);
        }
    };
    // The index and label fields start disabled and follow the store box from then on.
    enableStore(false);
    connect(m_ui->storeCheck, &QCheckBox::toggled, this, enableStore);
    // The chooser opens where the administrator is; the console's own working folder stays.
    chooseFile = [](QWidget* owner) {
        return QFileDialog::getOpenFileName(owner, "导入私钥文件", QString(), "全部文件(*.*);;*.pfx").toStdString();
    };
    connect(m_ui->browseButton, &QPushButton::clicked, this, [this] {
        // A Cancel returns an empty path, which keeps the path already typed.
        const std::string path = chooseFile(this);
        if (!path.empty()) m_ui->pathEdit->setText(QString::fromStdString(path));
    });
    connect(m_ui->okButton, &QPushButton::clicked, this, [this] { Import(); });
    connect(m_ui->closeButton, &QPushButton::clicked, this, &CPfxImpdlg::reject);
}

CPfxImpdlg::~CPfxImpdlg() = default;

// The close button is also wired here, so after any successful import, closing reports Accepted.
void CPfxImpdlg::reject() {
    // Once a key came in, the manager must refresh: closing ends with OK.
    if (imported_) {
        accept();
    } else {
        QDialog::reject();
    }
}

bool CPfxImpdlg::Import() {
    keys::KeyFileImport form;
    form.store = m_ui->storeCheck->isChecked();
    std::string message;
    // The index (1 to 64) and the label (at most 16 characters) are checked only when the key is
    // stored; otherwise form keeps its defaults.
    if (form.store) {
        const auto index = dmk::IntegerField(m_ui->indexEdit->text().toStdString(), 1, 64, &message);
        if (!index) return Refuse(ui_, message);
        form.index = *index;
        form.label = m_ui->labelEdit->text().toStdString();
        if (message = dmk::LengthMessage(form.label, 16); !message.empty()) return Refuse(ui_, message);
    }
    form.password = FieldSecret(m_ui->passwordEdit);
    // Its length in GBK bytes, counted without a copy that is not wiped.
    secret::Bytes gbk;
    // The limit is on GBK bytes: 20 ASCII characters make 20 bytes and pass, while 17 double-byte
    // characters make 34 and are refused. A failed conversion is refused the same way.
    if (!dmk::SecretToGbk(form.password, &gbk) || gbk.size() > 32) return Refuse(ui_, "输入的字符请不要多于 32 个。");
    form.path = m_ui->pathEdit->text().toStdString();
    keys::ImportedKey key;
    bool ok;
    {
        BusyScope busy("正在导入私钥文件…");
        ok = keys::ImportKeyFile(session_, ui_, form, &key);
    }
    // On failure the shown keys and imported_ stay as they were.
    if (!ok) return false;
    m_ui->publicKeyEdit->setPlainText(QString::fromStdString(key.publicKey));
    m_ui->privateKeyEdit->setPlainText(QString::fromStdString(key.privateKey));
    // imported_ is never reset, so a later failed import does not undo the OK on close.
    imported_ = true;
    return true;
}

CCertApply::CCertApply(SessionState& session, UiPort& ui, int index, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::CCertApply>()), session_(session), ui_(ui) {
    m_ui->setupUi(this);
    m_ui->algorithmCombo->addItem("Sha1WithRsa");
    // A stored key and a pasted key exclude each other: checking the box clears and disables the
    // pasted key text and enables the index.
    auto stored = [this](bool on) {
        m_ui->indexEdit->setEnabled(on);
        m_ui->indexCaption->setEnabled(on);
        if (on) m_ui->keyEdit->clear();
        m_ui->keyEdit->setEnabled(!on);
    };
    connect(m_ui->storedCheck, &QCheckBox::toggled, this, stored);
    m_ui->storedCheck->setChecked(index > 0);
    m_ui->indexEdit->setText(QString::number(index > 0 ? index : 0));
    // setChecked emits toggled only when the state changes, so stored is called directly to set
    // the fields in either case.
    stored(index > 0);
    connect(m_ui->okButton, &QPushButton::clicked, this, [this] { Request(); });
    connect(m_ui->closeButton, &QPushButton::clicked, this, &QDialog::reject);
}

CCertApply::~CCertApply() = default;

bool CCertApply::Request() {
    keys::CertRequestForm form;
    form.subject = m_ui->subjectEdit->text().toStdString();
    form.useStored = m_ui->storedCheck->isChecked();
    std::string message;
    if (form.useStored) {
        // Here the index range starts at 0, unlike the 1 to 64 of the import.
        const auto index = dmk::IntegerField(m_ui->indexEdit->text().toStdString(), 0, 64, &message);
        if (!index) return Refuse(ui_, message);
        form.index = *index;
    }
    form.keyUnderLmk = m_ui->keyEdit->toPlainText().trimmed().toStdString();
    std::string request;
    bool ok;
    {
        BusyScope busy("正在生成证书请求…");
        ok = keys::RequestCertificate(session_, ui_, form, &request);
    }
    // The request box changes only on success and otherwise keeps the previous request.
    if (ok) m_ui->requestEdit->setPlainText(QString::fromStdString(request));
    return ok;
}

}  // namespace keldor
