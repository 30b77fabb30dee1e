/*
 * Instantiates the byte-buffer pool and builds params that make zero-filled buffers of one fixed
 * length.
 */
#include "tools/pkg/mem/objects_pool.h"

namespace mem {

template class ObjectsPool<Bytes>;

ObjectsPoolParams<Bytes> ByteBufferParams(std::size_t size, int maxSize) {
  ObjectsPoolParams<Bytes> p;
  p.MaxSize = maxSize;
  p.Constructor = [size] { return Bytes(size); };
  return p;
}

}  // namespace mem
