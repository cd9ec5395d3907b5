#pragma once
// Qt's own texts in the page's language: the labels and buttons that Qt draws
// in its dialogs ("Look in:", "File name:", "Cancel", ...). They come from the
// system's Qt translations (qtbase_<language>.qm in Qt's translations folder,
// Debian's qt6-translations-l10n); where the file is missing, Qt speaks
// English as it would without this. GUI thread only.
#include <string>

namespace brindle {

// Puts the translation of `locale` (a supported code; empty stands for zh-CN)
// in place of the one installed by the previous call. Dialogs opened later use
// it; open ones retranslate. False when no translation file was found.
bool apply_qt_translations(const std::string& locale);

}  // namespace brindle
