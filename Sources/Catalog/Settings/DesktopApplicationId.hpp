#pragma once
// The id of a desktop application: the file name of its ".desktop" entry, such as "org.gnome.Evince.desktop".
// Settings that name an application to open books in hold such an id, never a path to a program.
#include <string_view>

namespace tomery::catalog {

struct DesktopApplicationId {
    // A name of at most 255 bytes ending in ".desktop", made of ASCII letters, digits, '.', '_', '-' and '+',
    // starting with a letter, digit or '_'. It holds no '/' and can't be taken for a command-line option.
    static bool isValid(std::string_view id);
};

}  // namespace tomery::catalog
