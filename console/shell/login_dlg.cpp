/*
 * The login dialog reads its form into a LoginForm, runs the login or register flow under a busy
 * scope, then overwrites the password bytes. On construction it fills host and port from saved
 * settings when they load and clears both otherwise. Several controls are hidden, but the password
 * field keeps a default value that the form still reads. A login that reports done accepts the
 * dialog, while registration leaves it open.
 */
#include "console/shell/login_dlg.h"

#include <QRegularExpressionValidator>
#include <openssl/crypto.h>

#include "console/login/login.h"
#include "console/shell/icons.h"
#include "console/shell/qt_ui.h"
#include "ui_login_dlg.h"

namespace keldor {

namespace {

LoginForm ReadForm(const Ui::CTcpLoginDlg& ui) {
    LoginForm form;
    form.host = ui.ipEdit->text().trimmed().toStdString();
    // An emptied box keeps its last value underneath: empty is no port, for the flow to refuse.
    form.port = ui.portSpin->cleanText().trimmed().isEmpty() ? 0 : ui.portSpin->value();
    form.password = ui.passwordEdit->text().toStdString();
    return form;
}

void WipeForm(LoginForm& form) {
    // OPENSSL_cleanse overwrites the buffer in a way that is not optimised away, so the password
    // does not linger after the flow returns.
    if (!form.password.empty()) OPENSSL_cleanse(form.password.data(), form.password.size());
}

}  // namespace

CTcpLoginDlg::CTcpLoginDlg(UiPort& ui, SessionState& session, UKeyList& list, std::string settingsPath,
                           QWidget* parent)
    : QDialog(parent),
      m_ui(std::make_unique<Ui::CTcpLoginDlg>()),
      ui_(ui),
      session_(session),
      list_(list),
      settingsPath_(std::move(settingsPath)) {
    m_ui->setupUi(this);
    m_ui->pictureLabel->setPixmap(MachinePicture(96));
    // Only digits and dots: a dotted IPv4 address.
    m_ui->ipEdit->setValidator(
        new QRegularExpressionValidator(QRegularExpression("[0-9]{0,3}(\\.[0-9]{0,3}){0,3}"), m_ui->ipEdit));
    // Although the password field is hidden, ReadForm still takes kDefaultPassword from it.
    m_ui->passwordEdit->setText(kDefaultPassword);
    // Kept but not shown: the password field, the administrator's ID, cancel and "选择管理员".
    for (QWidget* w : {static_cast<QWidget*>(m_ui->passwordLabel), static_cast<QWidget*>(m_ui->passwordEdit),
                       static_cast<QWidget*>(m_ui->adminIdLabel), static_cast<QWidget*>(m_ui->adminIdEdit),
                       static_cast<QWidget*>(m_ui->cancelButton), static_cast<QWidget*>(m_ui->selectAdminButton)})
        w->hide();
    if (auto settings = LoginDialogSettings(ui_, settingsPath_)) {
        m_ui->ipEdit->setText(QString::fromStdString(settings->host));
        // A port out of range is left empty rather than bent into range.
        if (settings->port >= 1 && settings->port <= 65535) {
            m_ui->portSpin->setValue(settings->port);
        } else {
            m_ui->portSpin->clear();
        }
    } else {
        m_ui->ipEdit->clear();
        m_ui->portSpin->clear();
    }
    connect(m_ui->loginButton, &QPushButton::clicked, this, &CTcpLoginDlg::Login);
    connect(m_ui->registerButton, &QPushButton::clicked, this, &CTcpLoginDlg::Register);
    // Cancel stays wired even though its button is hidden.
    connect(m_ui->cancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

CTcpLoginDlg::~CTcpLoginDlg() = default;

void CTcpLoginDlg::Login() {
    LoginForm form = ReadForm(*m_ui);
    bool done;
    {
        BusyScope busy(QString("正在登录QTX[%1]…").arg(QString::fromStdString(form.host)));
        // The block ends the busy scope before the form is wiped and the dialog is accepted.
        done = LoginButton(ui_, session_, list_, form, settingsPath_);
    }
    WipeForm(form);
    // Only a login that the flow reports done closes the dialog. Otherwise it stays open for
    // another try.
    if (done) accept();
}

void CTcpLoginDlg::Register() {
    LoginForm form = ReadForm(*m_ui);
    {
        BusyScope busy(QString("正在向QTX[%1]注册管理员…").arg(QString::fromStdString(form.host)));
        // The result is not used: the dialog stays open so the administrator can log in next.
        RegisterButton(ui_, session_, list_, form);
    }
    WipeForm(form);
}

}  // namespace keldor
