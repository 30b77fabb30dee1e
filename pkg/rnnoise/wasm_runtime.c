/* The wasm2c runtime, built with traps routed to the shim's per-thread guard instead of the
 * runtime's single process-wide jump buffer. */
#include "wasm-rt.h"

void mixhall_rnnoise_trap(wasm_rt_trap_t code);
#define WASM_RT_TRAP_HANDLER mixhall_rnnoise_trap

#include "wasm-rt-impl.c"
