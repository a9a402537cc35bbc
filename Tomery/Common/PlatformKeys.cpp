/*
 * Turns Mac shortcut notation into Qt's: platformText swaps the symbol inside a text, while
 * platformShortcut takes the key off the end, maps the modifiers before it and lets QKeySequence
 * parse the joined parts.
 */
#include "PlatformKeys.hpp"

#include <QStringList>

namespace tomery::app {

QString platformText(QString text) {
    text.replace(QStringLiteral("⌘"), QStringLiteral("Ctrl+"));
    return text;
}

QKeySequence platformShortcut(QString macShortcut) {
    // The key is the last piece; "Command--" would be the minus key.
    QString key;
    if (macShortcut.endsWith(QStringLiteral("--"))) {
        key = QStringLiteral("-");
        macShortcut.chop(2);
    } else {
        // "Shift-Command-I" gives the key "I" and leaves "Shift-Command", which ends as
        // Shift+Ctrl+I. Without a dash, lastIndexOf gives -1, so mid(0) takes the whole text as
        // the key.
        const auto dash = macShortcut.lastIndexOf('-');
        key = macShortcut.mid(dash + 1);
        macShortcut = dash < 0 ? QString() : macShortcut.left(dash);
    }
    QStringList parts;
    for (const auto& modifier : macShortcut.split('-', Qt::SkipEmptyParts)) {
        if (modifier == QLatin1String("Command")) parts << QStringLiteral("Ctrl");
        else if (modifier == QLatin1String("Option")) parts << QStringLiteral("Alt");
        else if (modifier == QLatin1String("Control")) parts << QStringLiteral("Meta");
        else if (modifier == QLatin1String("Shift")) parts << QStringLiteral("Shift");
        else return {};
    }
    if (key == QLatin1String("Delete")) key = QStringLiteral("Backspace");
    if (key.isEmpty()) return {};
    parts << key;
    const QKeySequence sequence(parts.join('+'), QKeySequence::PortableText);
    // A key name Qt can't parse yields Key_unknown, which callers get as an empty sequence.
    return sequence[0].key() == Qt::Key_unknown ? QKeySequence() : sequence;
}

}  // namespace tomery::app
