/* Imports and trap guards of the translated RNNoise module. The module's exports are
 * minified: d = constructors, f = rnnoise_create(model), g = malloc, h = rnnoise_destroy,
 * i = free, j = rnnoise_process_frame(state, out, in). Its imports: a.a grows the memory
 * (emscripten_resize_heap), a.b is memmove inside it. */
#include "pkg/rnnoise/wasm_shim.h"

#include <pthread.h>
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

#include "rnn.h"

struct Z_a_instance_t {
  Z_rnn_instance_t* module;
  int grow_failed;
};

struct rnn_shim_module {
  Z_rnn_instance_t instance;
  struct Z_a_instance_t imports;
  uint32_t in_offset;
  uint32_t out_offset;
};

#define WASM_PAGE 65536u
#define WASM_MAX_HEAP 2147483648u

/* Where a trap of the module lands on this thread; set only around guarded calls. */
static _Thread_local sigjmp_buf* tls_trap_target;

void mixhall_rnnoise_trap(wasm_rt_trap_t code) {
  if (tls_trap_target == NULL) abort(); /* an unguarded call trapped: nothing to return to */
  siglongjmp(*tls_trap_target, (int)code);
}

static uint64_t align_page(uint64_t x) { return (x + WASM_PAGE - 1) / WASM_PAGE * WASM_PAGE; }

static int try_grow_to(wasm_rt_memory_t* mem, uint64_t size) {
  if (size <= mem->size) return 1;
  uint64_t pages = (size - mem->size + WASM_PAGE - 1) / WASM_PAGE;
  return wasm_rt_grow_memory(mem, (uint32_t)pages) != (uint32_t)-1;
}

/* emscripten_resize_heap: grows by a fifth of the heap (less when that fails), at least to
 * the requested size; 1 on success. */
u32 Z_aZ_a(struct Z_a_instance_t* imports, u32 requested) {
  wasm_rt_memory_t* mem = &imports->module->w2c_c;
  if ((uint64_t)requested > WASM_MAX_HEAP) {
    imports->grow_failed = 1;
    return 0;
  }
  for (unsigned cut = 1; cut <= 4; cut *= 2) {
    uint64_t over = (uint64_t)mem->size + (uint64_t)mem->size / (5u * cut);
    uint64_t cap = (uint64_t)requested + 100663296u;
    if (over > cap) over = cap;
    uint64_t want = over > requested ? over : requested;
    want = align_page(want);
    if (want > WASM_MAX_HEAP) want = WASM_MAX_HEAP;
    if (try_grow_to(mem, want)) return 1;
  }
  imports->grow_failed = 1;
  return 0;
}

/* emscripten_memcpy_big: memmove within the module's memory, bounds checked. */
void Z_aZ_b(struct Z_a_instance_t* imports, u32 dest, u32 src, u32 num) {
  wasm_rt_memory_t* mem = &imports->module->w2c_c;
  if ((uint64_t)dest + num > mem->size || (uint64_t)src + num > mem->size) {
    wasm_rt_trap(WASM_RT_TRAP_OOB);
  }
  memmove(mem->data + dest, mem->data + src, num);
}

static pthread_once_t module_once = PTHREAD_ONCE_INIT;
static void init_module_once(void) {
  wasm_rt_init();
  Z_rnn_init_module();
}

/* Runs the statement under a trap guard and returns 0 or the trap code. */
#define RNN_GUARDED(...)                         \
  do {                                           \
    sigjmp_buf guard_;                           \
    sigjmp_buf* prev_ = tls_trap_target;         \
    int code_ = sigsetjmp(guard_, 0);            \
    if (code_ == 0) {                            \
      tls_trap_target = &guard_;                 \
      __VA_ARGS__;                               \
    }                                            \
    tls_trap_target = prev_;                     \
    return code_;                                \
  } while (0)

static int start(rnn_shim_module* m) {
  RNN_GUARDED({
    Z_rnnZ_d(&m->instance);
    m->in_offset = Z_rnnZ_g(&m->instance, 2u * RNN_SHIM_FRAME_SIZE * sizeof(float));
    m->out_offset = m->in_offset == 0 ? 0 : m->in_offset + RNN_SHIM_FRAME_SIZE * sizeof(float);
  });
}

rnn_shim_module* rnn_shim_new(int* code) {
  pthread_once(&module_once, init_module_once);
  rnn_shim_module* m = calloc(1, sizeof(*m));
  if (m == NULL) {
    *code = RNN_SHIM_NO_MEMORY;
    return NULL;
  }
  m->imports.module = &m->instance;
  Z_rnn_instantiate(&m->instance, &m->imports);
  if (m->instance.w2c_c.data == NULL) {
    *code = RNN_SHIM_NO_MEMORY;
    rnn_shim_delete(m);
    return NULL;
  }
  *code = start(m);
  if (*code == RNN_SHIM_OK && m->in_offset == 0) *code = RNN_SHIM_NO_MEMORY;
  if (*code != RNN_SHIM_OK) {
    rnn_shim_delete(m);
    return NULL;
  }
  return m;
}

void rnn_shim_delete(rnn_shim_module* m) {
  if (m == NULL) return;
  Z_rnn_free(&m->instance);
  free(m);
}

int rnn_shim_create_state(rnn_shim_module* m, uint32_t* state) {
  *state = 0;
  RNN_GUARDED(*state = Z_rnnZ_f(&m->instance, 0));
}

int rnn_shim_destroy_state(rnn_shim_module* m, uint32_t state) {
  RNN_GUARDED(Z_rnnZ_h(&m->instance, state));
}

int rnn_shim_process(rnn_shim_module* m, uint32_t state, float* probability) {
  RNN_GUARDED(*probability = Z_rnnZ_j(&m->instance, state, m->out_offset, m->in_offset));
}

float* rnn_shim_in(rnn_shim_module* m) { return (float*)(m->instance.w2c_c.data + m->in_offset); }
float* rnn_shim_out(rnn_shim_module* m) { return (float*)(m->instance.w2c_c.data + m->out_offset); }

int rnn_shim_grow_failed(const rnn_shim_module* m) { return m->imports.grow_failed; }

const char* rnn_shim_code_text(int code) {
  if (code == RNN_SHIM_NO_MEMORY) return "out of memory";
  return wasm_rt_strerror((wasm_rt_trap_t)code);
}

void* rnn_shim_instance(rnn_shim_module* m) { return &m->instance; }
uint32_t rnn_shim_in_offset(const rnn_shim_module* m) { return m->in_offset; }
uint32_t rnn_shim_out_offset(const rnn_shim_module* m) { return m->out_offset; }
