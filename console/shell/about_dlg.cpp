/*
 * Fills the about box's generated form: the program picture at 64 pixels, an enlarged bold name
 * and the fixed release history as plain text.
 */
#include "console/shell/about_dlg.h"

#include <QDialogButtonBox>

#include "console/shell/icons.h"
#include "ui_about_dlg.h"

namespace keldor {

namespace {

constexpr char kHistory[] =
    "1.2.2.15  管理员UKEY注册与登录：SM2双向认证，会话密钥在UKEY内协商\n"
    "1.2.2.12  UKEY管理：格式化、修改口令、修改持有人信息、管理员注册信息查询\n"
    "1.2.1.8   密钥备份与恢复：备份至文件或密钥备份UKEY\n"
    "1.2.0.5   设备主密钥初始化向导与DMK成份导出\n"
    "1.1.0.3   对称与非对称密钥管理\n"
    "1.0.0.1   首个版本：TCP/IP登录、设备诊断与日志管理";

}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent), m_ui(std::make_unique<Ui::CAboutDlg>()) {
    m_ui->setupUi(this);
    m_ui->pictureLabel->setPixmap(ProgramPicture(64));
    QFont name = m_ui->nameLabel->font();
    // Three points larger than the form's own font for the name label, so it follows the font the
    // form was given.
    name.setPointSize(name.pointSize() + 3);
    name.setBold(true);
    m_ui->nameLabel->setFont(name);
    m_ui->historyEdit->setPlainText(QString::fromUtf8(kHistory));
    connect(m_ui->buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
}

CAboutDlg::~CAboutDlg() = default;

}  // namespace keldor
