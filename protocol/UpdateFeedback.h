#pragma once

#include <cstdint>
#include <string>

// The window's controls, by their numbers in the dialog template.
enum class Control : int
{
    Execute = 1,
    Exit = 2,
    InPortList = 1000,
    OutPortList = 1001,
    Progress = 1002,
    StatusText = 1003,
    Rescan = 1004,
    StepText = 1006,
};

// What an update run needs of the window it reports on: texts, controls, progress, error boxes.
// Every call is synchronous: it returns when the control has changed, and ShowErrorBox when the
// user has closed the box.
class IUpdateFeedback
{
public:
    virtual ~IUpdateFeedback() = default;

    virtual void SetText(Control control, const std::string& text) = 0;
    virtual void EnableControl(Control control, bool enabled) = 0;
    virtual void SetProgressRange(int32_t lower, int32_t upper) = 0;
    virtual void SetProgressPos(int32_t position) = 0;
    // A box owned by the window: the text, the caption "Error", an OK button, the error icon.
    virtual void ShowErrorBox(const std::string& text) = 0;
};
