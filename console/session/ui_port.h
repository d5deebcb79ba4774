// The Ui port: the only way the session and the flows talk to the person at the console. The Qt
// shell implements it with real dialogs; tests implement it with a scripted double that records
// every text and answers every question from a queue.
//
// All texts are UTF-8 and are passed exactly as the console words them (already formatted).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace keldor {

// The icon of a message box.
enum class UiIcon { None, Information, Exclamation, Error, Question };

// Kinds of output line: a detail "# text", an entry (a blank line, then "[date time] text") and a
// follow-up "[date time] text".
enum class OutputKind : int { Detail = 0, Entry = 1, FollowUp = 2 };

// What the key picker is asked for: a key of a role, either an existing one (Use) or one to be
// made into that role (Make). forcePin asks for the PIN even when it was verified before.
enum class PickMode : int { Use = 0, Make = 1 };

// The system's file dialog: a file to write (the folder must exist; the dialog offers to create the
// file) or one to read (the file must exist).
enum class FileChoice : int { Save = 0, Open = 1 };

class UiPort {
public:
    virtual ~UiPort() = default;

    // Appends one line to the output view and the operation log text.
    virtual void OutputLine(std::string_view text, OutputKind kind) = 0;

    // A modal message box.
    virtual void ShowMessage(std::string_view text, UiIcon icon) = 0;

    // A Yes/No question; true only for Yes.
    virtual bool AskYesNo(std::string_view text, UiIcon icon) = 0;

    // The key picker: on true the chosen key is the UKey list's selected entry and its PIN has
    // been verified. role is a UKeyRole code.
    virtual bool PickUKey(int role, PickMode mode, bool forcePin) = 0;

    // The PIN prompt for the UKey list entry at index: true once the key accepted a PIN.
    virtual bool VerifyPin(int entryIndex) = 0;

    // The system's save dialog in the current directory: filter in the form "Name (*.x)|*.x|...||",
    // defaultExt like ".log", a prompt before an existing file is replaced. True with *path set
    // once a file was chosen. A port that has no such dialog answers Cancel.
    virtual bool ChooseSaveFile(std::string_view filter, std::string_view defaultExt, std::string* path) {
        (void)filter, (void)defaultExt, (void)path;
        return false;
    }

    // The system's file dialog started in the program's folder (the home folder for an installed
    // program, whose folder is not the administrator's), with defaultName filled in; filter
    // and defaultExt as for ChooseSaveFile. True with *path set once a file was chosen.
    virtual bool ChooseFile(FileChoice kind, std::string_view filter, std::string_view defaultExt,
                            std::string_view defaultName, std::string* path) {
        (void)kind, (void)filter, (void)defaultExt, (void)defaultName, (void)path;
        return false;
    }

    // A modal progress over a long run of device commands: while it is up nothing else can be
    // started. Progress reports how far the run is (done of total; total 0 when unknown).
    virtual void BeginProgress(std::string_view text) { (void)text; }
    virtual void Progress(uint64_t done, uint64_t total) { (void)done, (void)total; }
    virtual void EndProgress() {}
};

}  // namespace keldor
