/*
 * Keeps the one timing record of the process and puts its polling, data-check, readiness and
 * back-off values back, leaving the others as last set.
 */
#include "p2p/core/p2p_constants.h"

p2p_timings& p2p_timing() {
  static p2p_timings timings;
  return timings;
}

void p2p_timing_restore() {
  p2p_timings& t = p2p_timing();
  t.poll_step_ms = 100;
  t.data_check_unit_ms = 600;
  t.data_check_factor = 2;
  // With the default of 1 this gives 1 * 2 * 600 = 1200 ms.
  t.data_check_ms = P2P_DEFAULT_DATA_NUM * 2 * 600;
  t.connect_ready_ms = 8400;
  t.accept_ready_ms = 12000;
  t.ready_extra_ms = 2500;
  t.busy_tries = 8;
  t.busy_step_ms = 250;
  t.busy_min_ms = 250;
  t.busy_limit = 10;
  t.busy_max_ms = 14250;
  t.ready_step_ms = 100;
  t.reverse_wait_ms = 11000;
  t.hello_timeout_ms = 3000;
}
