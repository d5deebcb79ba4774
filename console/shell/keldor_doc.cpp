/*
 * Each output line is stamped by the clock, appended to the log text, handed to any sink, then
 * signalled to the view.
 */
#include "console/shell/keldor_doc.h"

#include "console/shell/operation_log.h"

namespace keldor {

CKeldorDoc::CKeldorDoc(QObject* parent)
    : QObject(parent), clock_([] { return std::time(nullptr); }) {}

void CKeldorDoc::OutputLine(std::string_view text, OutputKind kind) {
    std::string line = FormatOutputLine(text, kind, clock_());
    logText_ += line;
    if (lineSink_) lineSink_(line);
    QString shown = QString::fromStdString(line);
    // The view gets bare LF line ends, while the log text and the sink keep the CR.
    shown.remove(QLatin1Char('\r'));
    Q_EMIT textAppended(shown);
}

}  // namespace keldor
