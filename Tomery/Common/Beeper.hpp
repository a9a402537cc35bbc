#pragma once
// The system beep of a command that does not apply. Every beep is counted, so tests can tell one happened.
// GUI thread only.
namespace tomery::app {

class Beeper {
public:
    static void beep();
    // Beeps since the process started.
    static int count();
};

}  // namespace tomery::app
