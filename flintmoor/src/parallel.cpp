#include "parallel.hpp"

namespace flintmoor::parallel {

namespace {
thread_local bool serial_here = false;
}  // namespace

Serial::Serial() : outer_(serial_here) { serial_here = true; }
Serial::~Serial() { serial_here = outer_; }

bool serial() { return serial_here; }

}  // namespace flintmoor::parallel
