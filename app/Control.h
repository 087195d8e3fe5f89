#pragma once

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
