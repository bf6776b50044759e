#pragma once

class QAbstractButton;
class QLineEdit;

namespace halvio::kit {

// Return and Enter press button while it has the focus (outside a dialog a
// push button takes only Space), and in each field given, as the form's
// last step; a disabled button takes neither.
void pressOnReturn(QAbstractButton* button);
void pressOnReturn(QLineEdit* field, QAbstractButton* button);

}  // namespace halvio::kit
