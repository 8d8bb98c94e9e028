// Records put back to what their declarations say, in one step.
//
// A record whose fields carry their start values in its declaration is reset
// by making it anew, so the values are written once, beside the fields. Plain
// records are assigned (`r = Record{}`); records that cannot be assigned
// because they hold atomics or mutexes go through record_reset.
#pragma once

#include <new>

// Destroys r and makes it anew in place with its declared start values (fields
// without one become zero). Only while no other thread can reach the record
// and no mutex of it is held (start-up, tests); memory the record owns must be
// freed first.
template <typename T>
inline void record_reset(T& r) {
  r.~T();
  ::new (static_cast<void*>(&r)) T();
}
