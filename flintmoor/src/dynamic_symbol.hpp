#pragma once

// Looking up the functions of a library opened at run time (dlopen).

#include <dlfcn.h>

namespace flintmoor::image {

// Puts the function `name` of the library `handle` in `slot`; false when the library lacks it.
template <typename F>
bool bind_symbol(void* handle, F& slot, const char* name) {
    slot = reinterpret_cast<F>(dlsym(handle, name));
    return slot != nullptr;
}

}  // namespace flintmoor::image
