#include "Platform/DiskManager.hpp"
