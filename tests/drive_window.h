// What a motor did after its last command, from the GPIO stand-in's trace,
// and a steady stream of commands: for tests that cut a link under way. Both
// come from the test kit.
#pragma once

#include "harness.h"
#include "kit/boatd.h"
#include "kit/client.h"

namespace harness {

using kit::CommandStream;
using kit::drive_after_last_command;
using kit::is_one_window;
using DriveAfterLastCommand = kit::DriveAfterCommand;

}  // namespace harness
