#pragma once

#include <mutex>
#include <vector>

#include "doubles/peernet/instant_p2p_manager.h"
#include "model/model.h"

namespace halvio::test {

// Makes a Model started from now on create an InstantP2PManager. A manager
// lives until the process ends, past the Model that made it (tests make one
// Model after another): every one made stays listed here, never freed.
// Apart from the manager itself, so that only programs that link the Model
// include this.
inline void installInstantP2PManager() {
  Model::setP2PManagerFactory([]() -> P2PManager* {
    static std::mutex madeMutex;
    static auto* made = new std::vector<InstantP2PManager*>();
    std::lock_guard<std::mutex> lock(madeMutex);
    made->push_back(new InstantP2PManager());
    return made->back();
  });
}

}  // namespace halvio::test
