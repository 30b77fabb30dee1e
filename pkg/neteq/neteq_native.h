// Native layer over the jitter buffer library: seven entry points with plain arguments that
// create one jitter buffer for a single payload type and forward each call to it.
// A handle is used by one thread at a time; callers serialise (the NetEq binding does).
#pragma once

#include <cstddef>
#include <cstdint>

namespace neteq {

class ManualClock;

// Opaque native state; a handle is a pointer to it, filled in by init_neteq.
struct NativeNetEq;
using NetEqHandle = NativeNetEq*;

// 0 with *handle filled in; -1 on any failure (unknown codec, a format the decoders do not
// support, bad limits), *handle untouched. clock == nullptr uses the real-time clock; a given
// clock must outlive the handle.
int32_t init_neteq(NetEqHandle* handle, int sample_rate, uint8_t payload_type, bool fast_accelerate,
                   bool muted_state, int max_packets_in_buffer, int max_delay_ms, int codec,
                   ManualClock* clock = nullptr);

// The library's insert result (0 or -1); a zero-length payload is an empty-packet insert and
// gives 0; -2 without a handle.
int32_t neteq_insert_packet(NetEqHandle* handle, bool marker, uint8_t payload_type,
                            uint16_t sequence_number, uint32_t timestamp, uint32_t ssrc,
                            const uint8_t* payload, size_t payload_len);

// Pulls one 10 ms piece into out: samples per channel as the result, -1 on failure, without a
// handle or with a missing output. channels == 1 writes the piece as is, any other count writes
// it as two interleaved channels, so out must hold 2 x (10 ms at the output rate) then.
// A muted piece reads as zeros.
int32_t neteq_get_audio(NetEqHandle* handle, int16_t* out, int channels, bool* muted,
                        int* vad_activity, int* speech_type);

// Lifetime totals: jitter-buffer delay in ms summed over emitted samples, and emitted samples.
// 0, or -1 without a handle or with a missing output.
int32_t neteq_get_stats(NetEqHandle* handle, uint64_t* delay_total_ms, uint64_t* emitted_count);

// Sync-buffer length in ms; -1 without a handle.
int32_t neteq_get_buffer_size(NetEqHandle* handle);

// Flushes and deletes the jitter buffer and clears *handle, so a repeated call finds no handle
// instead of freed memory. 0, or -1 without a handle.
int32_t destroy(NetEqHandle* handle);

// Empties the packet and sync buffers; the jitter buffer stays usable. 0, or -1 without a handle.
int32_t flushBuffers(NetEqHandle* handle);

}  // namespace neteq
