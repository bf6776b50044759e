/*
 * Binds the adapter and router functions to the table of untyped operations through which a
 * context drives its layers. Each entry casts the void pointer back to its real type and forwards
 * the call.
 */
#include "p2p/core/p2p_layers.h"

#include "p2p/adapter/p2p_adapter.h"
#include "p2p/core/router.h"

namespace {

// The cast is unchecked: the pointer must be one that this table's own adapter entry created.
p2p_adapter* adapter_of(void* adapter) { return static_cast<p2p_adapter*>(adapter); }
p2p_router* router_of(void* router) { return static_cast<p2p_router*>(router); }

// Entries are matched to the struct's fields by position. Several share one signature, so swapping
// two of them would still compile.
const p2p_layer_ops kStackLayers = {
    [](p2p_context*) -> void* { return p2p_adapter_new(); },
    [](void* adapter) { p2p_adapter_free(adapter_of(adapter)); },
    [](void* adapter, const char* ip, const char* mask) { return p2p_adapter_configure(adapter_of(adapter), ip, mask); },
    [](p2p_context* context) -> void* {
      p2p_router* router = router_new();
      router_init(router, context);
      return router;
    },
    [](void* router) { router_free(router_of(router)); },
    [](void* router, int on) { router_set_rule_mode(router_of(router), on != 0); },
    [](void* adapter, const p2p_adapter_ops* ops, void* owner) {
      return p2p_adapter_open(adapter_of(adapter), ops, owner);
    },
    [](void* adapter) { p2p_adapter_mark_closed(adapter_of(adapter)); },
    [](void* adapter) { p2p_adapter_close(adapter_of(adapter)); },
    [](void* router, void* adapter) { return router_start(router_of(router), adapter_of(adapter)); },
    [](void* router) { router_stop(router_of(router)); },
    [](void* router) { router_destroy(router_of(router)); },
};

}  // namespace

void p2p_install_layers() { p2p_set_layers(&kStackLayers); }
const p2p_layer_ops* p2p_stack_layers() { return &kStackLayers; }
