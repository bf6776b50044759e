#pragma once

namespace halvio::kit {

// Keeps every tool tip of the application within its screen: the toolkit
// wraps a tip wider than the screen at its blanks only, so a long name
// without any (a 255-byte file name) stayed one line, running off both
// edges. Such a tip gets places to break inside its long runs
// (wrappableText) and is placed again inside the screen. Installed once
// for the application (ModalHost does it); GUI thread only.
void keepToolTipsOnScreen();

}  // namespace halvio::kit
