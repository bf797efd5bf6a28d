// An object made afresh for each input in storage kept for the whole run.
// The driver's image is some 330 KB: on the heap, every input would map it,
// fault in its pages and unmap it again, which costs more than the input's
// own work. The storage is one global, so a read past its end is still seen.
#ifndef VANTOR_FUZZ_IN_PLACE_H
#define VANTOR_FUZZ_IN_PLACE_H

#include <new>
#include <utility>

template <typename T> class InPlace {
  public:
    template <typename... Args> explicit InPlace(Args &&...args) {
        object = new (Storage()) T(std::forward<Args>(args)...);
    }
    ~InPlace() { object->~T(); }
    InPlace(const InPlace &) = delete;
    InPlace &operator=(const InPlace &) = delete;

    T &operator*() const { return *object; }
    T *operator->() const { return object; }

  private:
    static void *Storage() {
        alignas(T) static unsigned char storage[sizeof(T)];
        return storage;
    }

    T *object;
};

#endif
