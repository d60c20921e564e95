// The window's colours: light, dark, or the desktop's choice. Qt 6.4 has
// no colour-scheme call, so the desktop's choice is read where it can be
// had (a GTK theme named dark, or the platform theme's own palette), and
// the setting can always force either.
#ifndef KESTRUM_GUI_SCHEME_H_
#define KESTRUM_GUI_SCHEME_H_

#include <optional>

#include <QColor>
#include <QPalette>
#include <QString>

namespace kgui {

enum class Scheme { system, light, dark };

// "system", "light", "dark"; nullopt for any other word.
std::optional<Scheme> scheme_named(const QString& name);
QString scheme_name(Scheme s);

// Whether the desktop asks for dark colours, as far as it can be read:
// GTK_THEME ending in ":dark", else the platform palette's window colour
// darker than its text.
bool desktop_prefers_dark(const QPalette& platform);

// Applies `s` to the whole application (the Fusion style, whose drawing
// follows the palette on every platform). `platform` is the palette the
// application started with, for the system scheme.
void apply_scheme(Scheme s, const QPalette& platform);

// Whether the application's palette is dark now.
bool dark_now();

// The bar colours behind the read and the write figures, for the palette
// in use.
QColor read_colour();
QColor write_colour();

}  // namespace kgui

#endif  // KESTRUM_GUI_SCHEME_H_
