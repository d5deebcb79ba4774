// The console's single document: the session with the cipher machine and the log text of the run.
#pragma once

#include <QObject>
#include <QString>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "console/session/session_state.h"
#include "console/session/ui_port.h"

namespace keldor {

class CKeldorDoc : public QObject {
    Q_OBJECT
public:
    explicit CKeldorDoc(QObject* parent = nullptr);

    SessionState& Session() { return session_; }

    // The whole log text of the run, UTF-8, lines ended by CR LF. It only grows.
    const std::string& LogText() const { return logText_; }

    // Formats one line stamped with the current local time and appends it.
    void OutputLine(std::string_view text, OutputKind kind);

    // Tests pin the clock so that lines and file names are predictable.
    void SetClock(std::function<std::time_t()> clock) { clock_ = std::move(clock); }
    std::time_t Now() const { return clock_(); }

    // Receives every formatted line as it is appended (the journal of the run).
    void SetLineSink(std::function<void(std::string_view)> sink) { lineSink_ = std::move(sink); }

Q_SIGNALS:
    // The piece just appended, with its line ends as the view shows them.
    void textAppended(const QString& text);

private:
    SessionState session_;
    std::string logText_;
    std::function<std::time_t()> clock_;
    std::function<void(std::string_view)> lineSink_;
};

}  // namespace keldor
