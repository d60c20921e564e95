// Light and dark palettes.
#include "scheme.h"

#include <QApplication>
#include <QStyleFactory>

namespace kgui {

namespace {

QPalette light_palette() {
  QPalette p;
  p.setColor(QPalette::Window, QColor(0xf4, 0xf5, 0xf7));
  p.setColor(QPalette::WindowText, QColor(0x1d, 0x20, 0x24));
  p.setColor(QPalette::Base, Qt::white);
  p.setColor(QPalette::AlternateBase, QColor(0xea, 0xec, 0xef));
  p.setColor(QPalette::Text, QColor(0x1d, 0x20, 0x24));
  p.setColor(QPalette::Button, QColor(0xe6, 0xe8, 0xeb));
  p.setColor(QPalette::ButtonText, QColor(0x1d, 0x20, 0x24));
  p.setColor(QPalette::Highlight, QColor(0x2f, 0x6f, 0xd6));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::ToolTipBase, QColor(0xff, 0xfd, 0xe8));
  p.setColor(QPalette::ToolTipText, QColor(0x1d, 0x20, 0x24));
  p.setColor(QPalette::PlaceholderText, QColor(0x70, 0x75, 0x7d));
  // setColor without a group writes the active, inactive and disabled groups alike, so the three
  // Disabled calls must follow the plain ones, which would otherwise overwrite the greyed text.
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x9a, 0x9e, 0xa5));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x9a, 0x9e, 0xa5));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x9a, 0x9e, 0xa5));
  return p;
}

// Window has to stay darker than WindowText here, and lighter in light_palette(), because
// dark_now() tells the two apart by that comparison alone. Here the lightness is about 35 against
// 232.
QPalette dark_palette() {
  QPalette p;
  p.setColor(QPalette::Window, QColor(0x1f, 0x22, 0x27));
  p.setColor(QPalette::WindowText, QColor(0xe6, 0xe8, 0xeb));
  p.setColor(QPalette::Base, QColor(0x16, 0x18, 0x1c));
  p.setColor(QPalette::AlternateBase, QColor(0x2a, 0x2e, 0x34));
  p.setColor(QPalette::Text, QColor(0xe6, 0xe8, 0xeb));
  p.setColor(QPalette::Button, QColor(0x2d, 0x31, 0x38));
  p.setColor(QPalette::ButtonText, QColor(0xe6, 0xe8, 0xeb));
  p.setColor(QPalette::Highlight, QColor(0x4c, 0x8d, 0xf0));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::ToolTipBase, QColor(0x2d, 0x31, 0x38));
  p.setColor(QPalette::ToolTipText, QColor(0xe6, 0xe8, 0xeb));
  p.setColor(QPalette::PlaceholderText, QColor(0x8a, 0x90, 0x99));
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x6a, 0x70, 0x78));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x6a, 0x70, 0x78));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x6a, 0x70, 0x78));
  return p;
}

}  // namespace

// The comparison is exact and case-sensitive, so "Dark" gives nullopt.
std::optional<Scheme> scheme_named(const QString& name) {
  if (name == "system") return Scheme::system;
  if (name == "light") return Scheme::light;
  if (name == "dark") return Scheme::dark;
  return std::nullopt;
}

// The inverse of scheme_named(). The switch has no default, so a compiler can warn when an
// enumerator is added; system shares the final return.
QString scheme_name(Scheme s) {
  switch (s) {
    case Scheme::light: return "light";
    case Scheme::dark: return "dark";
    case Scheme::system: break;
  }
  return "system";
}

bool desktop_prefers_dark(const QPalette& platform) {
  const QString gtk = qEnvironmentVariable("GTK_THEME");
  // A GTK_THEME that is set decides alone: "Adwaita:dark" gives true, and plain "Adwaita" gives
  // false whatever the platform palette holds.
  if (!gtk.isEmpty()) return gtk.endsWith(":dark", Qt::CaseInsensitive);
  return platform.color(QPalette::Window).lightness() <
         platform.color(QPalette::WindowText).lightness();
}

// `platform` has to be saved before the first call, since from then on QApplication::palette()
// returns the palette set here and no longer the desktop's.
void apply_scheme(Scheme s, const QPalette& platform) {
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  const bool dark = s == Scheme::dark || (s == Scheme::system && desktop_prefers_dark(platform));
  QApplication::setPalette(dark ? dark_palette() : light_palette());
}

// Reads the palette back instead of remembering a Scheme, so the answer also holds for the system
// scheme. Equal lightness counts as light.
bool dark_now() {
  const QPalette p = QApplication::palette();
  return p.color(QPalette::Window).lightness() < p.color(QPalette::WindowText).lightness();
}

// Both bar colours are worked out at each call, so a colour kept by a caller goes stale when
// apply_scheme() switches palettes.
QColor read_colour() { return dark_now() ? QColor(0x2e, 0x6b, 0x4f) : QColor(0xb6, 0xe3, 0xc8); }
QColor write_colour() { return dark_now() ? QColor(0x35, 0x52, 0x8a) : QColor(0xbf, 0xd4, 0xf5); }

}  // namespace kgui
