/* C glue around one translated RNNoise module instance: its imports, guarded calls that turn
 * a module trap into a return code instead of a jump into nowhere, and the block buffers that
 * live inside the module's memory. An instance is single-threaded: callers serialise. */
#ifndef MIXHALL_RNNOISE_WASM_SHIM_H_
#define MIXHALL_RNNOISE_WASM_SHIM_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RNN_SHIM_FRAME_SIZE 480

/* Return codes besides the module's trap codes (which are positive). */
#define RNN_SHIM_OK 0
#define RNN_SHIM_NO_MEMORY (-1)

typedef struct rnn_shim_module rnn_shim_module;

/* A started instance (constructors run, block buffers allocated) or NULL; *code tells why. */
rnn_shim_module* rnn_shim_new(int* code);
void rnn_shim_delete(rnn_shim_module* m);

/* rnnoise_create with the built-in model; *state is 0 when the module ran out of memory. */
int rnn_shim_create_state(rnn_shim_module* m, uint32_t* state);
int rnn_shim_destroy_state(rnn_shim_module* m, uint32_t state);

/* Denoises the block in the input buffer into the output buffer (16-bit scale). */
int rnn_shim_process(rnn_shim_module* m, uint32_t state, float* probability);

/* The block buffers inside the module's memory; valid until the memory grows, which only
 * rnn_shim_create_state can cause. */
float* rnn_shim_in(rnn_shim_module* m);
float* rnn_shim_out(rnn_shim_module* m);

/* True when a memory growth request of the module has failed. */
int rnn_shim_grow_failed(const rnn_shim_module* m);

const char* rnn_shim_code_text(int code);

/* The raw instance and buffer offsets, for measuring the wrapper against the bare call. */
void* rnn_shim_instance(rnn_shim_module* m);
uint32_t rnn_shim_in_offset(const rnn_shim_module* m);
uint32_t rnn_shim_out_offset(const rnn_shim_module* m);

#ifdef __cplusplus
}
#endif

#endif /* MIXHALL_RNNOISE_WASM_SHIM_H_ */
