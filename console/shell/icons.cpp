/*
 * Draws every console picture with QPainter at run time: CommandIcon looks a command id up in the
 * glyph table and builds a three-size icon from Tile, while ProgramPicture and MachinePicture
 * paint fixed shapes. All shapes are placed by fractions of the size, so one routine serves every
 * pixel size.
 */
#include "console/shell/icons.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "console/shell/command_table.h"

namespace keldor {

namespace {

struct Glyph {
    int id;
    const char* text;
    QRgb color;
};

// One character that names the command, on the colour of its category.
constexpr QRgb kSystem = 0x2f7d4f, kDanger = 0xb23a3a, kHelp = 0x3a6ea5, kDmk = 0x8a5a1c,
               kKeys = 0x6a3fa0, kDevice = 0x1f7a8c, kDiag = 0x5a6b7b;
// One entry per ribbon command id; a command missing here would get a null QIcon from CommandIcon.
constexpr Glyph kGlyphs[] = {
    {IDM_CNN_TCPIP, "登", kSystem},      {IDM_LOGOUT, "断", kDanger},
    {IDM_ERRORCODE, "?", kHelp},         {ID_APP_ABOUT, "i", kHelp},
    {ID_APP_EXIT, "退", kDanger},        {IDM_LMK_GENNEW, "原", kDmk},
    {IDM_LMK_IMPORT, "恢", kDmk},        {IDM_LOADTESTDMK, "厂", kDmk},
    {IDM_LMK_GETCV, "校", kDmk},         {IDM_EXPORT_DMK, "导", kDmk},
    {IDM_KEYMNG_SYM, "对", kKeys},       {IDM_KEYMNG_ASYM, "非", kKeys},
    {IDM_KEYS_BACKUP, "备", kKeys},      {IDM_DEV_BACKKEYS, "恢", kKeys},
    {IDM_BACK_FROM_FILE, "文", kKeys},   {IDM_BACK_FROM_CARD, "卡", kKeys},
    {IDM_DEV_HOSTPORT, "端", kDevice},   {IDM_DEV_RESETTIME, "时", kDevice},
    {IDM_AUTH_AUTH, "授", kDevice},      {IDM_AUTH_GET_STATUS, "状", kDevice},
    {IDM_UKEY_MANAGER, "U", kDevice},    {IDM_LOG_EXPORT, "日", kDiag},
    {IDM_LOG_CLEAR, "清", kDiag},        {IDM_DGN_GET_SVRVR, "信", kDiag},
    {IDM_DGN_SELFTEST, "检", kDiag},     {IDM_DGN_SVCSTATUS, "服", kDiag},
    {IDM_DGN_PERFORMANCE, "资", kDiag},
};

// The tile is inset by one pixel so its one-pixel border stays inside the pixmap; corners are
// rounded by size/6 and the font's pixel size is 5/8 of the tile, e.g. 20 on a 32 tile, 10 on a
// 16.
QPixmap Tile(int size, const QString& text, QColor color) {
    QPixmap pix(size, size);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF r(1, 1, size - 2, size - 2);
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, color.lighter(150));
    g.setColorAt(1, color);
    p.setPen(QPen(color.darker(140), 1));
    p.setBrush(g);
    p.drawRoundedRect(r, size / 6.0, size / 6.0);
    QFont f("WenQuanYi Micro Hei");
    f.setPixelSize(size * 5 / 8);
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(r, Qt::AlignCenter, text);
    return pix;
}

}  // namespace

// Each of 16, 32 and 48 pixels is drawn separately so QIcon can pick the nearest size instead of
// scaling one; an unknown id returns a null icon.
QIcon CommandIcon(int commandId) {
    for (const auto& g : kGlyphs) {
        if (g.id != commandId) continue;
        QIcon icon;
        for (int size : {16, 32, 48}) icon.addPixmap(Tile(size, QString::fromUtf8(g.text), QColor(g.color)));
        return icon;
    }
    return {};
}

QPixmap ProgramPicture(int size) {
    QPixmap pix(size, size);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    // A shield with a key hole: a cipher machine's console.
    QPainterPath shield;
    qreal s = size;
    // The outline is symmetric about x = 0.5s: a point at the top, straight edges out to 0.18s,
    // then curves meeting at 0.96s.
    shield.moveTo(s * 0.5, s * 0.04);
    shield.lineTo(s * 0.9, s * 0.18);
    shield.cubicTo(s * 0.9, s * 0.6, s * 0.7, s * 0.85, s * 0.5, s * 0.96);
    shield.cubicTo(s * 0.3, s * 0.85, s * 0.1, s * 0.6, s * 0.1, s * 0.18);
    shield.closeSubpath();
    QLinearGradient g(0, 0, 0, s);
    g.setColorAt(0, QColor(0x4fb3bf));
    g.setColorAt(1, QColor(0x1f6f7c));
    // The pen width is s/40, 1.6 pixels at the about box's 64.
    p.setPen(QPen(QColor(0x174f58), s / 40));
    p.setBrush(g);
    p.drawPath(shield);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(s * 0.5, s * 0.42), s * 0.11, s * 0.11);
    // The hole is a circle of radius 0.11s joined by a trapezoid widening from 0.12s to 0.2s
    // across, down to 0.72s.
    QPainterPath slot;
    slot.moveTo(s * 0.44, s * 0.48);
    slot.lineTo(s * 0.56, s * 0.48);
    slot.lineTo(s * 0.6, s * 0.72);
    slot.lineTo(s * 0.4, s * 0.72);
    slot.closeSubpath();
    p.drawPath(slot);
    return pix;
}

QPixmap MachinePicture(int size) {
    QPixmap pix(size, size);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    qreal s = size;
    // Two stacked rack units with status lights, and a network line below.
    for (int i = 0; i < 2; ++i) {
        // Units start at 0.15s and 0.42s and are each 0.22s high, so the second ends at 0.64s,
        // where the network line below begins.
        QRectF unit(s * 0.1, s * (0.15 + i * 0.27), s * 0.8, s * 0.22);
        QLinearGradient g(unit.topLeft(), unit.bottomLeft());
        g.setColorAt(0, QColor(0x8a97a6));
        g.setColorAt(1, QColor(0x4a5866));
        p.setPen(QPen(QColor(0x2c3540), 1));
        p.setBrush(g);
        p.drawRoundedRect(unit, 3, 3);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(i == 0 ? 0x5ad15a : 0xf0c040));
        p.drawEllipse(QPointF(unit.left() + s * 0.08, unit.center().y()), s * 0.03, s * 0.03);
        p.setBrush(QColor(0x2c3540));
        p.drawRect(QRectF(unit.left() + s * 0.3, unit.center().y() - s * 0.02, s * 0.4, s * 0.04));
    }
    p.setPen(QPen(QColor(0x3a6ea5), s / 25));
    p.drawLine(QPointF(s * 0.5, s * 0.64), QPointF(s * 0.5, s * 0.82));
    p.drawLine(QPointF(s * 0.15, s * 0.82), QPointF(s * 0.85, s * 0.82));
    return pix;
}

}  // namespace keldor
