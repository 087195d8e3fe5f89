#pragma once

#include "app/UpdaterView.h"

#include <span>
#include <string>

// The last entry of `list` whose whole text equals one of `names`; -1 when none does.
int LastPortNamed(IUpdaterView& view, Control list, std::span<const std::string> names);
