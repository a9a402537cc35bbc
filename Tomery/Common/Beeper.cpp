/*
 * Keeps one process-wide tally, raised just before the sound is requested.
 */
#include "Tomery/Common/Beeper.hpp"

#include <QApplication>

namespace tomery::app {

namespace {
int beeps = 0;
}

void Beeper::beep() {
    ++beeps;
    QApplication::beep();
}

int Beeper::count() { return beeps; }

}  // namespace tomery::app
