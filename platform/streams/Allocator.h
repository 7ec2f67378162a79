#pragma once
// The memory interface of the stream library and its one implementation,
// which forwards to the runtime heap.
#include <cstddef>
#include <cstdlib>

namespace memory {

class IAllocator {
public:
    virtual ~IAllocator() {}
    virtual void* allocate(size_t size) = 0;
    // Ignores null.
    virtual void release(void* pointer) = 0;
    virtual void* reallocate(void* pointer, size_t size) = 0;
};

class DefaultAllocator : public IAllocator {
public:
    void* allocate(size_t size) override { return std::malloc(size); }
    void release(void* pointer) override
    {
        if (pointer) std::free(pointer);
    }
    void* reallocate(void* pointer, size_t size) override { return std::realloc(pointer, size); }
};

}  // namespace memory

using memory::DefaultAllocator;
