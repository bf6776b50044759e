#pragma once

#include "p2p/core/p2p_context.h"

// The layers a context is built on in this program: the virtual adapter over
// the process's user-space TCP/IP stack and the packet router.
//
// Installs their table (p2p_set_layers) for every context initialised from
// now on. Call it once at program start, before the first p2p_init; a context
// keeps the layers it was built with until p2p_destroy, so the table must not
// change while one exists.
void p2p_install_layers();
// The table p2p_install_layers installs.
const p2p_layer_ops* p2p_stack_layers();
