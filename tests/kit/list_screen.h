#pragma once

// A screen of two list rows whose keyboard focus goes to its list: for tests
// of where the containers put the focus.

#include <QListWidget>
#include <QVBoxLayout>

#include "app/kit/screen.h"

namespace halvio::test {

class ListScreen : public halvio::kit::Screen {
 public:
  explicit ListScreen(const QString& name) : list(new QListWidget(this)) {
    setTitle(name);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list);
    list->addItems({name + " 1", name + " 2"});
    setFocusProxy(list);
  }
  QListWidget* list;
};

}  // namespace halvio::test
