// Qt's own buttons speak Chinese once the console has installed Qt's translations (gui_main does
// as the program does): the Ui port's message boxes, and Qt's standard buttons elsewhere.
#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QMessageBox>
#include <QRegularExpression>
#include <algorithm>
#include <gtest/gtest.h>

#include "console/shell/about_dlg.h"
#include "console/shell/keldor_doc.h"
#include "console/shell/qt_ui.h"

using namespace keldor;

namespace {

// Qt writes a mnemonic into some translations ("是(&Y)"); what the person reads is without it.
std::string Shown(const QAbstractButton* button) {
    QString text = button->text();
    text.remove(QRegularExpression(QStringLiteral("\\(&.\\)$")));
    text.remove(QLatin1Char('&'));
    return text.toStdString();
}

// The real message box of the Ui port, read instead of waiting for a click.
class ReadingUi : public QtUi {
public:
    using QtUi::QtUi;
    std::vector<std::vector<std::string>> boxes;
    QMessageBox::StandardButton answer = QMessageBox::Yes;

protected:
    QMessageBox::StandardButton RunMessageBox(QMessageBox& box) override {
        std::vector<std::string> texts;
        for (QAbstractButton* b : box.buttons()) texts.push_back(Shown(b));
        std::sort(texts.begin(), texts.end());
        boxes.push_back(texts);
        return answer;
    }
};

}  // namespace

TEST(QtChinese, TheUiPortsMessageBoxesSayQueDingShiAndFou) {
    CKeldorDoc doc;
    ReadingUi ui(doc);
    ui.ShowMessage("操作日志已存储，可在需要时查看操作历史。", UiIcon::Information);
    EXPECT_TRUE(ui.AskYesNo("您确定要格式这个UKEY吗", UiIcon::Question));
    ui.answer = QMessageBox::No;
    EXPECT_FALSE(ui.AskYesNo("您确定要格式这个UKEY吗", UiIcon::Question));
    ASSERT_EQ(ui.boxes.size(), 3u);
    EXPECT_EQ(ui.boxes[0], (std::vector<std::string>{"确定"}));
    std::vector<std::string> yesNo{"否", "是"};
    std::sort(yesNo.begin(), yesNo.end());
    EXPECT_EQ(ui.boxes[1], yesNo);
}

TEST(QtChinese, QtsStandardButtonsElsewhereToo) {
    QMessageBox box(QMessageBox::Question, "Keldor", "?", QMessageBox::Ok | QMessageBox::Cancel);
    EXPECT_EQ(Shown(box.button(QMessageBox::Ok)), "确定");
    EXPECT_EQ(Shown(box.button(QMessageBox::Cancel)), "取消");

    // The about box keeps Qt's standard button: it is Chinese now.
    CAboutDlg about;
    auto* buttons = about.findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    EXPECT_EQ(Shown(buttons->button(QDialogButtonBox::Ok)), "确定");
}
